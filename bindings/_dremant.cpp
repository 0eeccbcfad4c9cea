// _dremant: fuzzy-logic spectral clutter filter and spectral mean velocity of a ray.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>

#include "docstrings/dremant.hpp"
#include "proc/algs/fuzzy_dca/aggregation.hpp"
#include "proc/algs/fuzzy_dca/membership.hpp"
#include "proc/algs/fuzzy_dca/membership_line.hpp"
#include "proc/algs/fuzzy_dca/moment_ray.hpp"
#include "proc/algs/fuzzy_dca/ray_filter.hpp"
#include "proc/algs/fuzzy_dca/variance.hpp"
#include "pybind/arrays.hpp"
#include "pybind/dispatch.hpp"

namespace py = pybind11;
namespace docs = qelv::docstrings::dremant;
using namespace qelv;
namespace dca = qelv::proc::algs::fuzzy_dca;

namespace {

// A companion array of the deciding array's element type, viewed in place.
template <class T>
utils::ConstMatrixView<T> matrix_of(const py::array& array, const char* name,
                                    py::array_t<T>& keep) {
  keep = pybind::require_array<T, 2>(array, name, pybind::kUnsupportedDtype);
  return pybind::map_const_matrix_as<utils::RowMajorArray<T>>(keep);
}

py::object calc_variance_py(const py::array& field, long long pts) {
  return pybind::dispatch_float(field, "field", [&](auto tag) -> py::object {
    using T = typename decltype(tag)::type;
    py::array_t<T> f;
    const auto view = matrix_of<T>(field, "field", f);
    utils::RowMajorArray<T> result;
    {
      py::gil_scoped_release release;
      result = dca::calc_variance(view, pts);
    }
    return py::cast(std::move(result));
  });
}

py::object membership_fn_line_py(const py::array& x, const py::object& x1, const py::object& x2,
                                 long long sign) {
  return pybind::dispatch_float(x, "x", [&](auto tag) -> py::object {
    using T = typename decltype(tag)::type;
    const T a = x1.cast<T>(), b = x2.cast<T>();
    if (x.ndim() == 2) {
      py::array_t<T> keep;
      const auto view = matrix_of<T>(x, "x", keep);
      utils::RowMajorArray<T> result;
      {
        py::gil_scoped_release release;
        result = dca::membership_fn_line(view, a, b, sign);
      }
      return py::cast(std::move(result));
    }
    if (x.ndim() == 1) {
      const auto keep = pybind::require_array<T, 1>(x, "x", pybind::kUnsupportedDtype);
      const auto view = pybind::map_const_vector_as<utils::ColumnArray<T>>(keep);
      utils::ColumnArray<T> result;
      {
        py::gil_scoped_release release;
        result = dca::membership_fn_line(view, a, b, sign);
      }
      return py::cast(std::move(result));
    }
    throw py::value_error("x must have 1 or 2 dimensions");
  });
}

py::object membership_py(const py::array& x, long long scattererClass, long long field) {
  return pybind::dispatch_float(x, "x", [&](auto tag) -> py::object {
    using T = typename decltype(tag)::type;
    py::array_t<T> keep;
    const auto view = matrix_of<T>(x, "x", keep);
    utils::RowMajorArray<T> result;
    {
      py::gil_scoped_release release;
      result = dca::membership(view, scattererClass, field);
    }
    return py::cast(std::move(result));
  });
}

py::tuple calc_aggregation_py(const py::array& sZDR, const py::array& sRHOHV,
                              const py::array& sZDRv, const py::array& sRHOHVv,
                              const py::array& PSDH, const py::object& filterStrength) {
  return pybind::dispatch_float(sZDR, "sZDR", [&](auto tag) -> py::tuple {
    using T = typename decltype(tag)::type;
    py::array_t<T> k0, k1, k2, k3, k4;
    const auto zdr = matrix_of<T>(sZDR, "sZDR", k0);
    const auto rhohv = matrix_of<T>(sRHOHV, "sRHOHV", k1);
    const auto zdr_texture = matrix_of<T>(sZDRv, "sZDRv", k2);
    const auto rhohv_texture = matrix_of<T>(sRHOHVv, "sRHOHVv", k3);
    const auto psd = matrix_of<T>(PSDH, "PSDH", k4);
    const T strength = filterStrength.cast<T>();
    dca::AggregationResult<T> r;
    {
      py::gil_scoped_release release;
      r = dca::calc_aggregation(zdr, rhohv, zdr_texture, rhohv_texture, psd, strength);
    }
    return py::make_tuple(std::move(r.weather_score), std::move(r.weather_ratio),
                          std::move(r.filtered_psd_db));
  });
}

py::tuple process_ray_s_py(const py::array& PSDH, const py::array& sZDR, const py::array& sRHOHV,
                           long long pts, const py::object& filterStrength) {
  return pybind::dispatch_float(PSDH, "PSDH", [&](auto tag) -> py::tuple {
    using T = typename decltype(tag)::type;
    py::array_t<T> k0, k1, k2;
    const auto psd = matrix_of<T>(PSDH, "PSDH", k0);
    const auto zdr = matrix_of<T>(sZDR, "sZDR", k1);
    const auto rhohv = matrix_of<T>(sRHOHV, "sRHOHV", k2);
    const T strength = filterStrength.cast<T>();
    dca::SpectralRayResult<T> r;
    {
      py::gil_scoped_release release;
      r = dca::process_ray_s(psd, zdr, rhohv, pts, strength);
    }
    return py::make_tuple(std::move(r.zdr_texture), std::move(r.rhohv_texture),
                          std::move(r.weather_score), std::move(r.weather_ratio),
                          std::move(r.filtered_psd_db));
  });
}

py::object db_to_linear_2d_py(const py::array& arr) {
  return pybind::dispatch_float(arr, "arr", [&](auto tag) -> py::object {
    using T = typename decltype(tag)::type;
    py::array_t<T> keep;
    const auto view = matrix_of<T>(arr, "arr", keep);
    utils::RowMajorArray<double> result;
    {
      py::gil_scoped_release release;
      result = dca::db_to_linear_2d(view);
    }
    return py::cast(std::move(result));
  });
}

py::tuple process_ray_m_py(const py::array& PSDHFdb, const py::array& PSDHdb,
                           const py::array& vACF, const py::object& va, bool flipVel) {
  return pybind::dispatch_float(PSDHFdb, "PSDHFdb", [&](auto tag) -> py::tuple {
    using T = typename decltype(tag)::type;
    py::array_t<T> k0, k1;
    const auto filtered = matrix_of<T>(PSDHFdb, "PSDHFdb", k0);
    const auto unfiltered = matrix_of<T>(PSDHdb, "PSDHdb", k1);
    const auto k2 = pybind::require_array<T, 1>(vACF, "vACF", pybind::kUnsupportedDtype);
    const auto velocity_acf = pybind::map_const_vector_as<utils::ColumnArray<T>>(k2);
    const T nyquist = va.cast<T>();
    dca::MomentRayResult<T> r;
    {
      py::gil_scoped_release release;
      r = dca::process_ray_m(filtered, unfiltered, velocity_acf, nyquist, flipVel);
    }
    return py::make_tuple(std::move(r.velocity), std::move(r.velocity_offset));
  });
}

}  // namespace

