#pragma once
// Which windows of the extended series become replicas: all of them in order (exhaustive
// mode) or B drawn at random with replacement (bootstrap mode).

#include <cstdint>
#include <vector>

#include "proc/algs/bootstrap_dpsd/extended_series.hpp"

namespace qelv::proc::algs::bootstrap_dpsd {

struct ReplicaCount {
  bool exhaustive = true;
  std::uint64_t count = 0;  // T; up to 2^63 in bootstrap mode
};

// B = +-0 or +inf: exhaustive, T = L - M + 1; a whole B in 1 ... 2^63: bootstrap, T = B.
// Anything else throws std::invalid_argument.
ReplicaCount replica_count(double B, const SeriesShape& shape);

// One 32-bit seed per gate from the system's non-deterministic source; the device is
// opened once for all of them and closed before returning.
std::vector<std::uint32_t> read_seeds(Index count);

// Offsets 0 ... max_offset drawn uniformly and independently by an MT19937-64 engine
// seeded with `seed`.
void draw_offsets(std::uint32_t seed, Index max_offset, Index* offsets, Index count);

}  // namespace qelv::proc::algs::bootstrap_dpsd
