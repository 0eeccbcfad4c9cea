#pragma once
// Splitting a stream of pulses into radials by the antenna angle of every pulse.

#include "utils/views.hpp"

namespace qelv::utils {

struct PulseBoundaries {
  // One row per radial, in the order the radials' centres first occur along the pulses:
  // the first and the last pulse (inclusive) inside its sector; [0, 0] when none is.
  RowMajorArray<long long> boundaries;
  // The radial centres in degrees, reduced to [0, 360).
  ColumnArray<float> centers;
};

// True when val lies strictly inside (low, high); when low >= high (or a bound is NaN) the
// sector wraps through 0 degrees and val is inside when above low or below high.
bool in_degree_range(double val, double low, double high);

// The number of leading pulses that make up the first full revolution in the scan's
// direction of rotation (n when the scan never completes one).
// Throws std::invalid_argument for a non-finite angle when there are two pulses or more.
long long trim_surveillance(const ConstVectorView<float>& angle);

// Snaps every pulse to a grid of radial centres spaced half a sector apart, where a sector
// is pixelWidthDeg + 2 * beamOverlapDeg wide, and records for each radial its first
// contiguous run of pulses inside the sector, met in the scan's direction of rotation.
// O(n log n) whatever the angles (NaN, huge or scattered ones included).
// Throws std::invalid_argument when there is no pulse.
PulseBoundaries find_pulse_boundaries(const ConstVectorView<float>& angle, float pixelWidthDeg,
                                      float beamOverlapDeg);

}  // namespace qelv::utils
