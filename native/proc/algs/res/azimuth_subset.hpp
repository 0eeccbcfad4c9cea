#pragma once
// Gather for azimuth averaging: for every gate of a block, one pulse window per radial,
// all windows of the result's width, gate-major.

#include "proc/algs/res/errors.hpp"
#include "utils/views.hpp"

namespace qelv::proc::algs::res {

// With n windows (fps[k] ... lps[k], inclusive), row i*n + j of `result` receives
// iq(startRange + i, fps[j] ... lps[j]) for i < NR and j < n; rows from n*NR on are left
// untouched. Every check runs before the first write:
//   lps not of the length of fps: ArgumentError "fps and lps must have the same length";
//   NR < 0 or fewer than n*NR rows: ArgumentError "result has an incompatible shape";
//   startRange < 0 or startRange + NR beyond the gates: BoundsError
//     "range indices are out of bounds";
//   a window outside the pulses of `iq` or not as wide as `result`: ArgumentError
//     "pulse bounds are incompatible with result".
template <class C>
void azimuth_subset(const utils::ConstMatrixView<C>& iq, utils::MatrixView<C> result, long long NR,
                    long long startRange, const utils::ConstVectorView<long long>& fps,
                    const utils::ConstVectorView<long long>& lps);

}  // namespace qelv::proc::algs::res
