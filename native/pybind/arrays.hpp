#pragma once
// Checks and strided views of NumPy arrays: the only native code that sees NumPy.
//
// Arrays are never converted: a check either accepts the caller's very array or throws,
// leaving every argument untouched. Views point into the caller's buffer with the
// caller's strides, zero and negative ones included.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <string>

#include "utils/views.hpp"

namespace qelv::pybind {

namespace py = ::pybind11;

// The byte order NumPy writes out for the machine's own ('<' here, '>' on big-endian).
inline constexpr char kMachineOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? '<' : '>';

// The dtype fragment of functions that accept several element types.
inline constexpr const char* kUnsupportedDtype = " has an unsupported dtype";

// NumPy type numbers of the element types the modules accept.
template <class T>
struct numpy_type;
template <>
struct numpy_type<bool> {
  static constexpr int number = 0;
};
template <>
struct numpy_type<int> {
  static constexpr int number = 5;
};
template <>
struct numpy_type<long long> {
  // int64 is NumPy's `long` (not `longlong`) on the LP64 platforms we build for.
  static_assert(sizeof(long) == 8, "int64 is NumPy's long only on LP64 platforms");
  static constexpr int number = 7;
};
template <>
struct numpy_type<float> {
  static constexpr int number = 11;
};
template <>
struct numpy_type<double> {
  static constexpr int number = 12;
};
template <>
struct numpy_type<std::complex<float>> {
  static constexpr int number = 14;
};
template <>
struct numpy_type<std::complex<double>> {
  static constexpr int number = 15;
};

// True when the array's descriptor is NumPy's built-in descriptor of T itself, or a copy of
// it: the same type number in the machine's byte order. A byte-swapped array or another type
// number of the same width does not match. Copies are common: an unpickled array (from
// Dask, multiprocessing or a file) and np.array(x, dtype=...) of one carry their own.
template <class T>
bool has_builtin_dtype(const py::array& array) {
  PyObject* builtin = py::detail::npy_api::get().PyArray_DescrFromType_(numpy_type<T>::number);
  if (builtin == nullptr) throw py::error_already_set();
  const auto owned = py::reinterpret_steal<py::object>(builtin);
  const py::dtype dtype = array.dtype();
  if (dtype.ptr() == owned.ptr()) return true;
  // '=' native, '|' one byte wide (bool), or the machine's order spelled out.
  const char order = dtype.byteorder();
  return dtype.num() == numpy_type<T>::number &&
         (order == '=' || order == '|' || order == kMachineOrder);
}

template <class T, int N>
py::array_t<T> require_array(py::array array, const char* name, const char* dtype_message) {
  if (!has_builtin_dtype<T>(array)) throw py::type_error(std::string(name) + dtype_message);
  if (array.ndim() != N) {
    throw py::value_error(std::string(name) + " must have " + std::to_string(N) + " dimensions");
  }
  // Views count strides in elements; a stride between elements (a field of a structured
  // array) has no such count and would be truncated onto the wrong bytes.
  for (py::ssize_t axis = 0; axis < N; ++axis) {
    if (array.strides(axis) % static_cast<py::ssize_t>(sizeof(T)) != 0) {
      throw py::value_error(std::string(name) +
                            " must have strides that are a multiple of its element size");
    }
  }
  // A view starting between elements (a field of a packed record, a byte offset) cannot
  // be read through T*: misaligned access is undefined behaviour.
  if (!(array.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) {
    throw py::value_error(std::string(name) + " must be aligned");
  }
  return py::reinterpret_borrow<py::array_t<T>>(array);
}

template <class T, int N>
py::array_t<T> require_c_array(py::array array, const char* name, const char* dtype_message) {
  auto typed = require_array<T, N>(std::move(array), name, dtype_message);
  if (!(typed.flags() & py::array::c_style)) {
    throw py::value_error(std::string(name) + " must be C-contiguous");
  }
  return typed;
}

inline void require_writable(const py::array& array, const char* name) {
  if (!array.writeable()) throw py::value_error(std::string(name) + " must be writable");
}

template <class T>
utils::MatrixStride matrix_stride(const py::array_t<T>& array) {
  constexpr auto size = static_cast<py::ssize_t>(sizeof(T));
  return utils::MatrixStride(array.strides(0) / size, array.strides(1) / size);
}

template <class T>
utils::VectorStride vector_stride(const py::array_t<T>& array) {
  return utils::VectorStride(array.strides(0) / static_cast<py::ssize_t>(sizeof(T)));
}

template <class E, class T>
Eigen::Map<const E, 0, utils::MatrixStride> map_const_matrix_as(const py::array_t<T>& array) {
  static_assert(std::is_same_v<typename E::Scalar, T>, "view and array element types differ");
  return {array.data(), array.shape(0), array.shape(1), matrix_stride(array)};
}

// Throws std::domain_error "array is not writeable" for a read-only array.
template <class E, class T>
Eigen::Map<E, 0, utils::MatrixStride> map_mutable_matrix_as(py::array_t<T>& array) {
  static_assert(std::is_same_v<typename E::Scalar, T>, "view and array element types differ");
  T* data = array.mutable_data();
  return {data, array.shape(0), array.shape(1), matrix_stride(array)};
}

template <class E, class T>
Eigen::Map<const E, 0, utils::VectorStride> map_const_vector_as(const py::array_t<T>& array) {
  static_assert(std::is_same_v<typename E::Scalar, T>, "view and array element types differ");
  return {array.data(), array.shape(0), vector_stride(array)};
}

}  // namespace qelv::pybind
