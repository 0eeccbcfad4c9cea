#include "utils/pulse_boundaries.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <utility>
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

// The first run of a sector in a forward scan: pulses first ... end - 1 are inside, pulse end
// is not (or end = n). first = -1 when no pulse is inside.
struct Run {
  Index first = -1, end = 0;
};

// ---------------------------------------------------------------------------------------
// Fast search: a tree of the smallest and largest angle of blocks of pulses. On a scan the
// angles of a block are close together, so a sector rules out almost every subtree at once
// and its first run is found in O(log n). Hostile angles defeat the pruning; the search
// then stops at its budget and the exact search below takes over.

// Pulses tested together: a branch-free test of a whole block vectorises.
constexpr Index kBlock = 32;

struct AngleRange {
  float min, max;  // of the non-NaN angles; +inf and -inf when there is none
};

template <bool kWraps>
bool may_hold(AngleRange r, Sector s) {
  if constexpr (kWraps) {
    return r.max > s.lo || r.min < s.hi;
  } else {
    return r.max > s.lo && r.min < s.hi;
  }
}

class BlockTree {
 public:
  explicit BlockTree(const std::vector<float>& a) : a_(a.data()), n_(static_cast<Index>(a.size())) {
    const Index blocks = (n_ + kBlock - 1) / kBlock;
    leaves_ = 1;
    while (leaves_ < blocks) leaves_ *= 2;
    const float inf = std::numeric_limits<float>::infinity();
    nodes_.assign(static_cast<size_t>(2 * leaves_), AngleRange{inf, -inf});
    for (Index b = 0; b < blocks; ++b) {
      AngleRange r{inf, -inf};
      for (Index i = b * kBlock; i < std::min(n_, (b + 1) * kBlock); ++i) {
        r.min = a_[i] < r.min ? a_[i] : r.min;  // a NaN compares false and is skipped
        r.max = a_[i] > r.max ? a_[i] : r.max;
      }
      nodes_[static_cast<size_t>(leaves_ + b)] = r;
    }
    for (Index v = leaves_ - 1; v >= 1; --v) {
      const AngleRange l = node(2 * v), r = node(2 * v + 1);
      nodes_[static_cast<size_t>(v)] = {std::min(l.min, r.min), std::max(l.max, r.max)};
    }
  }

  Index blocks() const { return leaves_; }

  // The first run of s, or false when that took more than `budget` steps (a step is a node
  // visited or a block of pulses tested).
  template <bool kWraps>
  bool first_run(Sector s, long long& budget, Run& run) const {
    run = Run{};
    const Index first = first_inside<kWraps>(1, 0, leaves_, budget, s);
    if (budget < 0) return false;
    if (first < 0) return true;
    run.first = first;
    Index i = first + 1;
    for (; n_ - i >= kBlock; i += kBlock) {
      int out = 0;
      for (Index t = 0; t < kBlock; ++t) out |= static_cast<int>(!inside<kWraps>(a_[i + t], s));
      if (out) break;
      if (--budget < 0) return false;
    }
    while (i < n_ && inside<kWraps>(a_[i], s)) ++i;
    run.end = i;
    return true;
  }

 private:
  AngleRange node(Index v) const { return nodes_[static_cast<size_t>(v)]; }

  // The first pulse inside s under node v (blocks block ... block + width - 1), or -1.
  template <bool kWraps>
  Index first_inside(Index v, Index block, Index width, long long& budget, Sector s) const {
    if (--budget < 0 || !may_hold<kWraps>(node(v), s)) return -1;
    if (v >= leaves_) {
      const Index end = std::min(n_, (block + 1) * kBlock);
      for (Index i = block * kBlock; i < end; ++i) {
        if (inside<kWraps>(a_[i], s)) return i;
      }
      return -1;
    }
    const Index half = width / 2;
    const Index left = first_inside<kWraps>(2 * v, block, half, budget, s);
    if (left >= 0 || budget < 0) return left;
    return first_inside<kWraps>(2 * v + 1, block + half, half, budget, s);
  }

  const float* a_;
  Index n_, leaves_ = 1;
  std::vector<AngleRange> nodes_;
};

