#include "proc/algs/res/range_subset.hpp"

#include "proc/algs/res/checked_size.hpp"
#include "proc/algs/res/copy_segment.hpp"
#include "utils/floor_div.hpp"

namespace qelv::proc::algs::res {

template <class C>
void range_subset(const utils::ConstMatrixView<C>& iq, utils::MatrixView<C> result, long long K,
                  long long Koffset, long long NR, long long startRange, long long fp,
                  long long lp) {
  if (K < 0 || NR < 0) throw ArgumentError("K and NR must be non-negative");
  // fp >= 0 is known when fp - 1 is formed, so the bound on lp cannot overflow.
  if (fp < 0 || iq.rows() == 0 || lp >= iq.cols() || lp < fp - 1) {
    throw BoundsError("IQ subset indices are out of bounds");
  }
  const long long width = lp - fp + 1;
  if (!product_at_most(K, NR, result.rows()) || result.cols() != width) {
    throw ArgumentError("result has an incompatible shape");
  }
  if (NR == 0 || K == 0 || width == 0) return;

  // startRange and Koffset are arbitrary: the first gate is formed exactly, then clamped.
  const WideIndex base = WideIndex(startRange) + Koffset - utils::floor_div(K, 2);
  const long long last_gate = iq.rows() - 1;
  const auto* src = iq.data() + fp * iq.innerStride();
  for (long long i = 0; i < NR; ++i) {
    // Output gate i + 1 adds one source gate to the window of gate i.
    const long long ahead = clamp_wide(base + i + K - 1 + kPrefetchGates, 0, last_gate);
    prefetch_segment(src + ahead * iq.outerStride(), iq.innerStride(), width);
    for (long long j = 0; j < K; ++j) {
      const long long gate = clamp_wide(base + i + j, 0, last_gate);
      copy_segment(src + gate * iq.outerStride(), iq.innerStride(),
                   result.data() + (i * K + j) * result.outerStride(), result.innerStride(), width);
    }
  }
}

#define QELV_INSTANTIATE(C)                                                                        \
  template void range_subset<C>(const utils::ConstMatrixView<C>&, utils::MatrixView<C>, long long, \
                                long long, long long, long long, long long, long long);
QELV_INSTANTIATE(std::complex<float>)
QELV_INSTANTIATE(std::complex<double>)
#undef QELV_INSTANTIATE

}  // namespace qelv::proc::algs::res
