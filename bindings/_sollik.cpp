// _sollik: I/Q subsetting for a change of resolution, gathered for averaging by the caller.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "proc/algs/res/azimuth_subset.hpp"
#include "proc/algs/res/range_subset.hpp"
#include "proc/algs/res/subset_iq.hpp"
#include "pybind/arrays.hpp"
#include "pybind/dispatch.hpp"

namespace py = pybind11;
using namespace qelv;
namespace res = qelv::proc::algs::res;

namespace {

constexpr const char* kUnsupported = " has an unsupported dtype";

// The module's own errors become IndexError and ValueError with their message; fn releases
// the lock inside, so it is held again when the Python exception is raised.
template <class Fn>
auto translating_errors(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const res::BoundsError& e) {
    throw py::index_error(e.what());
  } catch (const res::ArgumentError& e) {
    throw py::value_error(e.what());
  }
}

void range_subset_py(const py::array& iq, const py::array& result, long long K, long long Koffset,
                     long long NR, long long startRange, long long fp, long long lp) {
  pybind::require_writable(result, "result");
  pybind::dispatch_complex(iq, "iq", [&](auto tag) {
    using C = typename decltype(tag)::type;
    using T = typename C::value_type;
    const auto in = pybind::require_array<C, 2>(iq, "iq", kUnsupported);
    auto out = pybind::require_array<C, 2>(result, "result", kUnsupported);
    const auto in_view = pybind::map_const_matrix_as<res::IqMatrix<T>>(in);
    const auto out_view = pybind::map_mutable_matrix_as<res::IqMatrix<T>>(out);
    translating_errors([&] {
      py::gil_scoped_release release;
      res::range_subset<T>(in_view, out_view, K, Koffset, NR, startRange, fp, lp);
    });
  });
}

void azimuth_subset_py(const py::array& iq, const py::array& result, long long NR,
                       long long startRange, const py::array& fps, const py::array& lps) {
  pybind::require_writable(result, "result");
  const auto first = pybind::require_array<long long, 1>(fps, "fps", kUnsupported);
  const auto last = pybind::require_array<long long, 1>(lps, "lps", kUnsupported);
  const auto first_view = pybind::map_const_vector_as<res::IndexVector>(first);
  const auto last_view = pybind::map_const_vector_as<res::IndexVector>(last);
  pybind::dispatch_complex(iq, "iq", [&](auto tag) {
    using C = typename decltype(tag)::type;
    using T = typename C::value_type;
    const auto in = pybind::require_array<C, 2>(iq, "iq", kUnsupported);
    auto out = pybind::require_array<C, 2>(result, "result", kUnsupported);
    const auto in_view = pybind::map_const_matrix_as<res::IqMatrix<T>>(in);
    const auto out_view = pybind::map_mutable_matrix_as<res::IqMatrix<T>>(out);
    translating_errors([&] {
      py::gil_scoped_release release;
      res::azimuth_subset<T>(in_view, out_view, NR, startRange, first_view, last_view);
    });
  });
}

py::tuple subset_iq_py(const py::array& iq, long long iaz, long long naz, bool azIncreasing,
                       const py::array& pulseBoundaries, const py::array& iranges,
                       long long swathPulses, long long K, long long KOffset, long long avgStrat,
                       bool shapeOnly) {
  const auto bounds =
      pybind::require_array<long long, 2>(pulseBoundaries, "pulseBoundaries", kUnsupported);
  const auto gates = pybind::require_array<long long, 1>(iranges, "iranges", kUnsupported);
  const auto bounds_view = pybind::map_const_matrix_as<res::BoundaryMatrix>(bounds);
  const auto gates_view = pybind::map_const_vector_as<res::IndexVector>(gates);
  return pybind::dispatch_complex(iq, "iq", [&](auto tag) {
    using C = typename decltype(tag)::type;
    using T = typename C::value_type;
    const auto in = pybind::require_array<C, 2>(iq, "iq", kUnsupported);
    const auto in_view = pybind::map_const_matrix_as<res::IqMatrix<T>>(in);
    auto subset = translating_errors([&] {
      py::gil_scoped_release release;
      return res::subset_iq<T>(in_view, iaz, naz, azIncreasing, bounds_view, gates_view,
                               swathPulses, K, KOffset, avgStrat, shapeOnly);
    });
    return py::make_tuple(std::move(subset.iq_subset), subset.ngates, subset.npulses);
  });
}

}  // namespace

PYBIND11_MODULE(_sollik, m) {
  m.doc() = "Python bindings for the native Eigen IQ subsetting API.";
  m.def("_rangeSubsetIQ", &range_subset_py, py::arg("iq"), py::arg("result"), py::arg("K"),
        py::arg("Koffset"), py::arg("NR"), py::arg("startRange"), py::arg("fp"), py::arg("lp"));
  m.def("_azSubsetIQ", &azimuth_subset_py, py::arg("iq"), py::arg("result"), py::arg("NR"),
        py::arg("startRange"), py::arg("fps"), py::arg("lps"));
  m.def("subsetIQnative", &subset_iq_py, py::arg("iq"), py::arg("iaz"), py::arg("naz"),
        py::arg("azIncreasing"), py::arg("pulseBoundaries"), py::arg("iranges"),
        py::arg("swathPulses") = -1, py::arg("K") = 1, py::arg("KOffset") = 0,
        py::arg("avgStrat") = 1, py::arg("shapeOnly") = false);
}
