#pragma once
// Pulse windows of the swath subsetting: a radial's pulse count and centre pulse, and a
// window of a given width around a centre pulse.

#include <optional>

#include "utils/views.hpp"

namespace qelv::proc::algs::res {

struct Radial {
  long long count;   // last - first + 1 pulses; negative when last < first - 1
  long long centre;  // first + floor(count / 2): the later middle pulse of an even count
};

// Radial r of a pulse-boundary table whose columns 0 and 1 are its first and last pulse,
// inclusive. Empty when the count or the centre does not fit in 64 bits.
std::optional<Radial> radial_of(const utils::ConstMatrixView<long long>& pulseBoundaries,
                                utils::Index r);

// Pulses start ... end, inclusive, of a window of `width` (>= 0) pulses around `centre`
// (0 <= centre < pulses): unclipped it spans centre - floor(width/2) ... centre -
// floor(width/2) + width - 1, so an even width has its extra pulse before the centre.
// Clipping to [0, pulses) shortens the window and never shifts it.
struct PulseWindow {
  long long start;
  long long end;
};

PulseWindow pulse_window(long long centre, long long width, long long pulses);

}  // namespace qelv::proc::algs::res