// ---------------------------------------------------------------------------------------
// Exact search in O((n + sectors) log n) for any angles. The pulses are ranked by angle
// (NaN last), so the pulses inside or outside a sector are at most three ranges of ranks;
// a tree of minima over ranks gives the first pulse in them.

// Ranks [begin, end).
struct RankRange {
  Index begin = 0, end = 0;
};

struct RankSet {
  RankRange parts[3];
  int count = 0;
  void add(Index begin, Index end) {
    if (begin < end) parts[count++] = {begin, end};
  }
};

// Minimum over ranges of ranks of the pulse index stored at each rank.
class RankMinTree {
 public:
  explicit RankMinTree(Index size) : size_(size), t_(static_cast<size_t>(2 * size), size) {}
  void build(const std::vector<Index>& values) {
    std::copy(values.begin(), values.end(), t_.begin() + size_);
    for (Index v = size_ - 1; v >= 1; --v) t_[v] = std::min(t_[2 * v], t_[2 * v + 1]);
  }
  // Stores min(stored, value) at rank.
  void lower(Index rank, Index value) {
    for (Index v = rank + size_; v >= 1; v /= 2) t_[v] = std::min(t_[v], value);
  }
  // size when every stored value in the set is size (none).
  Index min(const RankSet& set) const {
    Index best = size_;
    for (int p = 0; p < set.count; ++p) {
      for (Index l = set.parts[p].begin + size_, r = set.parts[p].end + size_; l < r;
           l /= 2, r /= 2) {
        if (l & 1) best = std::min(best, t_[l++]);
        if (r & 1) best = std::min(best, t_[--r]);
      }
    }
    return best;
  }

 private:
  Index size_;
  std::vector<Index> t_;
};

