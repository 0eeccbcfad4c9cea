#include "proc/algs/bootstrap_dpsd/gate_batch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "proc/algs/bootstrap_dpsd/tiny.hpp"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace qelv::proc::algs::bootstrap_dpsd {

namespace {

// energies[j] = sum over k < M of power[offsets[j] + k], summed in increasing k.
void window_energies(const double* power, const Index* offsets, Index T, Index M,
                     double* energies) {
  for (Index j = 0; j < T; ++j) {
    const double* p = power + offsets[j];
    double e = 0.0;
    for (Index k = 0; k < M; ++k) e += p[k];
    energies[j] = e;
  }
}

// The energy every replica of x is scaled to: the mean power multiplied back by M, as the
// amplitude match is defined.
double energy_target(const SampleView& x, Index M) {
  const double M_double = static_cast<double>(M);
  return M_double * (series_energy(x) / M_double);
}

// The divisor of the summed spectra: the window's energy times the number of replicas.
double replica_norm(const WindowView& w, Index M, Index T) {
  double w_sum = 0.0;
  for (Index m = 0; m < M; ++m) w_sum += w(m) * w(m);
  const double M_double = static_cast<double>(M);
  return (w_sum / M_double * M_double) * static_cast<double>(T);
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

// Doubles from the start of a cache line: a vector of lanes at a multiple of eight doubles
// never straddles two lines (left uninitialised). count * sizeof(double) must be a size a
// buffer can have (checked_count); std::bad_alloc when the memory is not there.
struct LineFree {
  void operator()(double* p) const { std::free(p); }
};
using LineDoubles = std::unique_ptr<double[], LineFree>;

LineDoubles line_doubles(Index count) {
  constexpr std::size_t kLine = 64;
  // Whole lines: aligned_alloc takes no other size.
  const std::size_t lines = (static_cast<std::size_t>(count) * sizeof(double) + kLine - 1) / kLine;
  void* memory = std::aligned_alloc(kLine, std::max<std::size_t>(lines, 1) * kLine);
  if (!memory) throw std::bad_alloc();
  return LineDoubles(static_cast<double*>(memory));
}

}  // namespace

class SpectraBatch::Lanes {
 public:
  virtual ~Lanes() = default;
  // SpectraBatch::run; false, with nothing written, where the gates are left to the
  // eight-lane path.
  virtual bool run(const IqView& VH, const IqView& VV, Index first, Index count,
                   const std::uint32_t* seeds, double* sHH, double* sVV,
                   std::complex<double>* sHV) = 0;
};

namespace {

// Eight floats a vector: the width of the build's target (x86-64-v3, AVX2).
namespace lanes8 {

constexpr Index kLanes = 8;
using Row = LaneComplex<kLanes>;
constexpr bool kExactCross = true;

// out = in times amplitudes[l] * wk, lane by lane, in double precision.
inline void scale_lanes(const Row& in, const double* amplitudes, double wk, Row& out) {
#if defined(__AVX2__)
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
}

// Each product of single-precision parts is exact in double, so every term rounds once, as
// hr * hr + hi * hi does; the cross terms are what x * conj(y) computes when no part is NaN.
inline void accumulate_lanes(const Row& x, const Row& y, double* sh, double* sv, double* sr,
                             double* si) {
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

#include "proc/algs/bootstrap_dpsd/batch_lanes.inc"

}  // namespace lanes8

#if defined(__x86_64__) && defined(__AVX2__)
// Sixteen floats a vector, for processors with AVX-512, chosen at run time; the kernels
// take eight lanes at a time where the eight-lane path takes four.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw")
namespace lanes16 {

constexpr Index kLanes = 16;
using Row = LaneComplex<kLanes>;
// The NaNs of a complex product (their signs) follow the compiler's choice of instructions,
// which differs between the widths: such batches are redone by the eight-lane path, so
// that every bit, a NaN's sign included, is that path's.
constexpr bool kExactCross = false;

// Zero-masked with every lane kept: the plain forms trip a false uninitialised-use warning.
inline __m512d widen(const float* p) { return _mm512_maskz_cvtps_pd(0xFF, _mm256_load_ps(p)); }
inline void narrow(float* p, __m512d x) { _mm256_store_ps(p, _mm512_maskz_cvtpd_ps(0xFF, x)); }

inline void scale_lanes(const Row& in, const double* amplitudes, double wk, Row& out) {
  const __m512d w8 = _mm512_set1_pd(wk);
  for (Index l = 0; l < kLanes; l += 8) {
    const __m512d f = _mm512_mul_pd(_mm512_loadu_pd(amplitudes + l), w8);
    const __m512d re = _mm512_mul_pd(f, widen(in.re + l));
    const __m512d im = _mm512_mul_pd(f, widen(in.im + l));
    narrow(out.re + l, re);
    narrow(out.im + l, im);
  }
}

inline void accumulate_lanes(const Row& x, const Row& y, double* sh, double* sv, double* sr,
                             double* si) {
  for (Index l = 0; l < kLanes; l += 8) {
    const __m512d hr = widen(x.re + l), hi = widen(x.im + l);
    const __m512d vr = widen(y.re + l), vi = widen(y.im + l);
    const __m512d hh = _mm512_add_pd(_mm512_mul_pd(hr, hr), _mm512_mul_pd(hi, hi));
    const __m512d vv = _mm512_add_pd(_mm512_mul_pd(vr, vr), _mm512_mul_pd(vi, vi));
    const __m512d re = _mm512_add_pd(_mm512_mul_pd(hr, vr), _mm512_mul_pd(hi, vi));
    const __m512d im = _mm512_sub_pd(_mm512_mul_pd(hi, vr), _mm512_mul_pd(hr, vi));
    _mm512_storeu_pd(sh + l, _mm512_add_pd(_mm512_loadu_pd(sh + l), hh));
    _mm512_storeu_pd(sv + l, _mm512_add_pd(_mm512_loadu_pd(sv + l), vv));
    _mm512_storeu_pd(sr + l, _mm512_add_pd(_mm512_loadu_pd(sr + l), re));
    _mm512_storeu_pd(si + l, _mm512_add_pd(_mm512_loadu_pd(si + l), im));
  }
}

#include "proc/algs/bootstrap_dpsd/batch_lanes.inc"

}  // namespace lanes16
#pragma GCC pop_options
#define QELV_DPSD_BATCH_HAS_LANES16 1
#endif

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

Index lanes_for(Index gates) {
  static const Index widest = lane_width_supported(16) ? 16 : 8;
  return gates <= 8 ? 8 : widest;
}

SpectraBatch::SpectraBatch(const EstimatorPlan& plan, const WindowView& w, Index lanes)
    : lanes_(lanes), plan_(plan), w_(w) {
  if (!lane_width_supported(lanes)) throw std::invalid_argument("unsupported vector width");
#if defined(QELV_DPSD_BATCH_HAS_LANES16)
  if (lanes == 16) {
    batch_.reset(new lanes16::Batch(plan, w));
    return;
  }
#endif
  batch_.reset(new lanes8::Batch(plan, w));
}

SpectraBatch::~SpectraBatch() = default;

void SpectraBatch::run(const IqView& VH, const IqView& VV, Index first, Index count,
                       const std::uint32_t* seeds, double* sHH, double* sVV,
                       std::complex<double>* sHV) {
  if (batch_->run(VH, VV, first, count, seeds, sHH, sVV, sHV)) return;
  if (!narrow_) narrow_.reset(new lanes8::Batch(plan_, w_));
  const Index NFT = plan_.NFT;
  for (Index l = 0; l < count; l += lanes8::kLanes) {
    narrow_->run(VH, VV, first + l, std::min(lanes8::kLanes, count - l),
                 seeds ? seeds + l : nullptr, sHH + l * NFT, sVV + l * NFT, sHV + l * NFT);
  }
}

}  // namespace qelv::proc::algs::bootstrap_dpsd
