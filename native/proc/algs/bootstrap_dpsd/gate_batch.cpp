#include "proc/algs/bootstrap_dpsd/gate_batch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>

#include "proc/algs/bootstrap_dpsd/fft_rows.hpp"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace qelv::proc::algs::bootstrap_dpsd {

namespace {

constexpr double kTiny = 1e-30;

// Rows per transform call worth aiming for (see gates_per_batch).
constexpr std::uint64_t kBatchRows = 128;

// energies[j] = sum over k < M of power[offset_j + k], summed in increasing k. The loop over
// replicas is innermost: each sum keeps its order while the replicas fill the vector lanes.
template <bool kConsecutive>
void window_energies(const double* power, const Index* offsets, Index T, Index M,
                     double* energies) {
  std::fill(energies, energies + T, 0.0);
  for (Index k = 0; k < M; ++k) {
    if (kConsecutive) {
      const double* sample = power + k;
      for (Index j = 0; j < T; ++j) energies[j] += sample[j];
    } else {
      for (Index j = 0; j < T; ++j) energies[j] += power[offsets[j] + k];
    }
  }
}

// Adds one replica's |X_H|^2, |X_V|^2 and X_H conj(X_V) to the sums of every bin. Each
// product of single-precision parts is exact in double, so every term rounds once, as
// hr * hr + hi * hi does; the cross terms are what x * conj(y) computes when no part is NaN.
void accumulate_row(const float* h, const float* v, Index NFT, double* sum_h, double* sum_v,
                    double* sum_re, double* sum_im) {
  Index n = 0;
#if defined(__AVX2__)
  // Four bins at a time: one permutation splits real and imaginary parts, after which all
  // arithmetic runs lane by lane (the compiler's own interleaving costs several shuffles).
  const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  for (; n + 4 <= NFT; n += 4) {
    const __m256 h8 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(h + 2 * n), split);
    const __m256 v8 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(v + 2 * n), split);
    const __m256d hr = _mm256_cvtps_pd(_mm256_castps256_ps128(h8));
    const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(h8, 1));
    const __m256d vr = _mm256_cvtps_pd(_mm256_castps256_ps128(v8));
    const __m256d vi = _mm256_cvtps_pd(_mm256_extractf128_ps(v8, 1));
    const __m256d hh = _mm256_add_pd(_mm256_mul_pd(hr, hr), _mm256_mul_pd(hi, hi));
    const __m256d vv = _mm256_add_pd(_mm256_mul_pd(vr, vr), _mm256_mul_pd(vi, vi));
    const __m256d re = _mm256_add_pd(_mm256_mul_pd(hr, vr), _mm256_mul_pd(hi, vi));
    const __m256d im = _mm256_sub_pd(_mm256_mul_pd(hi, vr), _mm256_mul_pd(hr, vi));
    _mm256_storeu_pd(sum_h + n, _mm256_add_pd(_mm256_loadu_pd(sum_h + n), hh));
    _mm256_storeu_pd(sum_v + n, _mm256_add_pd(_mm256_loadu_pd(sum_v + n), vv));
    _mm256_storeu_pd(sum_re + n, _mm256_add_pd(_mm256_loadu_pd(sum_re + n), re));
    _mm256_storeu_pd(sum_im + n, _mm256_add_pd(_mm256_loadu_pd(sum_im + n), im));
  }
#endif
  for (; n < NFT; ++n) {
    const double hr = h[2 * n], hi = h[2 * n + 1], vr = v[2 * n], vi = v[2 * n + 1];
    sum_h[n] += hr * hr + hi * hi;
    sum_v[n] += vr * vr + vi * vi;
    sum_re[n] += hr * vr + hi * vi;
    sum_im[n] += hi * vr - hr * vi;
  }
}

