// _zentor: splitting a pulse stream into radials by the antenna angle.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "docstrings/zentor.hpp"
#include "pybind/checked_views.hpp"
#include "pybind/gil.hpp"
#include "utils/pulse_boundaries.hpp"

namespace py = pybind11;
namespace docs = qelv::docstrings::zentor;
using namespace qelv;

namespace {

utils::ConstVectorView<float> angle_view(const py::array& angle) {
  return pybind::const_view<utils::ColumnArray<float>>(angle, "angle", " must have dtype float32");
}

py::tuple find_pulse_boundaries_py(const py::array& angle, float pixelWidthDeg,
                                   float beamOverlapDeg) {
  const auto view = angle_view(angle);
  auto result = pybind::without_gil(
      [&] { return utils::find_pulse_boundaries(view, pixelWidthDeg, beamOverlapDeg); });
  return py::make_tuple(std::move(result.boundaries), std::move(result.centers));
}

long long trim_surveillance_py(const py::array& angle) {
  const auto view = angle_view(angle);
  return pybind::without_gil([&] { return utils::trim_surveillance(view); });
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
