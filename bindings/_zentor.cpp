// _zentor: splitting a pulse stream into radials by the antenna angle.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "docstrings/zentor.hpp"
#include "pybind/arrays.hpp"
#include "utils/pulse_boundaries.hpp"

namespace py = pybind11;
namespace docs = qelv::docstrings::zentor;
using namespace qelv;

namespace {

auto require_angle(const py::array& angle) {
  return pybind::require_array<float, 1>(angle, "angle", " must have dtype float32");
}

py::tuple find_pulse_boundaries_py(const py::array& angle, float pixelWidthDeg,
                                   float beamOverlapDeg) {
  const auto a = require_angle(angle);
  const auto view = pybind::map_const_vector_as<utils::ColumnArray<float>>(a);
  utils::PulseBoundaries result;
  {
    py::gil_scoped_release release;
    result = utils::find_pulse_boundaries(view, pixelWidthDeg, beamOverlapDeg);
  }
  return py::make_tuple(std::move(result.boundaries), std::move(result.centers));
}

long long trim_surveillance_py(const py::array& angle) {
  const auto a = require_angle(angle);
  const auto view = pybind::map_const_vector_as<utils::ColumnArray<float>>(a);
  long long count = 0;
  {
    py::gil_scoped_release release;
    count = utils::trim_surveillance(view);
  }
  return count;
}

}  // namespace

PYBIND11_MODULE(_zentor, m) {
  m.doc() = docs::kModule;
  m.def("inDegreeRange", &utils::in_degree_range, docs::kInDegreeRange, py::arg("val"),
        py::arg("low"), py::arg("high"));
  m.def("findPulseBoundaries", &find_pulse_boundaries_py, docs::kFindPulseBoundaries,
        py::arg("angle"), py::arg("pixelWidthDeg"), py::arg("beamOverlapDeg"));
  m.def("trimSurveillance", &trim_surveillance_py, docs::kTrimSurveillance, py::arg("angle"));
}
