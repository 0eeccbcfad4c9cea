#pragma once
// The measured pulse series of a gate continued at both ends with its own tail and head,
// matched in phase and amplitude at the junctions: the pool the replica windows come from.

#include <complex>

#include "utils/views.hpp"

namespace qelv::proc::algs::bootstrap_dpsd {

using utils::Index;
using Sample = std::complex<float>;
using SampleView = utils::ConstVectorView<Sample>;

// Layout of the extended series of M pulses with shift half-width K_s = round(M * r).
struct SeriesShape {
  Index pulses = 0;  // M
  Index shift = 0;   // K_s
  Index length = 0;  // L
  // Number of admissible window offsets, 0 ... L - M.
  Index offsets() const { return length - pulses + 1; }
};

// Throws std::invalid_argument "round(M * r) must be between zero and M" (also for a NaN r).
// M must be at least 1.
SeriesShape series_shape(Index M, double r);

// Factors applied to the samples placed before the start (alpha) and after the end (beta).
struct Junction {
  std::complex<double> alpha{1.0, 0.0};
  std::complex<double> beta{1.0, 0.0};
};

// The same factors serve both channels; (1, 1) when an end sample is (nearly) zero.
Junction junction_factors(const SampleView& h, const SampleView& v);

// Writes the extended series of x, each sample rounded to single precision, to
// rounded[0 .. L) and its double-precision power |sample|^2 to power[0 .. L).
void extend_series(const SampleView& x, const Junction& junction, const SeriesShape& shape,
                   Sample* rounded, double* power);

// Sum of |x[m]|^2 over the measured samples: each term in single precision, the sum in double.
double series_energy(const SampleView& x);

}  // namespace qelv::proc::algs::bootstrap_dpsd
