// _standard: per-radial H autocorrelations, V power and H.V* cross-correlation of a scan.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "docstrings/standard.hpp"
#include "proc/moments/standard/process_rays.hpp"
#include "pybind/arrays.hpp"

namespace py = pybind11;
namespace docs = qelv::docstrings::standard;
using namespace qelv;

namespace {

using Complex = std::complex<double>;

py::array_t<int> lags_or_default(const py::object& lags) {
  if (lags.is_none()) {
    py::array_t<int> defaults(2);
    defaults.mutable_at(0) = 0;
    defaults.mutable_at(1) = 1;
    return defaults;
  }
  const py::array array = py::isinstance<py::array>(lags)
                              ? py::reinterpret_borrow<py::array>(lags)
                              : py::array(py::module_::import("numpy").attr("array")(lags));
  return pybind::require_c_array<int, 1>(array, "lags", " must have dtype int32");
}

py::tuple process_rays_py(const py::array& iqh, const py::array& iqv,
                          const py::array& pulseBoundaries, const py::object& lags) {
  const auto h = pybind::require_c_array<std::complex<float>, 2>(iqh, "iqh",
                                                                 " must have dtype complex64");
  const auto v = pybind::require_c_array<std::complex<float>, 2>(iqv, "iqv",
                                                                 " must have dtype complex64");
  const auto bounds =
      pybind::require_c_array<long long, 2>(pulseBoundaries, "pulseBoundaries",
                                            " must have dtype int64");
  const auto lag_array = lags_or_default(lags);

  const py::ssize_t K = lag_array.shape(0), R = bounds.shape(0), M = h.shape(0);
  py::array_t<Complex> RH({K, R, M});
  py::array_t<Complex> RV({R, M});
  py::array_t<Complex> RX({R, M});

  std::vector<utils::MatrixView<Complex>> rh_views;
  rh_views.reserve(static_cast<size_t>(K));
  for (py::ssize_t k = 0; k < K; ++k) {
    rh_views.emplace_back(RH.mutable_data() + k * R * M, R, M, utils::MatrixStride(M, 1));
  }
  const auto h_view = pybind::map_const_matrix_as<utils::RowMajorArray<std::complex<float>>>(h);
  const auto v_view = pybind::map_const_matrix_as<utils::RowMajorArray<std::complex<float>>>(v);
  const auto bounds_view = pybind::map_const_matrix_as<utils::RowMajorArray<long long>>(bounds);
  const auto lag_view = pybind::map_const_vector_as<utils::ColumnArray<int>>(lag_array);
  const auto rv_view = pybind::map_mutable_matrix_as<utils::RowMajorArray<Complex>>(RV);
  const auto rx_view = pybind::map_mutable_matrix_as<utils::RowMajorArray<Complex>>(RX);
  {
    py::gil_scoped_release release;
    proc::moments::standard::process_rays(h_view, v_view, bounds_view, lag_view, rh_views,
                                          rv_view, rx_view);
  }
  return py::make_tuple(RH, RV, RX);
}

}  // namespace

PYBIND11_MODULE(_standard, m) {
  m.doc() = docs::kModule;
  m.def("_processRays", &process_rays_py, docs::kProcessRays, py::arg("iqh"), py::arg("iqv"),
        py::arg("pulseBoundaries"), py::arg("lags") = py::none());
}