// The exact cross-spectrum sum of one bin with the IEEE complex product (infinity
// recovery included), for bins where the fast sum met a NaN.
std::complex<double> cross_reference(const Sample* h_rows, const Sample* v_rows, Index T,
                                     Index NFT, Index n) {
  std::complex<double> sum(0.0, 0.0);
  for (Index j = 0; j < T; ++j) {
    const std::complex<double> h(h_rows[j * NFT + n]), v(v_rows[j * NFT + n]);
    sum += h * std::conj(v);
  }
  return sum;
}

}  // namespace

void check_sizes(long long M, long long NFT) {
  if (M < 1) throw std::invalid_argument("M must be positive");
  if (NFT < 1) throw std::invalid_argument("NFT must be positive");
}

EstimatorPlan plan_estimator(Index M, Index NFT, double B, double r) {
  EstimatorPlan plan;
  plan.NFT = NFT;
  plan.shape = series_shape(M, r);
  plan.replicas = replica_count(B, plan.shape);
  return plan;
}

Index gates_per_batch(const EstimatorPlan& plan) {
  const std::uint64_t T = plan.replicas.count;
  if (T >= kBatchRows) return 1;
  // The smallest number of gates whose rows fill whole vectors, repeated up to the target.
  const auto lanes = static_cast<std::uint64_t>(fft_vector_rows());
  const std::uint64_t step = lanes / std::gcd(T, lanes);
  std::uint64_t gates = step;
  while (gates * T < kBatchRows) gates += step;
  return static_cast<Index>(gates);
}

SpectraBatch::SpectraBatch(const EstimatorPlan& plan, const WindowView& w, Index gates)
    : plan_(plan), gates_(gates), M_(plan.shape.pulses), T_(0), F_(std::min(plan.NFT, M_)) {
  // Sizes are checked before anything is allocated: T may be as large as 2^63, and a
  // wrapped product would allocate a small buffer and write far past it.
  std::uint64_t rows = 0, elements = 0;
  constexpr auto max_elements = static_cast<std::uint64_t>(std::numeric_limits<Index>::max()) /
                                sizeof(Sample);
  if (__builtin_mul_overflow(plan.replicas.count, static_cast<std::uint64_t>(gates), &rows) ||
      __builtin_mul_overflow(rows, static_cast<std::uint64_t>(plan.NFT), &elements) ||
      elements > max_elements) {
    throw std::bad_alloc();
  }
  T_ = static_cast<Index>(plan.replicas.count);
  replicas_h_.resize(static_cast<Index>(elements));
  replicas_v_.resize(static_cast<Index>(elements));
  offsets_.resize(T_);
  energies_.resize(T_);
  series_.resize(plan.shape.length);
  power_.resize(plan.shape.length);
  sum_h_.resize(plan.NFT);
  sum_v_.resize(plan.NFT);
  sum_re_.resize(plan.NFT);
  sum_im_.resize(plan.NFT);
  doubled_w_.resize(2 * M_);
  for (Index m = 0; m < M_; ++m) doubled_w_(2 * m) = doubled_w_(2 * m + 1) = w(m);
  if (plan.replicas.exhaustive) std::iota(offsets_.data(), offsets_.data() + T_, Index{0});

  double w_sum = 0.0;
  for (Index m = 0; m < M_; ++m) w_sum += w(m) * w(m);
  const double M_double = static_cast<double>(M_);
  D_ = (w_sum / M_double * M_double) * static_cast<double>(T_);
}

