#pragma once
// One strided row segment copied into another: the single inner loop of every gather.

#include <cstddef>
#include <cstring>

#include "utils/views.hpp"

namespace qelv::proc::algs::res {

template <class C>
inline void copy_segment(const C* src, utils::Index src_stride, C* dst, utils::Index dst_stride,
                         utils::Index count) {
  if (count <= 0) return;
  if (src_stride == 1 && dst_stride == 1) {
    // memmove rather than memcpy: a result sharing storage with its input stays defined.
    std::memmove(dst, src, static_cast<std::size_t>(count) * sizeof(C));
    return;
  }
  for (utils::Index c = 0; c < count; ++c) dst[c * dst_stride] = src[c * src_stride];
}

}  // namespace qelv::proc::algs::res
