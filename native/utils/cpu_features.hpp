#pragma once
// What the processor offers beyond the build's target (x86-64-v3), asked at run time.

namespace qelv::utils {

// Whether the processor and the system run the AVX-512 subsets the wide kernels are
// compiled for: foundation, doubleword/quadword, vector length and byte/word.
inline bool has_avx512() {
#if defined(__x86_64__)
  static const bool supported =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
  return supported;
#else
  return false;
#endif
}

}  // namespace qelv::utils
