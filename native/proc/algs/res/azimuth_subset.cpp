#include "proc/algs/res/azimuth_subset.hpp"

#include "proc/algs/res/checked_size.hpp"
#include "proc/algs/res/copy_segment.hpp"

namespace qelv::proc::algs::res {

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
