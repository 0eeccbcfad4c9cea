#include "proc/algs/bootstrap_dpsd/gate_batch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "proc/algs/bootstrap_dpsd/tiny.hpp"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace qelv::proc::algs::bootstrap_dpsd {

namespace {

// energies[j] = sum over k < M of power[offset_j + k], summed in increasing k.
template <bool kConsecutive>
void window_energies(const double* power, const Index* offsets, Index T, Index M,
                     double* energies) {
  Index j = 0;
  if constexpr (kConsecutive) {
    // Four sums side by side, each in its own order, held in registers over all k.
    for (; j + 4 <= T; j += 4) {
      double e0 = 0.0, e1 = 0.0, e2 = 0.0, e3 = 0.0;
      for (Index k = 0; k < M; ++k) {
        const double* p = power + j + k;
        e0 += p[0];
        e1 += p[1];
        e2 += p[2];
        e3 += p[3];
      }
      energies[j] = e0;
      energies[j + 1] = e1;
      energies[j + 2] = e2;
      energies[j + 3] = e3;
    }
  }
  for (; j < T; ++j) {
    const double* p = power + (kConsecutive ? j : offsets[j]);
    double e = 0.0;
    for (Index k = 0; k < M; ++k) e += p[k];
    energies[j] = e;
  }
}

// count, once count elements of `size` bytes are known to be a size a buffer can have, else
// std::bad_alloc: T may be as large as 2^63, and a wrapped product would allocate a small
// buffer and write far past it.
Index checked_count(std::uint64_t count, std::uint64_t size) {
  std::uint64_t bytes = 0;
  constexpr auto max_bytes = static_cast<std::uint64_t>(std::numeric_limits<Index>::max());
  if (__builtin_mul_overflow(count, size, &bytes) || bytes > max_bytes) throw std::bad_alloc();
  return static_cast<Index>(count);
}

// Row k of replica j, every lane at its own window of its series: lane l reads
// series[offset_l + k], rounded, times its amplitude factor and w[k] in double precision.
// kSameOffset: every lane's window starts at `offset` (exhaustive mode).
template <bool kSameOffset>
void build_row(const LaneComplex* series, const double* amplitudes, const double* w,
               Index offset, const Index* lane_offsets, Index T, Index F, Index NFT,
               LaneComplex* row) {
  for (Index k = 0; k < F; ++k) {
    const double wk = w[k];
    LaneComplex& out = row[k];
    if constexpr (kSameOffset) {
      const LaneComplex& in = series[offset + k];
#if defined(__AVX2__)
      static_assert(kLanes % 4 == 0);
      // Four lanes at a time, widened to double: the same products and roundings (and the
      // same operand order, which decides which NaN comes through).
      const __m256d w4 = _mm256_set1_pd(wk);
      for (Index l = 0; l < kLanes; l += 4) {
        const __m256d f = _mm256_mul_pd(_mm256_loadu_pd(amplitudes + l), w4);
        const __m256d re = _mm256_mul_pd(f, _mm256_cvtps_pd(_mm_load_ps(in.re + l)));
        const __m256d im = _mm256_mul_pd(f, _mm256_cvtps_pd(_mm_load_ps(in.im + l)));
        _mm_store_ps(out.re + l, _mm256_cvtpd_ps(re));
        _mm_store_ps(out.im + l, _mm256_cvtpd_ps(im));
      }
#else
      for (Index l = 0; l < kLanes; ++l) {
        const double f = amplitudes[l] * wk;
        out.re[l] = static_cast<float>(static_cast<double>(in.re[l]) * f);
        out.im[l] = static_cast<float>(static_cast<double>(in.im[l]) * f);
      }
#endif
    } else {
      for (Index l = 0; l < kLanes; ++l) {
        const LaneComplex& in = series[lane_offsets[l * T] + k];
        const double f = amplitudes[l] * wk;
        out.re[l] = static_cast<float>(static_cast<double>(in.re[l]) * f);
        out.im[l] = static_cast<float>(static_cast<double>(in.im[l]) * f);
      }
    }
  }
  std::fill(row + F, row + NFT, LaneComplex{});
}

// Adds one replica's |X_H|^2, |X_V|^2 and X_H conj(X_V) to the sums of every bin and lane.
// Each product of single-precision parts is exact in double, so every term rounds once, as
// hr * hr + hi * hi does; the cross terms are what x * conj(y) computes when no part is NaN.
void accumulate(const LaneComplex* h, const LaneComplex* v, Index NFT, double* sum_h,
                double* sum_v, double* sum_re, double* sum_im) {
  for (Index n = 0; n < NFT; ++n) {
    const LaneComplex& x = h[n];
    const LaneComplex& y = v[n];
    double* sh = sum_h + n * kLanes;
    double* sv = sum_v + n * kLanes;
    double* sr = sum_re + n * kLanes;
    double* si = sum_im + n * kLanes;
#if defined(__AVX2__)
    for (Index l = 0; l < kLanes; l += 4) {
      const __m256d hr = _mm256_cvtps_pd(_mm_load_ps(x.re + l));
      const __m256d hi = _mm256_cvtps_pd(_mm_load_ps(x.im + l));
      const __m256d vr = _mm256_cvtps_pd(_mm_load_ps(y.re + l));
      const __m256d vi = _mm256_cvtps_pd(_mm_load_ps(y.im + l));
      const __m256d hh = _mm256_add_pd(_mm256_mul_pd(hr, hr), _mm256_mul_pd(hi, hi));
      const __m256d vv = _mm256_add_pd(_mm256_mul_pd(vr, vr), _mm256_mul_pd(vi, vi));
      const __m256d re = _mm256_add_pd(_mm256_mul_pd(hr, vr), _mm256_mul_pd(hi, vi));
      const __m256d im = _mm256_sub_pd(_mm256_mul_pd(hi, vr), _mm256_mul_pd(hr, vi));
      _mm256_storeu_pd(sh + l, _mm256_add_pd(_mm256_loadu_pd(sh + l), hh));
      _mm256_storeu_pd(sv + l, _mm256_add_pd(_mm256_loadu_pd(sv + l), vv));
      _mm256_storeu_pd(sr + l, _mm256_add_pd(_mm256_loadu_pd(sr + l), re));
      _mm256_storeu_pd(si + l, _mm256_add_pd(_mm256_loadu_pd(si + l), im));
    }
#else
    for (Index l = 0; l < kLanes; ++l) {
      const double hr = x.re[l], hi = x.im[l], vr = y.re[l], vi = y.im[l];
      sh[l] += hr * hr + hi * hi;
      sv[l] += vr * vr + vi * vi;
      sr[l] += hr * vr + hi * vi;
      si[l] += hi * vr - hr * vi;
    }
#endif
  }
}

// As accumulate, with the cross terms through the IEEE complex product.
void accumulate_exact(const LaneComplex* h, const LaneComplex* v, Index NFT, double* sum_h,
                      double* sum_v, double* sum_re, double* sum_im) {
  for (Index n = 0; n < NFT; ++n) {
    for (Index l = 0; l < kLanes; ++l) {
      const Index i = n * kLanes + l;
      const std::complex<double> x(h[n].re[l], h[n].im[l]), y(v[n].re[l], v[n].im[l]);
      sum_h[i] += x.real() * x.real() + x.imag() * x.imag();
      sum_v[i] += y.real() * y.real() + y.imag() * y.imag();
      const std::complex<double> cross = x * std::conj(y);
      sum_re[i] += cross.real();
      sum_im[i] += cross.imag();
    }
  }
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

SpectraBatch::SpectraBatch(const EstimatorPlan& plan, const WindowView& w)
    : plan_(plan),
      M_(plan.shape.pulses),
      // The largest tables per replica and per bin hold kLanes doubles or one LaneComplex.
      T_(checked_count(plan.replicas.count, sizeof(LaneComplex))),
      F_(std::min(plan.NFT, M_)),
      L_(checked_count(static_cast<std::uint64_t>(plan.shape.length), sizeof(LaneComplex))),
      // Checked before the transform is planned: a plan of an absurd length is never made.
      transform_(checked_count(static_cast<std::uint64_t>(plan.NFT), sizeof(LaneComplex))) {
  const auto NFT = static_cast<std::size_t>(plan.NFT);
  amplitudes_h_.resize(T_ * kLanes);
  amplitudes_v_.resize(T_ * kLanes);
  if (!plan.replicas.exhaustive) offsets_.resize(T_ * kLanes);
  energies_.resize(T_);
  row_h_.reset(new LaneComplex[NFT]);
  row_v_.reset(new LaneComplex[NFT]);
  sum_h_.resize(plan.NFT * kLanes);
  sum_v_.resize(plan.NFT * kLanes);
  sum_re_.resize(plan.NFT * kLanes);
  sum_im_.resize(plan.NFT * kLanes);
  series_h_.reset(new LaneComplex[static_cast<std::size_t>(L_)]);
  series_v_.reset(new LaneComplex[static_cast<std::size_t>(L_)]);
  series_.resize(L_);
  power_.resize(L_);
  w_ = w;

  double w_sum = 0.0;
  for (Index m = 0; m < M_; ++m) w_sum += w(m) * w(m);
  const double M_double = static_cast<double>(M_);
  D_ = (w_sum / M_double * M_double) * static_cast<double>(T_);
}

void SpectraBatch::run(const IqView& VH, const IqView& VV, Index first, Index count,
                       const std::uint32_t* seeds, double* sHH, double* sVV,
                       std::complex<double>* sHV) {
  const Index NFT = plan_.NFT;
  for (Index l = 0; l < count; ++l) {
    const SampleView h(VH.data() + (first + l) * VH.outerStride(), M_,
                       utils::VectorStride(VH.innerStride()));
    const SampleView v(VV.data() + (first + l) * VV.outerStride(), M_,
                       utils::VectorStride(VV.innerStride()));
    const Junction junction = junction_factors(h, v);
    if (!plan_.replicas.exhaustive) {
      draw_offsets(seeds[l], plan_.shape.offsets() - 1, offsets_.data() + l * T_, T_);
    }
    load_lane(h, junction, l, series_h_.get(), amplitudes_h_.data());
    load_lane(v, junction, l, series_v_.get(), amplitudes_v_.data());
  }
  clear_lanes(count);
  sum_replicas(false);
  if (cross_has_nan(count)) sum_replicas(true);

  const Index half = NFT / 2;
  for (Index n = 0; n < NFT; ++n) {
    const Index p = n < NFT - half ? n + half : n + half - NFT;
    for (Index l = 0; l < count; ++l) {
      const Index i = n * kLanes + l;
      sHH[l * NFT + p] = sum_h_(i) / D_;
      sVV[l * NFT + p] = sum_v_(i) / D_;
      sHV[l * NFT + p] = std::complex<double>(sum_re_(i) / D_, sum_im_(i) / D_);
    }
  }
}

void SpectraBatch::load_lane(const SampleView& x, const Junction& junction, Index l,
                             LaneComplex* series, double* amplitudes) {
  extend_series(x, junction, plan_.shape, series_.data(), power_.data());
  for (Index i = 0; i < L_; ++i) {
    series[i].re[l] = series_(i).real();
    series[i].im[l] = series_(i).imag();
  }
  const double M_double = static_cast<double>(M_);
  // The mean power multiplied back by M, as the amplitude match is defined.
  const double target = M_double * (series_energy(x) / M_double);
  if (plan_.replicas.exhaustive) {
    window_energies<true>(power_.data(), nullptr, T_, M_, energies_.data());
  } else {
    window_energies<false>(power_.data(), offsets_.data() + l * T_, T_, M_, energies_.data());
  }
  for (Index j = 0; j < T_; ++j) {
    amplitudes[j * kLanes + l] = std::sqrt(target / std::max(energies_(j), kTiny));
  }
}

void SpectraBatch::clear_lanes(Index from) {
  for (Index l = from; l < kLanes; ++l) {
    for (Index i = 0; i < L_; ++i) {
      series_h_[i].re[l] = series_h_[i].im[l] = 0.0f;
      series_v_[i].re[l] = series_v_[i].im[l] = 0.0f;
    }
    for (Index j = 0; j < T_; ++j) {
      amplitudes_h_(j * kLanes + l) = amplitudes_v_(j * kLanes + l) = 0.0;
      if (!plan_.replicas.exhaustive) offsets_(l * T_ + j) = 0;
    }
  }
}

void SpectraBatch::sum_replicas(bool exact_cross) {
  const Index NFT = plan_.NFT;
  sum_h_.setZero();
  sum_v_.setZero();
  sum_re_.setZero();
  sum_im_.setZero();
  const double* w = w_.data();
  // Replica after replica, so that every bin's sums run in replica order.
  for (Index j = 0; j < T_; ++j) {
    const double* a_h = amplitudes_h_.data() + j * kLanes;
    const double* a_v = amplitudes_v_.data() + j * kLanes;
    if (plan_.replicas.exhaustive) {
      build_row<true>(series_h_.get(), a_h, w, j, nullptr, T_, F_, NFT, row_h_.get());
      build_row<true>(series_v_.get(), a_v, w, j, nullptr, T_, F_, NFT, row_v_.get());
    } else {
      const Index* offsets = offsets_.data() + j;
      build_row<false>(series_h_.get(), a_h, w, 0, offsets, T_, F_, NFT, row_h_.get());
      build_row<false>(series_v_.get(), a_v, w, 0, offsets, T_, F_, NFT, row_v_.get());
    }
    transform_.forward(row_h_.get());
    transform_.forward(row_v_.get());
    if (exact_cross) {
      accumulate_exact(row_h_.get(), row_v_.get(), NFT, sum_h_.data(), sum_v_.data(),
                       sum_re_.data(), sum_im_.data());
    } else {
      accumulate(row_h_.get(), row_v_.get(), NFT, sum_h_.data(), sum_v_.data(),
                 sum_re_.data(), sum_im_.data());
    }
  }
}

bool SpectraBatch::cross_has_nan(Index count) const {
  for (Index n = 0; n < plan_.NFT; ++n) {
    for (Index l = 0; l < count; ++l) {
      const Index i = n * kLanes + l;
      if (std::isnan(sum_re_(i)) || std::isnan(sum_im_(i))) return true;
    }
  }
  return false;
}

}  // namespace qelv::proc::algs::bootstrap_dpsd