class RankedPulses {
 public:
  explicit RankedPulses(const std::vector<float>& a) : n_(static_cast<Index>(a.size())) {
    // Sort keys: the float order as unsigned integers, NaN above everything.
    std::vector<std::pair<std::uint32_t, Index>> keys(a.size());
    for (Index i = 0; i < n_; ++i) {
      const float v = a[static_cast<size_t>(i)];
      std::uint32_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      bits = std::isnan(v) ? 0xFFFFFFFFu : (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
      keys[static_cast<size_t>(i)] = {bits, i};
    }
    std::sort(keys.begin(), keys.end());
    pulse_.resize(a.size());
    rank_.resize(a.size());
    for (Index r = 0; r < n_; ++r) {
      const Index i = keys[static_cast<size_t>(r)].second;
      pulse_[static_cast<size_t>(r)] = i;
      rank_[static_cast<size_t>(i)] = r;
      const float v = a[static_cast<size_t>(i)];
      if (!std::isnan(v)) sorted_.push_back(v);
    }
  }

  Index size() const { return n_; }
  const std::vector<Index>& pulse_at_rank() const { return pulse_; }
  Index rank_of(Index pulse) const { return rank_[static_cast<size_t>(pulse)]; }

  // The ranks of the pulses inside s, or outside it (NaN included).
  RankSet ranks(Sector s, bool inside_s) const {
    const auto N = static_cast<Index>(sorted_.size());
    const auto above = [&](float x) {  // first rank with angle > x
      return static_cast<Index>(std::upper_bound(sorted_.begin(), sorted_.end(), x) -
                                sorted_.begin());
    };
    const auto below = [&](float x) {  // ranks [0, below) have angle < x
      return static_cast<Index>(std::lower_bound(sorted_.begin(), sorted_.end(), x) -
                                sorted_.begin());
    };
    // Inside as ranges in increasing order, then their complement in [0, n).
    RankSet in;
    if (!s.wraps()) {
      in.add(above(s.lo), below(s.hi));
    } else {
      if (!std::isnan(s.hi)) in.add(0, below(s.hi));
      if (!std::isnan(s.lo)) in.add(std::max(above(s.lo), in.count ? in.parts[0].end : 0), N);
    }
    if (inside_s) return in;
    RankSet out;
    Index from = 0;
    for (int p = 0; p < in.count; ++p) {
      out.add(from, in.parts[p].begin);
      from = in.parts[p].end;
    }
    out.add(from, n_);
    return out;
  }

 private:
  Index n_;
  std::vector<Index> pulse_, rank_;
  std::vector<float> sorted_;  // the non-NaN angles in rank order
};

// The first run of every sector.
std::vector<Run> exact_runs(const std::vector<float>& a, const std::vector<Sector>& sectors) {
  const RankedPulses ranked(a);
  const Index n = ranked.size();
  RankMinTree tree(n);
  tree.build(ranked.pulse_at_rank());
  std::vector<Run> runs(sectors.size());
  // Queries for the end of each run, answered in order of decreasing start: when the pulses
  // from a start on are the only ones in the tree, its minimum over the ranks outside the
  // sector is the first pulse after the run.
  std::vector<std::pair<Index, size_t>> ends;
  for (size_t q = 0; q < sectors.size(); ++q) {
    const Index first = tree.min(ranked.ranks(sectors[q], true));
    if (first == n) continue;
    runs[q].first = first;
    ends.emplace_back(first + 1, q);
  }
  std::sort(ends.begin(), ends.end(), std::greater<>());
  RankMinTree later(n);
  Index next = n;  // pulses next ... n - 1 are in `later`
  for (const auto& [start, q] : ends) {
    while (next > start) {
      --next;
      later.lower(ranked.rank_of(next), next);
    }
    runs[q].end = later.min(ranked.ranks(sectors[q], false));
  }
  return runs;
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

  // A radial's row depends only on its sector: radials that recur (a second revolution, the
  // radial a NaN angle interrupted, every NaN centre) share one search.
  std::vector<Sector> sectors;
  std::vector<size_t> sector_of(static_cast<size_t>(R));
  {
    std::unordered_map<std::uint64_t, size_t> seen;
    std::uint64_t previous_key = 0;
    for (Index j = 0; j < R; ++j) {
      const float c = centers[static_cast<size_t>(j)];
      const Sector s{wrap_degrees(c - d), wrap_degrees(c + d)};
      std::uint32_t lo, hi;
      std::memcpy(&lo, &s.lo, sizeof lo);
      std::memcpy(&hi, &s.hi, sizeof hi);
      const std::uint64_t key = (std::uint64_t{lo} << 32) | hi;
      if (j > 0 && key == previous_key) {
        sector_of[static_cast<size_t>(j)] = sector_of[static_cast<size_t>(j - 1)];
        continue;
      }
      previous_key = key;
      auto it = seen.find(key);
      if (it == seen.end()) {
        it = seen.emplace(key, sectors.size()).first;
        sectors.push_back(s);
      }
      sector_of[static_cast<size_t>(j)] = it->second;
    }
  }

  // A backward scan is a forward scan of the reversed pulses.
  if (!forward) std::reverse(a.begin(), a.end());
  std::vector<Run> runs(sectors.size());
  {
    const BlockTree tree(a);
    int depth = 0;
    for (Index b = tree.blocks(); b > 1; b /= 2) ++depth;
    // Far more than a scan needs, and within O(n log n) whatever the angles.
    long long budget = 8 * static_cast<long long>(tree.blocks()) +
                       4 * static_cast<long long>(sectors.size()) * (depth + 2);
    for (size_t q = 0; q < sectors.size() && budget >= 0; ++q) {
      const bool done = sectors[q].wraps() ? tree.first_run<true>(sectors[q], budget, runs[q])
                                           : tree.first_run<false>(sectors[q], budget, runs[q]);
      if (!done) budget = -1;
    }
    if (budget < 0) runs = exact_runs(a, sectors);
  }

  for (Index j = 0; j < R; ++j) {
    const Run& run = runs[sector_of[static_cast<size_t>(j)]];
    if (run.first < 0) continue;
    long long* row = result.boundaries.data() + 2 * j;
    if (forward) {
      row[0] = run.first;
      row[1] = run.end - 1;
    } else {
      row[0] = n - run.end;
      row[1] = n - 1 - run.first;
    }
  }
  return result;
}

}  // namespace qelv::utils
