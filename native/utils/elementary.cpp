/*
 * Evaluates exp10, log10, pow and hypot with SLEEF vector kernels of two widths. One shared map
 * source is included once per width, after Lanes types that give it loads, stores, tails and
 * kernels under the same names. Array calls go through widest_apply to apply, which follows a
 * processor test made once; scalar calls go through one and stay on AVX2. Scalar and array results
 * match only while both widths agree bit for bit, so a kernel, tail fill or NaN rule changed in
 * one must change in the other.
 */
#include "utils/elementary.hpp"

#include <immintrin.h>
#include <sleef.h>

#include <algorithm>
#include <array>

#include "utils/cpu_features.hpp"
#include "utils/elementary_widths.hpp"

namespace qelv::utils::vmath {

namespace {

// SLEEF's deterministic kernels promise equal bits across vector widths; where they do not
// (the NaN that log10 makes of a negative or NaN argument), the wide path is brought to the
// narrow one's, and the tests compare the two widths on every bit pattern class.
namespace avx2 {

// The tails through a whole vector in memory: the first `count` elements at p, the lanes
// past them 1; and the first `count` lanes of v stored at p.
template <class L, class T>
typename L::V load_first(const T* p, Index count) {
  // Reading just count elements keeps a tail at the end of an allocation from touching memory past
  // it. count must not exceed kCount, or the copy overruns lanes. The fill of 1 is an ordinary
  // argument for all four functions.
  std::array<T, L::kCount> lanes;
  lanes.fill(T(1));
  std::copy(p, p + count, lanes.begin());
  return L::load(lanes.data());
}

template <class L, class T>
void store_first(T* p, typename L::V v, Index count) {
  // The detour through lanes leaves the elements from p + count on unwritten; a direct vector
  // store would overwrite whatever follows the output.
  std::array<T, L::kCount> lanes;
  L::store(lanes.data(), v);
  std::copy(lanes.begin(), lanes.begin() + count, p);
}

template <class T>
struct Lanes;

template <>
struct Lanes<double> {
  using V = __m256d;
  static constexpr Index kCount = 4;
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V broadcast(double x) { return _mm256_set1_pd(x); }
  static V load_tail(const double* p, Index count) { return load_first<Lanes>(p, count); }
  static void store_tail(double* p, V v, Index count) { store_first<Lanes>(p, v, count); }
  // Single-argument kernels take and ignore a second vector, so all four functions share one
  // signature.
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
  static V load_tail(const float* p, Index count) { return load_first<Lanes>(p, count); }
  static void store_tail(float* p, V v, Index count) { store_first<Lanes>(p, v, count); }
  static V exp10(V x, V) { return Sleef_finz_exp10f8_u10avx2(x); }
  static V log10(V x, V) { return Sleef_finz_log10f8_u10avx2(x); }
  static V pow(V x, V y) { return Sleef_finz_powf8_u10avx2(x, y); }
  static V hypot(V x, V y) { return Sleef_finz_hypotf8_u05avx2(x, y); }
};

#include "utils/elementary_map.inc"

}  // namespace avx2

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq")
// sleef.h declares its AVX-512 kernels only where the whole file is compiled for AVX-512;
// these are the library's own exports, declared for this part of the file alone.
extern "C" {
// C linkage carries no parameter types, so a mismatched declaration would still link; each one has
// to agree with the library's export exactly.
__m512d Sleef_finz_exp10d8_u10avx512f(__m512d);
__m512d Sleef_finz_log10d8_u10avx512f(__m512d);
__m512d Sleef_finz_powd8_u10avx512f(__m512d, __m512d);
__m512d Sleef_finz_hypotd8_u05avx512f(__m512d, __m512d);
__m512 Sleef_finz_exp10f16_u10avx512f(__m512);
__m512 Sleef_finz_log10f16_u10avx512f(__m512);
__m512 Sleef_finz_powf16_u10avx512f(__m512, __m512);
__m512 Sleef_finz_hypotf16_u05avx512f(__m512, __m512);
}

namespace avx512 {

template <class T>
struct Lanes;

template <>
struct Lanes<double> {
  using V = __m512d;
  static constexpr Index kCount = 8;
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  static V broadcast(double x) { return _mm512_set1_pd(x); }
  static V load_tail(const double* p, Index count) {
    // Lanes whose mask bit is clear take 1 and their memory is not read, which matches the AVX2
    // tail fill.
    return _mm512_mask_loadu_pd(_mm512_set1_pd(1.0), first(count), p);
  }
  static void store_tail(double* p, V v, Index count) { _mm512_mask_storeu_pd(p, first(count), v); }
  // Sets the low count bits: count = 3 gives 8 - 1 = 7, lanes 0 to 2, and count = 8 gives 255, the
  // full vector.
  static __mmask8 first(Index count) { return static_cast<__mmask8>((1u << count) - 1); }
  static V exp10(V x, V) { return Sleef_finz_exp10d8_u10avx512f(x); }
  // The AVX2 kernel's NaN is always the positive quiet one; this one passes on the argument's
  // sign and payload.
  static V log10(V x, V) {
    const V r = Sleef_finz_log10d8_u10avx512f(x);
    // Only a NaN compares unordered with itself, so the mask picks out the NaN lanes and other
    // results pass through unchanged.
    return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(r, r, _CMP_UNORD_Q), r,
                                _mm512_set1_pd(__builtin_nan("")));
  }
  static V pow(V x, V y) { return Sleef_finz_powd8_u10avx512f(x, y); }
  static V hypot(V x, V y) { return Sleef_finz_hypotd8_u05avx512f(x, y); }
};

template <>
struct Lanes<float> {
  using V = __m512;
  static constexpr Index kCount = 16;
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static V broadcast(float x) { return _mm512_set1_ps(x); }
  static V load_tail(const float* p, Index count) {
    return _mm512_mask_loadu_ps(_mm512_set1_ps(1.0f), first(count), p);
  }
  static void store_tail(float* p, V v, Index count) { _mm512_mask_storeu_ps(p, first(count), v); }
  // The shift is done in unsigned int, so count = 16 still works: 65536 - 1 = 65535, all lanes.
  static __mmask16 first(Index count) { return static_cast<__mmask16>((1u << count) - 1); }
  static V exp10(V x, V) { return Sleef_finz_exp10f16_u10avx512f(x); }
  static V log10(V x, V) {
    const V r = Sleef_finz_log10f16_u10avx512f(x);
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(r, r, _CMP_UNORD_Q), r,
                                _mm512_set1_ps(__builtin_nanf("")));
  }
  static V pow(V x, V y) { return Sleef_finz_powf16_u10avx512f(x, y); }
  static V hypot(V x, V y) { return Sleef_finz_hypotf16_u05avx512f(x, y); }
};

#include "utils/elementary_map.inc"

}  // namespace avx512
#pragma GCC pop_options
// widest and apply test this macro, so a build for another architecture does not name the avx512
// namespace.
#define QELV_VMATH_HAS_AVX512 1
#endif

