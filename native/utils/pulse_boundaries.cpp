#include "utils/pulse_boundaries.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace qelv::utils {

namespace {

constexpr float kFullTurn = 360.0f;

// x reduced into [0, 360); fmod keeps the sign of x.
float wrap_degrees(float x) {
  const float r = std::fmod(x, kFullTurn);
  return r < 0.0f ? r + kFullTurn : r;
}

// A radial's sector (lo, hi). The bounds and the angles are single precision, and widening
// them to double is exact, so these comparisons give in_degree_range's answers.
struct Sector {
  float lo, hi;
  bool wraps() const { return !(lo < hi); }
};

template <bool kWraps>
bool inside(float v, Sector s) {
  if constexpr (kWraps) {
    return (v > s.lo) | (v < s.hi);
  } else {
    return (s.lo < v) & (v < s.hi);
  }
}

// Pulses tested together: a branch-free test of a whole block vectorises.
constexpr Index kBlock = 32;

// The smallest and largest non-NaN angle of a block of pulses (+inf and -inf when there is
// none). A sector can hold a pulse of the block only if these pass may_hold, so the search
// for a radial's first pulse skips most blocks after one comparison.
struct BlockRange {
  float min, max;
};

std::vector<BlockRange> block_ranges(const std::vector<float>& a) {
  const auto n = static_cast<Index>(a.size());
  std::vector<BlockRange> blocks(static_cast<size_t>((n + kBlock - 1) / kBlock));
  for (size_t b = 0; b < blocks.size(); ++b) {
    const Index begin = static_cast<Index>(b) * kBlock, end = std::min(begin + kBlock, n);
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    for (Index i = begin; i < end; ++i) {
      const float v = a[static_cast<size_t>(i)];
      lo = v < lo ? v : lo;  // a NaN compares false and is skipped
      hi = v > hi ? v : hi;
    }
    blocks[b] = {lo, hi};
  }
  return blocks;
}

template <bool kWraps>
bool may_hold(BlockRange b, Sector s) {
  if constexpr (kWraps) {
    return b.max > s.lo || b.min < s.hi;
  } else {
    return b.max > s.lo && b.min < s.hi;
  }
}

// The first (kLast: last) pulse inside the sector, or -1.
template <bool kWraps, bool kLast>
Index find_inside(const float* a, Index n, const std::vector<BlockRange>& blocks, Sector s) {
  const auto count = static_cast<Index>(blocks.size());
  for (Index step = 0; step < count; ++step) {
    const Index b = kLast ? count - 1 - step : step;
    if (!may_hold<kWraps>(blocks[static_cast<size_t>(b)], s)) continue;
    const Index begin = b * kBlock, end = std::min(begin + kBlock, n);
    for (Index t = 0; t < end - begin; ++t) {
      const Index i = kLast ? end - 1 - t : begin + t;
      if (inside<kWraps>(a[i], s)) return i;
    }
  }
  return -1;
}

// The first i in [from, to) outside the sector, or `to`.
template <bool kWraps>
Index find_first_outside(const float* a, Index from, Index to, Sector s) {
  Index i = from;
  for (; to - i >= kBlock; i += kBlock) {
    int hit = 0;
    for (Index t = 0; t < kBlock; ++t) hit |= static_cast<int>(!inside<kWraps>(a[i + t], s));
    if (hit) break;
  }
  for (; i < to; ++i) {
    if (!inside<kWraps>(a[i], s)) return i;
  }
  return to;
}

// The last i in [from, to) outside the sector, or from - 1.
template <bool kWraps>
Index find_last_outside(const float* a, Index from, Index to, Sector s) {
  Index end = to;
  for (; end - from >= kBlock; end -= kBlock) {
    int hit = 0;
    for (Index t = end - kBlock; t < end; ++t) {
      hit |= static_cast<int>(!inside<kWraps>(a[t], s));
    }
    if (hit) break;
  }
  for (Index m = end - 1; m >= from; --m) {
    if (!inside<kWraps>(a[m], s)) return m;
  }
  return from - 1;
}

// A radial's state changes depend on nothing but its own sector and the pulses, so each
// radial is scanned on its own: its first run of inside pulses in scan order.
template <bool kWraps>
void record_run(const float* a, Index n, const std::vector<BlockRange>& blocks, Sector s,
                bool forward, long long* row) {
  if (forward) {
    const Index first = find_inside<kWraps, false>(a, n, blocks, s);
    if (first < 0) return;
    row[0] = first;
    row[1] = find_first_outside<kWraps>(a, first + 1, n, s) - 1;
  } else {
    const Index last = find_inside<kWraps, true>(a, n, blocks, s);
    if (last < 0) return;
    row[1] = last;
    row[0] = find_last_outside<kWraps>(a, 0, last, s) + 1;
  }
}

// IEEE remainder of the step from pulse i - 1 to pulse i, in [-180, 180].
float rotation_step(const ConstVectorView<float>& angle, Index i) {
  return std::remainder(angle(i) - angle(i - 1), kFullTurn);
}

}  // namespace