PYBIND11_MODULE(_dremant, m) {
  m.doc() = docs::kModule;
  m.def("calcVariance", &calc_variance_py, docs::kCalcVariance, py::arg("field"),
        py::arg("pts") = 9);
  m.def("_membershipFnLine", &membership_fn_line_py, docs::kMembershipFnLine, py::arg("x"),
        py::arg("x1"), py::arg("x2"), py::arg("sign"));
  m.def("_membership", &membership_py, docs::kMembership, py::arg("x"), py::arg("scattererClass"),
        py::arg("field"));
  m.def("calcAggregation", &calc_aggregation_py, docs::kCalcAggregation, py::arg("sZDR"),
        py::arg("sRHOHV"), py::arg("sZDRv"), py::arg("sRHOHVv"), py::arg("PSDH"),
        py::arg("filterStrength") = 8.0);
  m.def("processRay_S", &process_ray_s_py, docs::kProcessRayS, py::arg("PSDH"), py::arg("sZDR"),
        py::arg("sRHOHV"), py::arg("pts") = 9, py::arg("filterStrength") = 8.0);
  m.def("db_to_linear_2d", &db_to_linear_2d_py, docs::kDbToLinear2d, py::arg("arr"));
  m.def("processRay_M", &process_ray_m_py, docs::kProcessRayM, py::arg("PSDHFdb"),
        py::arg("PSDHdb"), py::arg("vACF"), py::arg("va"), py::arg("flipVel"));
}
