#pragma once
// Small helpers the Python layer would otherwise write as element loops: an optional
// integer against a default, gathers and scatters of the elements of a 2-D array selected
// by a boolean mask, and the index of the largest or smallest non-NaN element.
//
// Masked elements are taken in row-major order of their logical indices, whatever the
// memory layout: element k is the k-th true element of the mask in that order.
// A mask element is true when its byte is not zero.

#include <optional>

#include "utils/views.hpp"

namespace qelv::utils {

using MaskView = ConstMatrixView<bool>;

long long unwrap_i64(std::optional<long long> opt, long long default_value);

// The masked elements of arr, in order. Throws std::invalid_argument when the shapes differ.
template <class T>
ColumnArray<T> get_masked_float2d(const ConstMatrixView<T>& arr, const MaskView& mask);

// Every masked element of arr becomes value; the others are not written.
// Throws std::invalid_argument when the shapes differ.
template <class T>
void set_masked_float2d_scalar(MatrixView<T> arr, const MaskView& mask, T value);

// Masked element k of arr becomes val[k]; elements of val past the masked count are
// ignored, and val may share memory with arr. Throws std::invalid_argument, before
// writing anything, when the shapes differ or val is shorter than the masked count.
template <class T>
void set_masked_float2d_array(MatrixView<T> arr, const MaskView& mask,
                              const ConstVectorView<T>& val);

// Index of the first largest (smallest) non-NaN element of v.
// Throws std::invalid_argument when v is empty or all NaN.
template <class T>
long long nanargmax(const ConstVectorView<T>& v);
template <class T>
long long nanargmin(const ConstVectorView<T>& v);

}  // namespace qelv::utils
