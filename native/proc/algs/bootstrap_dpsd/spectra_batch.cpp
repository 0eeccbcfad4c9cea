#include "proc/algs/bootstrap_dpsd/spectra_batch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>

#include "proc/algs/bootstrap_dpsd/fft_rows.hpp"

namespace qelv::proc::algs::bootstrap_dpsd {

namespace {

constexpr double kTiny = 1e-30;

// Rows per transform call worth aiming for (see gates_per_batch).
constexpr std::uint64_t kBatchRows = 128;

// Window energies of this many replicas are summed side by side: each sum keeps its own
// order, and the independent chains hide the adder latency.
constexpr Index kLanes = 8;

// energies[j] = sum over k < M of power[offset_j + k], summed in increasing k.
template <bool kConsecutive>
void window_energies(const double* power, const Index* offsets, Index T, Index M,
                     double* energies) {
  for (Index j0 = 0; j0 < T; j0 += kLanes) {
    const Index lanes = std::min(kLanes, T - j0);
    const double* window[kLanes];
    for (Index l = 0; l < kLanes; ++l) {
      // Lanes past the last replica repeat it; their sums are dropped.
      window[l] = power + (kConsecutive ? j0 + std::min(l, lanes - 1)
                                        : offsets[j0 + std::min(l, lanes - 1)]);
    }
    double sum[kLanes] = {};
    if (kConsecutive && lanes == kLanes) {
      const double* first = window[0];
      for (Index k = 0; k < M; ++k) {
        for (Index l = 0; l < kLanes; ++l) sum[l] += first[k + l];
      }
    } else {
      for (Index k = 0; k < M; ++k) {
        for (Index l = 0; l < kLanes; ++l) sum[l] += window[l][k];
      }
    }
    for (Index l = 0; l < lanes; ++l) energies[j0 + l] = sum[l];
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
  w_ = w;
  if (plan.replicas.exhaustive) std::iota(offsets_.data(), offsets_.data() + T_, Index{0});

  double w_sum = 0.0;
  for (Index m = 0; m < M_; ++m) w_sum += w_(m) * w_(m);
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
  const double* w = w_.data();
  for (Index j = 0; j < T_; ++j) {
    const double a = std::sqrt(target / std::max(energies_(j), kTiny));
    const Sample* window = series_.data() + offsets_(j);
    Sample* row = rows + j * NFT;
    for (Index k = 0; k < F_; ++k) {
      const double scale = a * w[k];
      row[k] = Sample(static_cast<float>(static_cast<double>(window[k].real()) * scale),
                      static_cast<float>(static_cast<double>(window[k].imag()) * scale));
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
  // Replica after replica, so that every bin's sums run in replica order. The products
  // of single-precision values are exact in double; the cross product is written out as
  // x * conj(y) computes it whenever no part is NaN.
  for (Index j = 0; j < T_; ++j) {
    const float* h = reinterpret_cast<const float*>(h_rows + j * NFT);
    const float* v = reinterpret_cast<const float*>(v_rows + j * NFT);
    for (Index n = 0; n < NFT; ++n) {
      const double hr = h[2 * n], hi = h[2 * n + 1], vr = v[2 * n], vi = v[2 * n + 1];
      sum_h[n] += hr * hr + hi * hi;
      sum_v[n] += vr * vr + vi * vi;
      sum_re[n] += hr * vr + hi * vi;
      sum_im[n] += hi * vr - hr * vi;
    }
  }
  const Index half = NFT / 2;
  for (Index n = 0; n < NFT; ++n) {
    std::complex<double> cross(sum_re[n], sum_im[n]);
    if (std::isnan(sum_re[n]) || std::isnan(sum_im[n])) {
      cross = cross_reference(h_rows, v_rows, T_, NFT, n);
    }
    const Index p = (n + half) % NFT;
    sHH[p] = sum_h[n] / D_;
    sVV[p] = sum_v[n] / D_;
    sHV[p] = std::complex<double>(cross.real() / D_, cross.imag() / D_);
  }
}

}  // namespace qelv::proc::algs::bootstrap_dpsd
