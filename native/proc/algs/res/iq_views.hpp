#pragma once
// Strided Eigen Matrix views of the subsetting functions: I/Q samples (rows are range
// gates, columns pulses) and the int64 index tables. Maps, never Ref, so that zero and
// negative strides are kept exactly as NumPy gives them.

#include <Eigen/Core>
#include <complex>

#include "utils/views.hpp"

namespace qelv::proc::algs::res {

using utils::Index;

template <class T>
using IqMatrix = Eigen::Matrix<std::complex<T>, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
template <class T>
using ConstIqView = Eigen::Map<const IqMatrix<T>, 0, utils::MatrixStride>;
template <class T>
using IqView = Eigen::Map<IqMatrix<T>, 0, utils::MatrixStride>;

using IndexVector = Eigen::Matrix<long long, Eigen::Dynamic, 1>;
using ConstIndexView = Eigen::Map<const IndexVector, 0, utils::VectorStride>;

using BoundaryMatrix = Eigen::Matrix<long long, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstBoundaryView = Eigen::Map<const BoundaryMatrix, 0, utils::MatrixStride>;

}  // namespace qelv::proc::algs::res
