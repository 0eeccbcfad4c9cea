#pragma once
// A plain, unclipped linear ramp between two abscissas.

#include "utils/views.hpp"

namespace qelv::proc::algs::fuzzy_dca {

// (x - x1) * (1 / (x2 - x1)) * sign + (sign > 0 ? 0 : 1), fused: sign 1 rises from 0 at x1
// to 1 at x2, sign -1 falls from 1 to 0; values beyond [x1, x2] extrapolate.
template <class T>
utils::ColumnArray<T> membership_fn_line(const utils::ConstVectorView<T>& x, T x1, T x2,
                                         long long sign);
template <class T>
utils::RowMajorArray<T> membership_fn_line(const utils::ConstMatrixView<T>& x, T x1, T x2,
                                           long long sign);

}  // namespace qelv::proc::algs::fuzzy_dca
