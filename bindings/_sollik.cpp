// _sollik: I/Q subsetting for a change of resolution, gathered for averaging by the caller.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "docstrings/sollik.hpp"
#include "proc/algs/res/azimuth_subset.hpp"
#include "proc/algs/res/range_subset.hpp"
#include "proc/algs/res/subset_iq.hpp"
#include "pybind/arrays.hpp"
#include "pybind/dispatch.hpp"

namespace py = pybind11;
namespace docs = qelv::docstrings::sollik;
using namespace qelv;
namespace res = qelv::proc::algs::res;

namespace {

void range_subset_py(const py::array& iq, const py::array& result, long long K, long long Koffset,
                     long long NR, long long startRange, long long fp, long long lp) {
  pybind::require_writable(result, "result");
  pybind::dispatch_complex(iq, "iq", [&](auto tag) {
    using C = typename decltype(tag)::type;
    const auto in = pybind::require_array<C, 2>(iq, "iq", pybind::kUnsupportedDtype);
    auto out = pybind::require_array<C, 2>(result, "result", pybind::kUnsupportedDtype);
    const auto in_view = pybind::map_const_matrix_as<utils::RowMajorArray<C>>(in);
    const auto out_view = pybind::map_mutable_matrix_as<utils::RowMajorArray<C>>(out);
    {
      py::gil_scoped_release release;
      res::range_subset<C>(in_view, out_view, K, Koffset, NR, startRange, fp, lp);
    }
  });
}

void azimuth_subset_py(const py::array& iq, const py::array& result, long long NR,
                       long long startRange, const py::array& fps, const py::array& lps) {
  pybind::require_writable(result, "result");
  const auto first = pybind::require_array<long long, 1>(fps, "fps", pybind::kUnsupportedDtype);
  const auto last = pybind::require_array<long long, 1>(lps, "lps", pybind::kUnsupportedDtype);
  const auto first_view = pybind::map_const_vector_as<utils::ColumnArray<long long>>(first);
  const auto last_view = pybind::map_const_vector_as<utils::ColumnArray<long long>>(last);
  pybind::dispatch_complex(iq, "iq", [&](auto tag) {
    using C = typename decltype(tag)::type;
    const auto in = pybind::require_array<C, 2>(iq, "iq", pybind::kUnsupportedDtype);
    auto out = pybind::require_array<C, 2>(result, "result", pybind::kUnsupportedDtype);
    const auto in_view = pybind::map_const_matrix_as<utils::RowMajorArray<C>>(in);
    const auto out_view = pybind::map_mutable_matrix_as<utils::RowMajorArray<C>>(out);
    {
      py::gil_scoped_release release;
      res::azimuth_subset<C>(in_view, out_view, NR, startRange, first_view, last_view);
    }
  });
}

py::tuple subset_iq_py(const py::array& iq, long long iaz, long long naz, bool azIncreasing,
                       const py::array& pulseBoundaries, const py::array& iranges,
                       long long swathPulses, long long K, long long KOffset, long long avgStrat,
                       bool shapeOnly) {
  const auto bounds = pybind::require_array<long long, 2>(pulseBoundaries, "pulseBoundaries",
                                                          pybind::kUnsupportedDtype);
  const auto gates =
      pybind::require_array<long long, 1>(iranges, "iranges", pybind::kUnsupportedDtype);
  const auto bounds_view = pybind::map_const_matrix_as<utils::RowMajorArray<long long>>(bounds);
  const auto gates_view = pybind::map_const_vector_as<utils::ColumnArray<long long>>(gates);
  return pybind::dispatch_complex(iq, "iq", [&](auto tag) {
    using C = typename decltype(tag)::type;
    const auto in = pybind::require_array<C, 2>(iq, "iq", pybind::kUnsupportedDtype);
    const auto in_view = pybind::map_const_matrix_as<utils::RowMajorArray<C>>(in);
    res::SubsetResult<C> subset{};
    {
      py::gil_scoped_release release;
      subset = res::subset_iq<C>(in_view, iaz, naz, azIncreasing, bounds_view, gates_view,
                                 swathPulses, K, KOffset, avgStrat, shapeOnly);
    }
    return py::make_tuple(std::move(subset.iq_subset), subset.ngates, subset.npulses);
  });
}

}  // namespace

PYBIND11_MODULE(_sollik, m) {
  m.doc() = docs::kModule;
  m.def("_rangeSubsetIQ", &range_subset_py, docs::kRangeSubsetIQ, py::arg("iq"), py::arg("result"),
        py::arg("K"), py::arg("Koffset"), py::arg("NR"), py::arg("startRange"), py::arg("fp"),
        py::arg("lp"));
  m.def("_azSubsetIQ", &azimuth_subset_py, docs::kAzSubsetIQ, py::arg("iq"), py::arg("result"),
        py::arg("NR"), py::arg("startRange"), py::arg("fps"), py::arg("lps"));
  m.def("subsetIQnative", &subset_iq_py, docs::kSubsetIQnative, py::arg("iq"), py::arg("iaz"),
        py::arg("naz"), py::arg("azIncreasing"), py::arg("pulseBoundaries"), py::arg("iranges"),
        py::arg("swathPulses") = -1, py::arg("K") = 1, py::arg("KOffset") = 0,
        py::arg("avgStrat") = 1, py::arg("shapeOnly") = false);
}
