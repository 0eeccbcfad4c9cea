#pragma once
// Texture of a spectral field: sliding-window variance along each row, ignoring NaN.

#include "utils/views.hpp"

namespace qelv::proc::algs::fuzzy_dca {

// Population variance of the valid values in the columns [j - pts/2, j + pts - pts/2) of
// each row (truncated at the row ends), updated incrementally so that a row costs O(C)
// for any window. NaN where the window holds no valid value or an infinity, and
// everywhere when pts <= 0. Runs the rows on a pool of its own.
template <class T>
utils::RowMajorArray<T> calc_variance(const utils::ConstMatrixView<T>& field, long long pts);

// The same for the rows [row_begin, row_end) only, written into those rows of `result`
// (of the field's shape), on the calling thread: a caller running several fields at once
// spreads their rows over one pool.
template <class T>
void calc_variance_rows(const utils::ConstMatrixView<T>& field, long long pts,
                        utils::RowMajorArray<T>& result, utils::Index row_begin,
                        utils::Index row_end);

// Rows in which a caller splitting the work should cut: rows are run in blocks of this.
template <class T>
constexpr utils::Index kVarianceBlockRows = sizeof(T) == 4 ? 32 : 24;

// Elements of a field below which handing rows to another thread costs more than it saves.
constexpr long long kVarianceElementsPerThread = 1LL << 16;

}  // namespace qelv::proc::algs::fuzzy_dca
