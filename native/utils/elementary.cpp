#include "utils/elementary.hpp"

#include <immintrin.h>
#include <sleef.h>

#include <algorithm>

namespace qelv::utils::vmath {

namespace {

// SLEEF's deterministic ("finz": with fused multiply-add) AVX2 kernels, 1-ulp forms (hypot's
// is 0.5 ulp). Only the AVX2 width is ever called, also on processors with AVX-512: the
// deterministic forms promise equal bits across widths, and one width makes that so by
// construction. Tails are padded into a whole vector, so no element takes another path.
template <class T>
struct Lanes;

template <>
struct Lanes<double> {
  using V = __m256d;
  static constexpr Index kCount = 4;
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V broadcast(double x) { return _mm256_set1_pd(x); }
  static V exp10(V x, V) { return Sleef_finz_exp10d4_u10avx2(x); }
  static V log10(V x, V) { return Sleef_finz_log10d4_u10avx2(x); }
  static V pow(V x, V y) { return Sleef_finz_powd4_u10avx2(x, y); }
  static V hypot(V x, V y) { return Sleef_finz_hypotd4_u05avx2(x, y); }
};

template <>
struct Lanes<float> {
  using V = __m256;
  static constexpr Index kCount = 8;
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V broadcast(float x) { return _mm256_set1_ps(x); }
  static V exp10(V x, V) { return Sleef_finz_exp10f8_u10avx2(x); }
  static V log10(V x, V) { return Sleef_finz_log10f8_u10avx2(x); }
  static V pow(V x, V y) { return Sleef_finz_powf8_u10avx2(x, y); }
  static V hypot(V x, V y) { return Sleef_finz_hypotf8_u05avx2(x, y); }
};

// out[i] = f(x[i], y[i]) (y == nullptr: f(x[i], y_all)). Each vector is loaded before it is
// stored, so out may be x or y.
template <class T, class F>
void map(F f, const T* x, const T* y, T y_all, T* out, Index n) {
  using L = Lanes<T>;
  constexpr Index k = L::kCount;
  const auto second = [&](const T* p) { return p == nullptr ? L::broadcast(y_all) : L::load(p); };
  Index i = 0;
  for (; i + k <= n; i += k) L::store(out + i, f(L::load(x + i), second(y ? y + i : nullptr)));
  if (i == n) return;
  // The padding lanes hold 1, which no function treats specially enough to cost time.
  T xs[k], ys[k], rs[k];
  std::fill(xs, xs + k, T(1));
  std::fill(ys, ys + k, T(1));
  std::copy(x + i, x + n, xs);
  if (y != nullptr) std::copy(y + i, y + n, ys);
  L::store(rs, f(L::load(xs), second(y ? ys : nullptr)));
  std::copy(rs, rs + (n - i), out + i);
}

template <class T, class F>
T one(F f, T x, T y) {
  T r;
  map(f, &x, static_cast<const T*>(nullptr), y, &r, 1);
  return r;
}

}  // namespace

template <class T>
void exp10(const T* x, T* out, Index n) {
  map(Lanes<T>::exp10, x, static_cast<const T*>(nullptr), T(0), out, n);
}
template <class T>
void log10(const T* x, T* out, Index n) {
  map(Lanes<T>::log10, x, static_cast<const T*>(nullptr), T(0), out, n);
}
template <class T>
void pow(const T* x, T y, T* out, Index n) {
  map(Lanes<T>::pow, x, static_cast<const T*>(nullptr), y, out, n);
}
template <class T>
void hypot(const T* x, const T* y, T* out, Index n) {
  map(Lanes<T>::hypot, x, y, T(0), out, n);
}

template <class T>
T exp10(T x) {
  return one(Lanes<T>::exp10, x, T(0));
}
template <class T>
T log10(T x) {
  return one(Lanes<T>::log10, x, T(0));
}
template <class T>
T pow(T x, T y) {
  return one(Lanes<T>::pow, x, y);
}
template <class T>
T hypot(T x, T y) {
  return one(Lanes<T>::hypot, x, y);
}

#define QELV_INSTANTIATE(T)                                  \
  template void exp10<T>(const T*, T*, Index);               \
  template void log10<T>(const T*, T*, Index);               \
  template void pow<T>(const T*, T, T*, Index);              \
  template void hypot<T>(const T*, const T*, T*, Index);     \
  template T exp10<T>(T);                                    \
  template T log10<T>(T);                                    \
  template T pow<T>(T, T);                                   \
  template T hypot<T>(T, T);
QELV_INSTANTIATE(float)
QELV_INSTANTIATE(double)
#undef QELV_INSTANTIATE

}  // namespace qelv::utils::vmath
