#pragma once
// One small dispatch on the element type of a deciding array, for the functions that
// accept two precisions. Companion arrays are then checked against the chosen type.

#include <string>

#include "pybind/arrays.hpp"

namespace qelv::pybind {

template <class T>
struct type_tag {
  using type = T;
};

// Calls fn(type_tag<Narrow>{}) or fn(type_tag<Wide>{}) by the exact dtype of `deciding`,
// otherwise throws TypeError with `name` + `types_message`.
template <class Narrow, class Wide, class Fn>
auto dispatch_dtype(const py::array& deciding, const char* name, const char* types_message,
                    Fn&& fn) -> decltype(fn(type_tag<Narrow>{})) {
  if (has_builtin_dtype<Narrow>(deciding)) return fn(type_tag<Narrow>{});
  if (has_builtin_dtype<Wide>(deciding)) return fn(type_tag<Wide>{});
  throw py::type_error(std::string(name) + types_message);
}

template <class Fn>
auto dispatch_float(const py::array& deciding, const char* name, Fn&& fn) {
  return dispatch_dtype<float, double>(deciding, name, " must have dtype float32 or float64",
                                       std::forward<Fn>(fn));
}

template <class Fn>
auto dispatch_complex(const py::array& deciding, const char* name, Fn&& fn) {
  return dispatch_dtype<std::complex<float>, std::complex<double>>(
      deciding, name, " must have dtype complex64 or complex128", std::forward<Fn>(fn));
}

}  // namespace qelv::pybind