void SpectraBatch::run(const IqView& VH, const IqView& VV, Index first, Index count,
                       const std::uint32_t* seeds, double* sHH, double* sVV,
                       std::complex<double>* sHV) {
  const Index NFT = plan_.NFT;
  const Index gate_elements = T_ * NFT;
  for (Index i = 0; i < count; ++i) {
    const SampleView h(VH.data() + (first + i) * VH.outerStride(), M_,
                       utils::VectorStride(VH.innerStride()));
    const SampleView v(VV.data() + (first + i) * VV.outerStride(), M_,
                       utils::VectorStride(VV.innerStride()));
    const Junction junction = junction_factors(h, v);
    if (!plan_.replicas.exhaustive) {
      draw_offsets(seeds[i], plan_.shape.offsets() - 1, offsets_.data(), T_);
    }
    build_replicas(h, junction, replicas_h_.data() + i * gate_elements);
    build_replicas(v, junction, replicas_v_.data() + i * gate_elements);
  }
  fft_rows(replicas_h_.data(), count * T_, NFT);
  fft_rows(replicas_v_.data(), count * T_, NFT);
  for (Index i = 0; i < count; ++i) {
    average(replicas_h_.data() + i * gate_elements, replicas_v_.data() + i * gate_elements,
            sHH + i * NFT, sVV + i * NFT, sHV + i * NFT);
  }
}

void SpectraBatch::build_replicas(const SampleView& x, const Junction& junction, Sample* rows) {
  const Index NFT = plan_.NFT;
  extend_series(x, junction, plan_.shape, series_.data(), power_.data());
  const double M_double = static_cast<double>(M_);
  // The mean power multiplied back by M, as the amplitude match is defined.
  const double target = M_double * (series_energy(x) / M_double);
  if (plan_.replicas.exhaustive) {
    window_energies<true>(power_.data(), offsets_.data(), T_, M_, energies_.data());
  } else {
    window_energies<false>(power_.data(), offsets_.data(), T_, M_, energies_.data());
  }
  // Real and imaginary parts are scaled alike, so the row is handled as 2F floats against
  // the doubled-up window: no shuffling of parts, and the same products a * w[k].
  const double* w = doubled_w_.data();
  for (Index j = 0; j < T_; ++j) {
    const double a = std::sqrt(target / std::max(energies_(j), kTiny));
    const float* window = reinterpret_cast<const float*>(series_.data() + offsets_(j));
    Sample* row = rows + j * NFT;
    float* parts = reinterpret_cast<float*>(row);
    for (Index i = 0; i < 2 * F_; ++i) {
      parts[i] = static_cast<float>(static_cast<double>(window[i]) * (a * w[i]));
    }
    std::fill(row + F_, row + NFT, Sample(0.0f, 0.0f));
  }
}

void SpectraBatch::average(const Sample* h_rows, const Sample* v_rows, double* sHH, double* sVV,
                           std::complex<double>* sHV) {
  const Index NFT = plan_.NFT;
  double* sum_h = sum_h_.data();
  double* sum_v = sum_v_.data();
  double* sum_re = sum_re_.data();
  double* sum_im = sum_im_.data();
  std::fill(sum_h, sum_h + NFT, 0.0);
  std::fill(sum_v, sum_v + NFT, 0.0);
  std::fill(sum_re, sum_re + NFT, 0.0);
  std::fill(sum_im, sum_im + NFT, 0.0);
  // Replica after replica, so that every bin's sums run in replica order.
  for (Index j = 0; j < T_; ++j) {
    accumulate_row(reinterpret_cast<const float*>(h_rows + j * NFT),
                   reinterpret_cast<const float*>(v_rows + j * NFT), NFT, sum_h, sum_v, sum_re,
                   sum_im);
  }
  const Index half = NFT / 2;
  for (Index n = 0; n < NFT; ++n) {
    std::complex<double> cross(sum_re[n], sum_im[n]);
    if (std::isnan(sum_re[n]) || std::isnan(sum_im[n])) {
      cross = cross_reference(h_rows, v_rows, T_, NFT, n);
    }
    const Index p = n < NFT - half ? n + half : n + half - NFT;
    sHH[p] = sum_h[n] / D_;
    sVV[p] = sum_v[n] / D_;
    sHV[p] = std::complex<double>(cross.real() / D_, cross.imag() / D_);
  }
}

}  // namespace qelv::proc::algs::bootstrap_dpsd
