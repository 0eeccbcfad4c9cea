#pragma once
// Size checks on caller-supplied 64-bit counts, done without overflow: a product or sum
// that does not fit in 64 bits exceeds every limit, so it fails the check it belongs to
// instead of wrapping into a value that passes.

namespace qelv::proc::algs::res {

// a * b <= limit, for a, b >= 0.
inline bool product_at_most(long long a, long long b, long long limit) {
  long long product = 0;
  return !__builtin_mul_overflow(a, b, &product) && product <= limit;
}

// a + b <= limit, for a, b >= 0.
inline bool sum_at_most(long long a, long long b, long long limit) {
  long long sum = 0;
  return !__builtin_add_overflow(a, b, &sum) && sum <= limit;
}

// Index arithmetic on unchecked caller values (gate offsets, radial candidates) is done
// exactly in 128 bits and only then clamped into a table.
__extension__ typedef __int128 WideIndex;

inline long long clamp_wide(WideIndex value, long long lo, long long hi) {
  if (value < lo) return lo;
  if (value > hi) return hi;
  return static_cast<long long>(value);
}

}  // namespace qelv::proc::algs::res
