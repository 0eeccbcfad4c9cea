// _sollik: I/Q subsetting for a change of resolution, gathered for averaging by the caller.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "docstrings/sollik.hpp"
#include "proc/algs/res/azimuth_subset.hpp"
#include "proc/algs/res/range_subset.hpp"
#include "proc/algs/res/subset_iq.hpp"
#include "pybind/checked_views.hpp"
#include "pybind/dispatch.hpp"
#include "pybind/gil.hpp"

namespace py = pybind11;
namespace docs = qelv::docstrings::sollik;
using namespace qelv;
namespace res = qelv::proc::algs::res;

namespace {

using pybind::kUnsupportedDtype;
template <class T>
using Array2d = utils::RowMajorArray<T>;
template <class T>
using Array1d = utils::ColumnArray<T>;

// Views iq and the caller's result at iq's complex type, then runs fn(in, out) without the GIL.
template <class Fn>
void subset_into(const py::array& iq, const py::array& result, Fn&& fn) {
  pybind::dispatch_complex(iq, "iq", [&](auto tag) {
    using C = typename decltype(tag)::type;
    const auto in_view = pybind::const_view<Array2d<C>>(iq, "iq", kUnsupportedDtype);
    const auto out_view = pybind::mutable_view<Array2d<C>>(result, "result", kUnsupportedDtype);
    pybind::without_gil([&] { fn(in_view, out_view); });
  });
}

void range_subset_py(const py::array& iq, const py::array& result, long long K, long long Koffset,
                     long long NR, long long startRange, long long fp, long long lp) {
  pybind::require_writable(result, "result");
  subset_into(iq, result, [&](const auto& in, const auto& out) {
    res::range_subset(in, out, K, Koffset, NR, startRange, fp, lp);
  });
}

void azimuth_subset_py(const py::array& iq, const py::array& result, long long NR,
                       long long startRange, const py::array& fps, const py::array& lps) {
  pybind::require_writable(result, "result");
  const auto first_view = pybind::const_view<Array1d<long long>>(fps, "fps", kUnsupportedDtype);
  const auto last_view = pybind::const_view<Array1d<long long>>(lps, "lps", kUnsupportedDtype);
  subset_into(iq, result, [&](const auto& in, const auto& out) {
    res::azimuth_subset(in, out, NR, startRange, first_view, last_view);
  });
}

py::tuple subset_iq_py(const py::array& iq, long long iaz, long long naz, bool azIncreasing,
                       const py::array& pulseBoundaries, const py::array& iranges,
                       long long swathPulses, long long K, long long KOffset, long long avgStrat,
                       bool shapeOnly) {
  const auto bounds_view =
      pybind::const_view<Array2d<long long>>(pulseBoundaries, "pulseBoundaries", kUnsupportedDtype);
  const auto gates_view =
      pybind::const_view<Array1d<long long>>(iranges, "iranges", kUnsupportedDtype);
  return pybind::dispatch_complex(iq, "iq", [&](auto tag) {
    using C = typename decltype(tag)::type;
    const auto in_view = pybind::const_view<Array2d<C>>(iq, "iq", kUnsupportedDtype);
    auto subset = pybind::without_gil([&] {
      return res::subset_iq<C>(in_view, iaz, naz, azIncreasing, bounds_view, gates_view,
                               swathPulses, K, KOffset, avgStrat, shapeOnly);
    });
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
