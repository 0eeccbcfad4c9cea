#include "proc/algs/res/pulse_window.hpp"

#include <algorithm>

#include "utils/floor_div.hpp"

namespace qelv::proc::algs::res {

std::optional<Radial> radial_of(const utils::ConstMatrixView<long long>& pulseBoundaries,
                                utils::Index r) {
  const long long first = pulseBoundaries(r, 0), last = pulseBoundaries(r, 1);
  long long span = 0, count = 0, centre = 0;
  if (__builtin_sub_overflow(last, first, &span) || __builtin_add_overflow(span, 1, &count) ||
      __builtin_add_overflow(first, utils::floor_div(count, 2), &centre)) {
    return std::nullopt;
  }
  return Radial{count, centre};
}

PulseWindow pulse_window(long long centre, long long width, long long pulses) {
  // centre >= 0 and floor(width / 2) >= 0, so the unclipped start fits; only its end can
  // exceed 64 bits, and then it lies beyond the last pulse anyway.
  const long long first = centre - utils::floor_div(width, 2);
  long long last = 0;
  if (__builtin_add_overflow(first, width - 1, &last)) last = pulses - 1;
  return {std::max(0LL, first), std::min(last, pulses - 1)};
}

}  // namespace qelv::proc::algs::res
