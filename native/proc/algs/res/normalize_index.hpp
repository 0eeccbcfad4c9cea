#pragma once

namespace qelv::proc::algs::res {

// An index into a table of `size` entries, where a negative index counts from the end
// (-1 is the last entry). Throws BoundsError "<what> is out of bounds" outside
// [-size, size).
long long normalize_index(long long index, long size, const char* what);

}  // namespace qelv::proc::algs::res
