#pragma once
// Gather for range averaging: for every output gate, K neighbouring input gates over one
// pulse interval, in K consecutive result rows.

#include "proc/algs/res/errors.hpp"
#include "utils/views.hpp"

namespace qelv::proc::algs::res {

// Row i*K + j of `result` receives iq(s, fp ... lp), where s = startRange + Koffset -
// floor(K/2) + i + j clamped to the gates of `iq`, for i < NR and j < K. Rows from K*NR on
// are left untouched. Every check runs before the first write:
//   K < 0 or NR < 0: ArgumentError "K and NR must be non-negative";
//   fp < 0, no gates, lp >= pulses or lp < fp - 1: BoundsError
//     "IQ subset indices are out of bounds" (lp = fp - 1 is an empty interval);
//   fewer than K*NR rows or a width other than lp - fp + 1: ArgumentError
//     "result has an incompatible shape".
template <class C>
void range_subset(const utils::ConstMatrixView<C>& iq, utils::MatrixView<C> result, long long K,
                  long long Koffset, long long NR, long long startRange, long long fp,
                  long long lp);

}  // namespace qelv::proc::algs::res
