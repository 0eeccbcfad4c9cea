#pragma once
// Velocity geometry of a Doppler spectrum: bin widths, sample counts and the velocity axis.
// Unit-agnostic: results come in whatever consistent units the arguments use.

#include "utils/views.hpp"

namespace qelv::utils {

// Velocity width of one spectral bin: wavelength / num_samples * prf * 0.5.
double velocity_resolution(double num_samples, double wavelength, double prf);

// Number of samples (not rounded) that gives `resolution`.
double velocity_resolution_to_pulses(double resolution, double wavelength, double prf);

// Number of bins (at least 1) covering `span`, rounded to nearest with ties to even.
// A quotient that is NaN gives 1, one beyond the range of long long its maximum.
long long velocity_span_to_bins(double span, long long num_samples, double wavelength,
                                double prf);

// `num_samples` evenly spaced velocities from +(2*folds_above+1)*va down to
// -(2*folds_below+1)*va (ascending when `flip`), both ends included exactly.
// Throws std::invalid_argument for a negative `num_samples`.
template <class T>
ColumnArray<T> velocity_axis(long long num_samples, T va, bool flip, long long folds_below,
                             long long folds_above);

}  // namespace qelv::utils
