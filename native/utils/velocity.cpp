/*
 * Relates bin width, sample count and velocity span by closed formulas, and lays out the matching
 * velocity axis. The functions share no state. Only the bin count is clamped; the two resolution
 * conversions return whatever their divisions give, infinities and NaN included. The axis template
 * is instantiated for float and double.
 */
#include "utils/velocity.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace qelv::utils {

double velocity_resolution(double num_samples, double wavelength, double prf) {
  return wavelength / num_samples * prf * 0.5;
}

double velocity_resolution_to_pulses(double resolution, double wavelength, double prf) {
  return wavelength / ((resolution + resolution) / prf);
}

long long velocity_span_to_bins(double span, long long num_samples, double wavelength,
                                double prf) {
  const double n = static_cast<double>(num_samples);
  const double width = (wavelength * prf) / (n + n);
  const double bins = std::rint(span / width);
  // Converted only once it is known to fit: NaN and out-of-range conversions are undefined.
  if (!(bins > 1.0)) return 1;
  // The largest long long, 2^63 - 1, has no exact double, so the test is against 2^63, the first
  // value that would not fit.
  if (bins >= 0x1p63) return std::numeric_limits<long long>::max();
  return static_cast<long long>(bins);
}

template <class T>
ColumnArray<T> velocity_axis(long long num_samples, T va, bool flip, long long folds_below,
                             long long folds_above) {
  if (num_samples < 0) {
    throw std::invalid_argument("Number of samples, " + std::to_string(num_samples) +
                                ", must be non-negative.");
  }
  ColumnArray<T> axis(num_samples);
  if (num_samples == 0) return axis;
  // With va = 10 and folds_above = 1 this gives 2 * 1 * 10 + 10 = 30.
  const T upper = std::fma(T(2) * static_cast<T>(folds_above), va, va);
  const T lower = std::fma(-(T(2) * static_cast<T>(folds_below)), va, -va);
  const T start = flip ? lower : upper;
  const T end = flip ? upper : lower;
  // A single sample has no spacing: the step below would divide by zero.
  if (num_samples == 1) {
    axis(0) = start;
    return axis;
  }
  const double first = static_cast<double>(start);
  const double step = (static_cast<double>(end) - first) / static_cast<double>(num_samples - 1);
  for (Index i = 0; i < num_samples; ++i) {
    const double offset = step * static_cast<double>(i);
    axis(i) = static_cast<T>(first + offset);
  }
  // Rounding in the step can miss the end slightly, so it is stored exactly.
  axis(num_samples - 1) = end;
  return axis;
}

#define QELV_INSTANTIATE(T) \
  template ColumnArray<T> velocity_axis<T>(long long, T, bool, long long, long long);
QELV_INSTANTIATE(float)
QELV_INSTANTIATE(double)
#undef QELV_INSTANTIATE

}  // namespace qelv::utils
