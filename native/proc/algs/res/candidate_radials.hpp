#pragma once
// The K neighbouring radials whose pulse windows are averaged in azimuth.

#include "proc/algs/res/checked_size.hpp"

namespace qelv::proc::algs::res {

// Candidate k (0 <= k < K) is iaz + KOffset - floor(K/2) + k when azimuth grows with the
// radial index, iaz + floor(K/2) - KOffset - k otherwise, clamped to [0, naz - 1] without
// wrap-around. The candidates are monotone in k, so they form a run at one edge of the
// sweep, a stretch of consecutive radials, and a run at the other edge; next_distinct()
// steps over the runs, so a walk over the distinct candidates takes at most naz + 2 steps
// however large K is.
class CandidateRadials {
 public:
  CandidateRadials(long long iaz, long long naz, bool azIncreasing, long long K, long long KOffset);

  long long at(long long k) const { return clamp_wide(raw(k), 0, naz_ - 1); }

  // The first k' > k whose candidate may differ from candidate k, or K.
  long long next_distinct(long long k) const;

 private:
  WideIndex raw(long long k) const { return first_ + step_ * WideIndex(k); }

  WideIndex first_;
  int step_;
  long long naz_, K_;
};

}  // namespace qelv::proc::algs::res
