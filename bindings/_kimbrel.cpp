// _kimbrel: lag-k correlation of two I/Q rays, one value per range gate.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include "docstrings/kimbrel.hpp"
#include "proc/algs/acf/compute_ray.hpp"
#include "pybind/arrays.hpp"

namespace py = pybind11;
namespace docs = qelv::docstrings::kimbrel;
using namespace qelv;

namespace {

using IqArray = utils::RowMajorArray<std::complex<float>>;

utils::ColumnArray<std::complex<double>> compute_ray_m_py(const py::array& X1,
                                                          const py::array& X2, int lag) {
  const auto x1 = pybind::require_c_array<std::complex<float>, 2>(X1, "X1",
                                                                  " must have dtype complex64");
  const auto x2 = pybind::require_c_array<std::complex<float>, 2>(X2, "X2",
                                                                  " must have dtype complex64");
  const auto v1 = pybind::map_const_matrix_as<IqArray>(x1);
  const auto v2 = pybind::map_const_matrix_as<IqArray>(x2);
  proc::algs::acf::Correlation result;
  {
    py::gil_scoped_release release;
    result = proc::algs::acf::compute_ray_m(v1, v2, lag);
  }
  return result;
}

}  // namespace

PYBIND11_MODULE(_kimbrel, m) {
  m.doc() = docs::kModule;
  m.def("computeRay_M", &compute_ray_m_py, docs::kComputeRayM, py::arg("X1"), py::arg("X2"),
        py::arg("lag") = 0);
}
