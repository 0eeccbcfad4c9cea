// _pavrend: masked gathers and scatters on 2-D float arrays, NaN-aware arg extrema.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include <optional>

#include "docstrings/pavrend.hpp"
#include "pybind/checked_views.hpp"
#include "pybind/dispatch.hpp"
#include "pybind/gil.hpp"
#include "utils/masked.hpp"

namespace py = pybind11;
namespace docs = qelv::docstrings::pavrend;
using namespace qelv;

namespace {

template <class T>
using Array2d = utils::RowMajorArray<T>;
template <class T>
using Array1d = utils::ColumnArray<T>;

using pybind::kUnsupportedDtype;

utils::ConstMatrixView<bool> mask_view_of(const py::array& mask) {
  return pybind::const_view<Array2d<bool>>(mask, "mask", kUnsupportedDtype);
}

long long unwrap_i64_py(const py::object& opt, long long default_value) {
  // pybind11's integer conversion: integer-like objects pass, floats and ints out of range
  // raise its cast error.
  return utils::unwrap_i64(
      opt.is_none() ? std::nullopt : std::optional<long long>(py::cast<long long>(opt)),
      default_value);
}

py::object get_masked_float2d_py(const py::array& arr, const py::array& mask) {
  const auto mask_view = mask_view_of(mask);
  return pybind::dispatch_float(arr, "arr", [&](auto tag) {
    using T = typename decltype(tag)::type;
    const auto arr_view = pybind::const_view<Array2d<T>>(arr, "arr", kUnsupportedDtype);
    return py::cast(
        pybind::without_gil([&] { return utils::get_masked_float2d(arr_view, mask_view); }));
  });
}

void set_masked_float2d_scalar_py(const py::array& arr, const py::array& mask,
                                  const py::object& val) {
  pybind::require_writable(arr, "arr");
  const auto mask_view = mask_view_of(mask);
  pybind::dispatch_float(arr, "arr", [&](auto tag) {
    using T = typename decltype(tag)::type;
    const auto arr_view = pybind::mutable_view<Array2d<T>>(arr, "arr", kUnsupportedDtype);
    const T value = py::cast<T>(val);
    pybind::without_gil([&] { utils::set_masked_float2d_scalar(arr_view, mask_view, value); });
  });
}

void set_masked_float2d_array_py(const py::array& arr, const py::array& mask,
                                 const py::array& val) {
  pybind::require_writable(arr, "arr");
  const auto mask_view = mask_view_of(mask);
  pybind::dispatch_float(arr, "arr", [&](auto tag) {
    using T = typename decltype(tag)::type;
    const auto arr_view = pybind::mutable_view<Array2d<T>>(arr, "arr", kUnsupportedDtype);
    const auto val_view = pybind::const_view<Array1d<T>>(val, "val", kUnsupportedDtype);
    pybind::without_gil([&] { utils::set_masked_float2d_array(arr_view, mask_view, val_view); });
  });
}

template <bool kLargest>
long long nan_arg_extreme_py(const py::array& arr) {
  return pybind::dispatch_float(arr, "arr", [&](auto tag) {
    using T = typename decltype(tag)::type;
    const auto view = pybind::const_view<Array1d<T>>(arr, "arr", kUnsupportedDtype);
    return pybind::without_gil(
        [&] { return kLargest ? utils::nanargmax(view) : utils::nanargmin(view); });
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
