#pragma once
// One step from an argument array to the view an algorithm takes: check it, then view it.
//
// A view borrows the caller's buffer and holds no reference of its own: it stays valid for
// as long as the py::array it was made from is alive. A binding's own arguments outlive the
// call, so their views may be used for the whole wrapper, with the GIL released or not.
// Checks run in the order the views are asked for, and throw as the checks in arrays.hpp do.

#include <type_traits>

#include "pybind/arrays.hpp"

namespace qelv::pybind {

// Whether the check also asks for C-contiguous data.
enum class Layout { strided, c_contiguous };

// The view of an Eigen array type E: a column array is 1-D, any other 2-D.
template <class E>
inline constexpr int kViewDimensions = E::IsVectorAtCompileTime ? 1 : 2;

template <class E>
using ConstViewOf = Eigen::Map<
    const E, 0,
    std::conditional_t<kViewDimensions<E> == 1, utils::VectorStride, utils::MatrixStride>>;

// A 1-D or 2-D array of element type E::Scalar, viewed read-only in place.
template <class E>
ConstViewOf<E> const_view(const py::array& array, const char* name, const char* dtype_message,
                          Layout layout = Layout::strided) {
  using T = typename E::Scalar;
  constexpr int N = kViewDimensions<E>;
  const auto typed = layout == Layout::c_contiguous
                         ? require_c_array<T, N>(array, name, dtype_message)
                         : require_array<T, N>(array, name, dtype_message);
  if constexpr (N == 1) {
    return map_const_vector_as<E>(typed);
  } else {
    return map_const_matrix_as<E>(typed);
  }
}

// A 2-D array of element type E::Scalar, viewed writable in place. Callers check
// require_writable first, where its message belongs in their order of checks; a read-only
// array that gets here throws std::domain_error "array is not writeable".
template <class E>
Eigen::Map<E, 0, utils::MatrixStride> mutable_view(const py::array& array, const char* name,
                                                   const char* dtype_message) {
  static_assert(kViewDimensions<E> == 2, "only 2-D arrays are written in place");
  auto typed = require_array<typename E::Scalar, 2>(array, name, dtype_message);
  return map_mutable_matrix_as<E>(typed);
}

}  // namespace qelv::pybind
