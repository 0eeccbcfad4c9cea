#include "utils/pulse_boundaries.hpp"

#include <cmath>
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

// Pulses tested together: a branch-free test of a whole block vectorises, and most blocks
// hold no pulse of the radial.
constexpr Index kBlock = 32;

// The first i in [from, to) whose sector test gives kWant, or `to`.
template <bool kWraps, bool kWant>
Index find_first(const float* a, Index from, Index to, Sector s) {
  Index i = from;
  for (; to - i >= kBlock; i += kBlock) {
    int hit = 0;
    for (Index t = 0; t < kBlock; ++t) hit |= static_cast<int>(inside<kWraps>(a[i + t], s) == kWant);
    if (hit) break;
  }
  for (; i < to; ++i) {
    if (inside<kWraps>(a[i], s) == kWant) return i;
  }
  return to;
}

// The last i in [from, to) whose sector test gives kWant, or from - 1.
template <bool kWraps, bool kWant>
Index find_last(const float* a, Index from, Index to, Sector s) {
  Index end = to;
  for (; end - from >= kBlock; end -= kBlock) {
    int hit = 0;
    for (Index t = end - kBlock; t < end; ++t) {
      hit |= static_cast<int>(inside<kWraps>(a[t], s) == kWant);
    }
    if (hit) break;
  }
  for (Index m = end - 1; m >= from; --m) {
    if (inside<kWraps>(a[m], s) == kWant) return m;
  }
  return from - 1;
}

// A radial's state changes depend on nothing but its own sector and the pulses, so each
// radial is scanned on its own: its first run of inside pulses in scan order.
template <bool kWraps>
void record_run(const float* a, Index n, Sector s, bool forward, long long* row) {
  if (forward) {
    const Index first = find_first<kWraps, true>(a, 0, n, s);
    if (first == n) return;
    row[0] = first;
    row[1] = find_first<kWraps, false>(a, first + 1, n, s) - 1;
  } else {
    const Index last = find_last<kWraps, true>(a, 0, n, s);
    if (last < 0) return;
    row[1] = last;
    row[0] = find_last<kWraps, false>(a, 0, last, s) + 1;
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

  const auto R = static_cast<Index>(centers.size());
  PulseBoundaries result;
  result.boundaries = RowMajorArray<long long>::Zero(R, 2);
  result.centers = Eigen::Map<const ColumnArray<float>>(centers.data(), R);
  for (Index j = 0; j < R; ++j) {
    const float c = centers[static_cast<size_t>(j)];
    const Sector s{wrap_degrees(c - d), wrap_degrees(c + d)};
    long long* row = result.boundaries.data() + 2 * j;
    if (s.wraps()) {
      record_run<true>(a.data(), n, s, forward, row);
    } else {
      record_run<false>(a.data(), n, s, forward, row);
    }
  }
  return result;
}

}  // namespace qelv::utils
