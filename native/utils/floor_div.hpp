#pragma once

namespace qelv::utils {

// Integer division rounding toward negative infinity (Python's //).
// Throws std::invalid_argument for b = 0 and std::overflow_error when the quotient does
// not fit (the most negative value divided by -1).
long long floor_div(long long a, long long b);

}  // namespace qelv::utils
