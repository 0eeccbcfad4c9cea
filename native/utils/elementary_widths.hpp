#pragma once
// The two vector widths the array forms of exp10, log10, pow and hypot choose between: AVX2
// always, AVX-512 where the processor has it. Both give the same bits for every argument;
// the tests hold the one against the other.

#include "utils/views.hpp"

namespace qelv::utils::vmath {

enum class Function { exp10, log10, pow, hypot };
enum class Width { avx2, avx512 };

// The widest the processor runs.
Width widest();

// out[i] = f(x[i], y[i]), or f(x[i], y_all) where y is null (pow), or f(x[i]) (exp10,
// log10); avx512 only where widest() says so.
template <class T>
void apply(Function f, Width width, const T* x, const T* y, T y_all, T* out, Index n);

}  // namespace qelv::utils::vmath