bool in_degree_range(double val, double low, double high) {
  if (low < high) return low < val && val < high;
  return val > low || val < high;
}

long long trim_surveillance(const ConstVectorView<float>& angle) {
  const Index n = angle.size();
  if (n < 2) return n;
  double total = 0.0;
  for (Index i = 1; i < n; ++i) {
    if (!std::isfinite(angle(i - 1)) || !std::isfinite(angle(i))) {
      throw std::invalid_argument("angle must contain only finite values");
    }
    total += rotation_step(angle, i);
  }
  if (total == 0.0) return n;
  double turned = 0.0;
  for (Index k = 1; k < n; ++k) {
    if (total > 0.0) {
      turned += rotation_step(angle, k);
    } else if (total < 0.0) {
      turned -= rotation_step(angle, k);
    }
    if (turned >= 360.0) return k;
  }
  return n;
}

PulseBoundaries find_pulse_boundaries(const ConstVectorView<float>& angle, float pixelWidthDeg,
                                      float beamOverlapDeg) {
  const Index n = angle.size();
  if (n <= 0) throw std::invalid_argument("angle must contain at least one pulse");
  const float d = std::fma(2.0f, beamOverlapDeg, pixelWidthDeg) * 0.5f;
  const float e = d * 0.5f;

  // A contiguous copy: every radial scans the angles, and unit stride lets that vectorise.
  std::vector<float> a(static_cast<size_t>(n));
  std::vector<float> centers;
  long long steps = 0;
  float previous = 0.0f;
  for (Index i = 0; i < n; ++i) {
    const float v = angle(i);
    a[static_cast<size_t>(i)] = v;
    // The nearest multiple of d (ties to even) stays a float: a huge or NaN angle is never
    // converted to an integer.
    const float c = wrap_degrees(std::fma(std::nearbyint(v / d), d, e));
    if (i == 0 || c != previous) centers.push_back(c);  // a NaN centre always differs
    previous = c;
    if (i > 0) {
      const float step = v - a[static_cast<size_t>(i - 1)];
      steps += static_cast<long long>(step > 0.0f) - static_cast<long long>(step < 0.0f);
    }
  }
  // More rising than falling steps: a forward scan (steps / (n - 1) > 0).
  const bool forward = n > 1 && steps > 0;

  const std::vector<BlockRange> blocks = block_ranges(a);
  const auto R = static_cast<Index>(centers.size());
  PulseBoundaries result;
  result.boundaries = RowMajorArray<long long>::Zero(R, 2);
  result.centers = Eigen::Map<const ColumnArray<float>>(centers.data(), R);
  for (Index j = 0; j < R; ++j) {
    const float c = centers[static_cast<size_t>(j)];
    const Sector s{wrap_degrees(c - d), wrap_degrees(c + d)};
    long long* row = result.boundaries.data() + 2 * j;
    if (s.wraps()) {
      record_run<true>(a.data(), n, blocks, s, forward, row);
    } else {
      record_run<false>(a.data(), n, blocks, s, forward, row);
    }
  }
  return result;
}

}  // namespace qelv::utils
