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

// Gates lie a whole pulse row apart, beyond the reach of the hardware prefetchers, so each
// gate's first load would wait on memory: the gathers request the segment of the gate a
// couple of rows ahead while copying the current one. Contiguous rows only.
constexpr utils::Index kPrefetchGates = 2;

template <class C>
inline void prefetch_segment(const C* src, utils::Index src_stride, utils::Index count) {
  if (src_stride != 1 || count <= 0) return;
  const auto* bytes = reinterpret_cast<const char*>(src);
  const auto size = static_cast<std::size_t>(count) * sizeof(C);
  for (std::size_t offset = 0; offset < size; offset += 64) __builtin_prefetch(bytes + offset);
}

}  // namespace qelv::proc::algs::res
