#include "proc/algs/res/normalize_index.hpp"

#include <string>

#include "proc/algs/res/errors.hpp"

namespace qelv::proc::algs::res {

long long normalize_index(long long index, long size, const char* what) {
  long long normalized = index;
  // Only a negative index is shifted, and only once; a sum that does not fit is out of
  // bounds like any other.
  if (index < 0 && __builtin_add_overflow(index, size, &normalized)) normalized = -1;
  if (normalized < 0 || normalized >= size) {
    throw BoundsError(std::string(what) + " is out of bounds");
  }
  return normalized;
}

}  // namespace qelv::proc::algs::res
