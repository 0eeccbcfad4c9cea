/*
 * Settles how many replicas a gate gets and, in bootstrap mode, where they start. replica_count
 * picks the mode and the count, read_seeds supplies a seed per gate, and draw_offsets expands one
 * seed into that gate's offsets.
 */
#include "proc/algs/bootstrap_dpsd/replica_offsets.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

namespace qelv::proc::algs::bootstrap_dpsd {

ReplicaCount replica_count(double B, const SeriesShape& shape) {
  if (B == 0.0 || B == std::numeric_limits<double>::infinity()) {
    return {true, static_cast<std::uint64_t>(shape.offsets())};
  }
  // Written so that NaN fails; 2^63 is the largest count accepted (it still fits uint64).
  if (!(B >= 1.0 && B <= 0x1p63 && B == std::floor(B))) {
    throw std::invalid_argument(
        "nBootstraps must be a positive integer, zero, or positive infinity");
  }
  return {false, static_cast<std::uint64_t>(B)};
}

std::vector<std::uint32_t> read_seeds(Index count) {
  std::vector<std::uint32_t> seeds(static_cast<std::size_t>(count));
  std::random_device device("/dev/urandom");
  for (auto& seed : seeds) seed = static_cast<std::uint32_t>(device());
  return seeds;
}

void draw_offsets(std::uint32_t seed, Index max_offset, Index* offsets, Index count) {
  // The engine is local, so a gate's offsets depend only on its seed, range and count, not on
  // thread or gate order.
  std::mt19937_64 engine(seed);
  std::uniform_int_distribution<Index> offset(0, max_offset);
  for (Index j = 0; j < count; ++j) offsets[j] = offset(engine);
}

}  // namespace qelv::proc::algs::bootstrap_dpsd
