#pragma once
// exp10, log10, pow and hypot held to an accuracy rather than to one C library's bits: every
// result is at most 1 ulp from the correctly rounded one, and the C99 special values hold
// (NaN, ±infinity, ±0, overflow to infinity, underflow to zero, subnormals).
//
// The bits depend on the arguments only: not on an element's place in an array, the array's
// length or alignment, the thread, or whether the processor has AVX-512. Every x86-64
// processor with AVX2 and FMA gives the same results, with or without AVX-512 (which the array
// forms use where it is there). The array forms are the fast path;
// the scalar forms return what the array forms give for the same arguments.

#include "utils/views.hpp"

namespace qelv::utils::vmath {

// out[i] = f(x[i]) for i < n. out may be x itself; otherwise the two must not overlap.
template <class T>
void exp10(const T* x, T* out, Index n);
template <class T>
void log10(const T* x, T* out, Index n);

// out[i] = pow(x[i], y) for i < n, one exponent for all. out may be x itself.
template <class T>
void pow(const T* x, T y, T* out, Index n);

// out[i] = hypot(x[i], y[i]) for i < n. out may be x or y itself.
template <class T>
void hypot(const T* x, const T* y, T* out, Index n);

template <class T>
T exp10(T x);
template <class T>
T log10(T x);
template <class T>
T pow(T x, T y);
template <class T>
T hypot(T x, T y);

}  // namespace qelv::utils::vmath
