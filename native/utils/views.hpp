#pragma once
// Strided dense views that the algorithms take as arguments.
//
// These are Eigen::Map with run-time strides rather than Eigen::Ref: Ref rewrites a zero
// stride into the contiguous one, which would walk a broadcast input past its buffer.
// A Map keeps every stride exactly as given, zero and negative ones included.

#include <Eigen/Core>
#include <complex>

namespace qelv::utils {

using Eigen::Dynamic;
using Index = Eigen::Index;
using MatrixStride = Eigen::Stride<Dynamic, Dynamic>;
using VectorStride = Eigen::InnerStride<Dynamic>;

template <class T>
using RowMajorArray = Eigen::Array<T, Dynamic, Dynamic, Eigen::RowMajor>;
template <class T>
using ColumnArray = Eigen::Array<T, Dynamic, 1>;

template <class T>
using ConstMatrixView = Eigen::Map<const RowMajorArray<T>, 0, MatrixStride>;
template <class T>
using MatrixView = Eigen::Map<RowMajorArray<T>, 0, MatrixStride>;
template <class T>
using ConstVectorView = Eigen::Map<const ColumnArray<T>, 0, VectorStride>;
template <class T>
using VectorView = Eigen::Map<ColumnArray<T>, 0, VectorStride>;

// The columns [first, first + count) of every row, as a view with the same strides.
template <class T>
ConstMatrixView<T> column_block(const ConstMatrixView<T>& matrix, Index first, Index count) {
  return ConstMatrixView<T>(matrix.data() + first * matrix.innerStride(), matrix.rows(), count,
                            MatrixStride(matrix.outerStride(), matrix.innerStride()));
}

// Row r of a matrix as a vector view.
template <class T>
VectorView<T> row_view(MatrixView<T> matrix, Index r) {
  return VectorView<T>(matrix.data() + r * matrix.outerStride(), matrix.cols(),
                       VectorStride(matrix.innerStride()));
}

// A whole owned array viewed through the strided view types.
template <class T>
MatrixView<T> view_of(RowMajorArray<T>& array) {
  return MatrixView<T>(array.data(), array.rows(), array.cols(), MatrixStride(array.cols(), 1));
}
template <class T>
ConstMatrixView<T> view_of(const RowMajorArray<T>& array) {
  return ConstMatrixView<T>(array.data(), array.rows(), array.cols(),
                            MatrixStride(array.cols(), 1));
}
template <class T>
VectorView<T> view_of(ColumnArray<T>& array) {
  return VectorView<T>(array.data(), array.size(), VectorStride(1));
}
template <class T>
ConstVectorView<T> view_of(const ColumnArray<T>& array) {
  return ConstVectorView<T>(array.data(), array.size(), VectorStride(1));
}

}  // namespace qelv::utils
