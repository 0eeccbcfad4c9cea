#include "proc/algs/bootstrap_dpsd/extended_series.hpp"

#include <cmath>
#include <stdexcept>

#include "proc/algs/bootstrap_dpsd/tiny.hpp"
#include "utils/elementary.hpp"

namespace qelv::proc::algs::bootstrap_dpsd {

namespace {

void put(const std::complex<double>& value, Sample* rounded, double* power, Index i) {
  rounded[i] = Sample(static_cast<float>(value.real()), static_cast<float>(value.imag()));
  power[i] = value.real() * value.real() + value.imag() * value.imag();
}

}  // namespace

SeriesShape series_shape(Index M, double r) {
  const double M_double = static_cast<double>(M);
  const double rounded = std::nearbyint(M_double * r);
  // Compared in double before any conversion, so NaN and huge values never reach an integer.
  if (!(rounded >= 0.0 && rounded <= M_double)) {
    throw std::invalid_argument("round(M * r) must be between zero and M");
  }
  const auto shift = static_cast<Index>(rounded);
  if (shift > M) throw std::invalid_argument("round(M * r) must be between zero and M");
  SeriesShape shape;
  shape.pulses = M;
  shape.shift = shift;
  shape.length = shift == 0 ? 2 * M - 1 : M + 2 * shift - 2;
  return shape;
}

Junction junction_factors(const SampleView& h, const SampleView& v) {
  const Index last = h.size() - 1;
  const Sample h0 = h(0), hL = h(last), v0 = v(0), vL = v(last);
  // The four magnitudes in one vector call.
  const float re[4] = {hL.real(), h0.real(), vL.real(), v0.real()};
  const float im[4] = {hL.imag(), h0.imag(), vL.imag(), v0.imag()};
  float magnitude[4];
  utils::vmath::hypot(re, im, magnitude, 4);
  for (const float m : magnitude) {
    if (static_cast<double>(m) < kTiny) return {};
  }
  const std::complex<double> H0(h0), HL(hL), V0(v0), VL(vL);
  Junction junction;
  junction.alpha = 0.5 * (H0 / HL + V0 / VL);
  junction.beta = 0.5 * (HL / H0 + VL / V0);
  return junction;
}

void extend_series(const SampleView& x, const Junction& junction, const SeriesShape& shape,
                   Sample* rounded, double* power) {
  const Index M = shape.pulses, shift = shape.shift;
  Index i = 0;
  // The lead-in stops before x[M - 1]: alpha * x[M - 1] would repeat x[0].
  for (Index m = shift == 0 ? 0 : M - shift; m < M - 1; ++m) {
    put(std::complex<double>(x(m)) * junction.alpha, rounded, power, i++);
  }
  for (Index m = 0; m < M; ++m) put(std::complex<double>(x(m)), rounded, power, i++);
  for (Index m = 1; m < shift; ++m) {
    put(std::complex<double>(x(m)) * junction.beta, rounded, power, i++);
  }
}

double series_energy(const SampleView& x) {
  double energy = 0.0;
  for (Index m = 0; m < x.size(); ++m) {
    const Sample s = x(m);
    energy += static_cast<double>(std::fma(s.real(), s.real(), s.imag() * s.imag()));
  }
  return energy;
}

}  // namespace qelv::proc::algs::bootstrap_dpsd
