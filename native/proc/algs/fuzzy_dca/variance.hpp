#pragma once
// Texture of a spectral field: sliding-window variance along each row, ignoring NaN.

#include "utils/views.hpp"
#include "utils/worker_pool.hpp"

namespace qelv::proc::algs::fuzzy_dca {

// Population variance of the valid values in the columns [j - pts/2, j + pts - pts/2) of
// each row (truncated at the row ends), updated incrementally so that a row costs O(C)
// for any window. NaN where the window holds no valid value or an infinity, and
// everywhere when pts <= 0. Runs the rows on a pool of its own.
template <class T>
utils::RowMajorArray<T> calc_variance(const utils::ConstMatrixView<T>& field, long long pts);

// The same on a pool the caller owns.
template <class T>
utils::RowMajorArray<T> calc_variance_impl(const utils::ConstMatrixView<T>& field,
                                           long long pts, utils::WorkerPool& pool);

}  // namespace qelv::proc::algs::fuzzy_dca
