// _pavrend: masked gathers and scatters on 2-D float arrays, NaN-aware arg extrema.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

#include "docstrings/pavrend.hpp"
#include "pybind/arrays.hpp"
#include "pybind/dispatch.hpp"
#include "utils/masked.hpp"

namespace py = pybind11;
namespace docs = qelv::docstrings::pavrend;
using namespace qelv;

namespace {

template <class T>
using Array2d = utils::RowMajorArray<T>;
template <class T>
using Array1d = utils::ColumnArray<T>;

py::array_t<bool> require_mask(const py::array& mask) {
  return pybind::require_array<bool, 2>(mask, "mask", pybind::kUnsupportedDtype);
}

long long unwrap_i64_py(const py::object& opt, long long default_value) {
  // pybind11's integer conversion: integer-like objects pass, floats and ints out of range
  // raise its cast error.
  return utils::unwrap_i64(
      opt.is_none() ? std::nullopt : std::optional<long long>(py::cast<long long>(opt)),
      default_value);
}

py::object get_masked_float2d_py(const py::array& arr, const py::array& mask) {
  const auto m = require_mask(mask);
  return pybind::dispatch_float(arr, "arr", [&](auto tag) {
    using T = typename decltype(tag)::type;
    const auto a = pybind::require_array<T, 2>(arr, "arr", pybind::kUnsupportedDtype);
    const auto arr_view = pybind::map_const_matrix_as<Array2d<T>>(a);
    const auto mask_view = pybind::map_const_matrix_as<Array2d<bool>>(m);
    Array1d<T> values;
    {
      py::gil_scoped_release release;
      values = utils::get_masked_float2d(arr_view, mask_view);
    }
    return py::cast(std::move(values));
  });
}

void set_masked_float2d_scalar_py(const py::array& arr, const py::array& mask,
                                  const py::object& val) {
  pybind::require_writable(arr, "arr");
  const auto m = require_mask(mask);
  pybind::dispatch_float(arr, "arr", [&](auto tag) {
    using T = typename decltype(tag)::type;
    auto a = pybind::require_array<T, 2>(arr, "arr", pybind::kUnsupportedDtype);
    const T value = py::cast<T>(val);
    const auto arr_view = pybind::map_mutable_matrix_as<Array2d<T>>(a);
    const auto mask_view = pybind::map_const_matrix_as<Array2d<bool>>(m);
    {
      py::gil_scoped_release release;
      utils::set_masked_float2d_scalar(arr_view, mask_view, value);
    }
  });
}

void set_masked_float2d_array_py(const py::array& arr, const py::array& mask,
                                 const py::array& val) {
  pybind::require_writable(arr, "arr");
  const auto m = require_mask(mask);
  pybind::dispatch_float(arr, "arr", [&](auto tag) {
    using T = typename decltype(tag)::type;
    auto a = pybind::require_array<T, 2>(arr, "arr", pybind::kUnsupportedDtype);
    const auto v = pybind::require_array<T, 1>(val, "val", pybind::kUnsupportedDtype);
    const auto arr_view = pybind::map_mutable_matrix_as<Array2d<T>>(a);
    const auto mask_view = pybind::map_const_matrix_as<Array2d<bool>>(m);
    const auto val_view = pybind::map_const_vector_as<Array1d<T>>(v);
    {
      py::gil_scoped_release release;
      utils::set_masked_float2d_array(arr_view, mask_view, val_view);
    }
  });
}

template <bool kLargest>
long long nan_arg_extreme_py(const py::array& arr) {
  return pybind::dispatch_float(arr, "arr", [&](auto tag) {
    using T = typename decltype(tag)::type;
    const auto a = pybind::require_array<T, 1>(arr, "arr", pybind::kUnsupportedDtype);
    const auto view = pybind::map_const_vector_as<Array1d<T>>(a);
    long long index = 0;
    {
      py::gil_scoped_release release;
      index = kLargest ? utils::nanargmax(view) : utils::nanargmin(view);
    }
    return index;
  });
}

long long nanargmax_py(const py::array& arr) { return nan_arg_extreme_py<true>(arr); }
long long nanargmin_py(const py::array& arr) { return nan_arg_extreme_py<false>(arr); }

}  // namespace

PYBIND11_MODULE(_pavrend, m) {
  m.doc() = docs::kModule;
  m.def("unwrap_i64", &unwrap_i64_py, docs::kUnwrapI64, py::arg("opt"), py::arg("default"));
  m.def("get_masked_float2d", &get_masked_float2d_py, docs::kGetMaskedFloat2d, py::arg("arr"),
        py::arg("mask"));
  m.def("set_masked_float2d_scalar", &set_masked_float2d_scalar_py, docs::kSetMaskedFloat2dScalar,
        py::arg("arr"), py::arg("mask"), py::arg("val"));
  m.def("set_masked_float2d_array", &set_masked_float2d_array_py, docs::kSetMaskedFloat2dArray,
        py::arg("arr"), py::arg("mask"), py::arg("val"));
  m.def("nanargmax", &nanargmax_py, docs::kNanargmax, py::arg("arr"));
  m.def("nanargmin", &nanargmin_py, docs::kNanargmin, py::arg("arr"));
}
