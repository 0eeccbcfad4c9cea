/*
 * Turns C++'s truncating division into a floor.
 */
#include "utils/floor_div.hpp"

#include <limits>
#include <stdexcept>

namespace qelv::utils {

long long floor_div(long long a, long long b) {
  if (b == 0) throw std::invalid_argument("floor_div divisor must not be zero");
  if (a == std::numeric_limits<long long>::min() && b == -1) {
    throw std::overflow_error("floor_div result is out of range");
  }
  const long long q = a / b;
  const long long r = a - q * b;
  // For -7 and 2, q = -3 and r = -1; the signs differ, giving -4.
  return (r != 0 && ((r < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace qelv::utils
