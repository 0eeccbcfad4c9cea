#pragma once
// Gather for range averaging: for every output gate, K neighbouring input gates over one
// pulse interval, in K consecutive result rows.

#include "proc/algs/res/errors.hpp"
#include "proc/algs/res/iq_views.hpp"

namespace qelv::proc::algs::res {

// Row i*K + j of `result` receives iq(s, fp ... lp), where s = startRange + Koffset -
// floor(K/2) + i + j clamped to the gates of `iq`, for i < NR and j < K. Rows from K*NR on
// are left untouched. Every check runs before the first write:
//   K < 0 or NR < 0: ArgumentError "K and NR must be non-negative";
//   fp < 0, no gates, lp >= pulses or lp < fp - 1: BoundsError
//     "IQ subset indices are out of bounds" (lp = fp - 1 is an empty interval);
//   fewer than K*NR rows or a width other than lp - fp + 1: ArgumentError
//     "result has an incompatible shape".
template <class T>
void range_subset(const ConstIqView<T>& iq, IqView<T> result, long long K, long long Koffset,
                  long long NR, long long startRange, long long fp, long long lp);

extern template void range_subset<float>(const ConstIqView<float>&, IqView<float>, long long,
                                         long long, long long, long long, long long, long long);
extern template void range_subset<double>(const ConstIqView<double>&, IqView<double>, long long,
                                          long long, long long, long long, long long, long long);

}  // namespace qelv::proc::algs::res