template <class T>
void widest_apply(Function f, const T* x, const T* y, T y_all, T* out, Index n) {
  apply(f, widest(), x, y, y_all, out, n);
}

// One value through the narrow path: a single element gains nothing from a wider vector.
template <class T>
T one(Function f, T x, T y) {
  T r;
  // y travels as y_all with a null array pointer, for hypot as well as pow: hypot(3, 4) passes x =
  // {3} and y_all = 4.
  avx2::apply(f, &x, static_cast<const T*>(nullptr), y, &r, 1);
  return r;
}

}  // namespace

Width widest() {
#if defined(QELV_VMATH_HAS_AVX512)
  static const Width width = has_avx512() ? Width::avx512 : Width::avx2;
  return width;
#else
  return Width::avx2;
#endif
}

template <class T>
void apply(Function f, Width width, const T* x, const T* y, T y_all, T* out, Index n) {
#if defined(QELV_VMATH_HAS_AVX512)
  // The width is not checked against the processor here: avx512 without hardware support would
  // execute illegal instructions. A build without the wide path runs AVX2 whatever width says.
  if (width == Width::avx512) return avx512::apply(f, x, y, y_all, out, n);
#endif
  avx2::apply(f, x, y, y_all, out, n);
}

template <class T>
void exp10(const T* x, T* out, Index n) {
  // The cast is needed because T cannot be deduced from a bare nullptr; T(0) fills the unused
  // y_all.
  widest_apply(Function::exp10, x, static_cast<const T*>(nullptr), T(0), out, n);
}
template <class T>
void log10(const T* x, T* out, Index n) {
  widest_apply(Function::log10, x, static_cast<const T*>(nullptr), T(0), out, n);
}
template <class T>
void pow(const T* x, T y, T* out, Index n) {
  widest_apply(Function::pow, x, static_cast<const T*>(nullptr), y, out, n);
}
template <class T>
void hypot(const T* x, const T* y, T* out, Index n) {
  widest_apply(Function::hypot, x, y, T(0), out, n);
}

template <class T>
T exp10(T x) {
  return one(Function::exp10, x, T(0));
}
template <class T>
T log10(T x) {
  return one(Function::log10, x, T(0));
}
template <class T>
T pow(T x, T y) {
  return one(Function::pow, x, y);
}
template <class T>
T hypot(T x, T y) {
  return one(Function::hypot, x, y);
}

// The template bodies are visible in this source file alone, so callers elsewhere link against
// these instances; a new public template needs its own entry.
#define QELV_INSTANTIATE(T)                                                    \
  template void apply<T>(Function, Width, const T*, const T*, T, T*, Index);   \
  template void exp10<T>(const T*, T*, Index);                                 \
  template void log10<T>(const T*, T*, Index);                                 \
  template void pow<T>(const T*, T, T*, Index);                                \
  template void hypot<T>(const T*, const T*, T*, Index);                       \
  template T exp10<T>(T);                                                      \
  template T log10<T>(T);                                                      \
  template T pow<T>(T, T);                                                     \
  template T hypot<T>(T, T);
QELV_INSTANTIATE(float)
QELV_INSTANTIATE(double)
#undef QELV_INSTANTIATE

}  // namespace qelv::utils::vmath
