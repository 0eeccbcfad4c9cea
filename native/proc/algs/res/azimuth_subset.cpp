#include "proc/algs/res/azimuth_subset.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <type_traits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "proc/algs/res/checked_size.hpp"
#include "proc/algs/res/copy_segment.hpp"

namespace qelv::proc::algs::res {

namespace {

// Whether iq holds each pulse's gates contiguously (a transposed view of pulse-major
// samples) and result's rows are contiguous, in separate memory: then tiles of gates and
// pulses are transposed at once, each pulse's samples read whole instead of once per gate.
// Overlapping arrays keep the gate-by-gate order that defines their result.
template <class C>
bool pulse_major_into_rows(const utils::ConstMatrixView<C>& iq,
                           const utils::MatrixView<C>& result) {
  if (iq.outerStride() != 1 || iq.innerStride() <= 1 || result.innerStride() != 1 ||
      result.outerStride() < result.cols()) {
    return false;
  }
  // Byte extents of both, from their first to their last element (strides are positive).
  const auto begin = [](const auto& m) { return reinterpret_cast<std::uintptr_t>(m.data()); };
  const auto end = [](const auto& m) {
    return reinterpret_cast<std::uintptr_t>(m.data() + (m.rows() - 1) * m.outerStride() +
                                            (m.cols() - 1) * m.innerStride() + 1);
  };
  return end(iq) <= begin(result) || end(result) <= begin(iq);
}

// Gates (and pulses) of a tile: four complex64 samples fill one AVX2 register.
constexpr long long kTile = 4;

// rows[g][m ... m + 3] = pulse[(m + k) * stride + g] for g, k < 4: a 4 x 4 transpose of
// samples, moved as 64-bit lanes (no arithmetic: every bit, NaN payloads included, kept).
template <class C>
inline void transpose_tile(const C* pulse, long long stride, C* const* rows, long long m) {
#if defined(__AVX2__)
  if constexpr (std::is_same_v<C, std::complex<float>>) {
    const auto load = [&](long long k) {
      return _mm256_loadu_pd(reinterpret_cast<const double*>(pulse + k * stride));
    };
    const __m256d a0 = load(0), a1 = load(1), a2 = load(2), a3 = load(3);
    const __m256d t0 = _mm256_unpacklo_pd(a0, a1), t1 = _mm256_unpackhi_pd(a0, a1);
    const __m256d t2 = _mm256_unpacklo_pd(a2, a3), t3 = _mm256_unpackhi_pd(a2, a3);
    _mm256_storeu_pd(reinterpret_cast<double*>(rows[0] + m), _mm256_permute2f128_pd(t0, t2, 0x20));
    _mm256_storeu_pd(reinterpret_cast<double*>(rows[1] + m), _mm256_permute2f128_pd(t1, t3, 0x20));
    _mm256_storeu_pd(reinterpret_cast<double*>(rows[2] + m), _mm256_permute2f128_pd(t0, t2, 0x31));
    _mm256_storeu_pd(reinterpret_cast<double*>(rows[3] + m), _mm256_permute2f128_pd(t1, t3, 0x31));
    return;
  }
#endif
  for (long long k = 0; k < kTile; ++k) {
    for (long long g = 0; g < kTile; ++g) rows[g][m + k] = pulse[k * stride + g];
  }
}

// Row i*n + j of result receives iq(startRange + i, fps[j] + m) for m < width, a tile of
// gates and pulses at a time.
template <class C>
void gather_pulse_major(const utils::ConstMatrixView<C>& iq, utils::MatrixView<C>& result,
                        long long NR, long long startRange,
                        const utils::ConstVectorView<long long>& fps, long long width) {
  const long long n = fps.size(), stride = iq.innerStride();
  for (long long i0 = 0; i0 < NR; i0 += kTile) {
    const long long gates = std::min(kTile, NR - i0);
    for (long long j = 0; j < n; ++j) {
      const C* first = iq.data() + (startRange + i0) + fps[j] * stride;
      C* rows[kTile];
      for (long long g = 0; g < gates; ++g) {
        rows[g] = result.data() + ((i0 + g) * n + j) * result.outerStride();
      }
      long long m = 0;
      if (gates == kTile) {
        for (; m + kTile <= width; m += kTile) transpose_tile(first + m * stride, stride, rows, m);
      }
      for (; m < width; ++m) {
        for (long long g = 0; g < gates; ++g) rows[g][m] = first[m * stride + g];
      }
    }
  }
}

}  // namespace

template <class C>
void azimuth_subset(const utils::ConstMatrixView<C>& iq, utils::MatrixView<C> result, long long NR,
                    long long startRange, const utils::ConstVectorView<long long>& fps,
                    const utils::ConstVectorView<long long>& lps) {
  const long long n = fps.size();
  if (lps.size() != n) throw ArgumentError("fps and lps must have the same length");
  if (NR < 0 || !product_at_most(n, NR, result.rows())) {
    throw ArgumentError("result has an incompatible shape");
  }
  if (startRange < 0 || !sum_at_most(startRange, NR, iq.rows())) {
    throw BoundsError("range indices are out of bounds");
  }
  const long long width = result.cols();
  for (long long k = 0; k < n; ++k) {
    // fps[k] >= 0 is known when the difference is formed; a difference that does not fit
    // is far from any width.
    long long span = 0;
    if (fps[k] < 0 || lps[k] >= iq.cols() || __builtin_sub_overflow(lps[k], fps[k], &span) ||
        span != width - 1) {
      throw ArgumentError("pulse bounds are incompatible with result");
    }
  }
  if (n == 0 || NR == 0 || width == 0) return;
  if (pulse_major_into_rows(iq, result)) {
    gather_pulse_major(iq, result, NR, startRange, fps, width);
    return;
  }

  for (long long i = 0; i < NR; ++i) {
    const auto* gate = iq.data() + (startRange + i) * iq.outerStride();
    if (i + kPrefetchGates < NR) {
      const auto* ahead = gate + kPrefetchGates * iq.outerStride();
      for (long long j = 0; j < n; ++j) {
        prefetch_segment(ahead + fps[j] * iq.innerStride(), iq.innerStride(), width);
      }
    }
    for (long long j = 0; j < n; ++j) {
      copy_segment(gate + fps[j] * iq.innerStride(), iq.innerStride(),
                   result.data() + (i * n + j) * result.outerStride(), result.innerStride(), width);
    }
  }
}

#define QELV_INSTANTIATE(C)                                                                       \
  template void azimuth_subset<C>(const utils::ConstMatrixView<C>&, utils::MatrixView<C>,         \
                                  long long, long long, const utils::ConstVectorView<long long>&, \
                                  const utils::ConstVectorView<long long>&);
QELV_INSTANTIATE(std::complex<float>)
QELV_INSTANTIATE(std::complex<double>)
#undef QELV_INSTANTIATE

}  // namespace qelv::proc::algs::res
