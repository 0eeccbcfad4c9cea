/*
 * Applies one straight line to each element of a vector or matrix view. Both overloads compute
 * slope and intercept once, so the loops need no division, and return a new array of the input's
 * size.
 */
#include "proc/algs/fuzzy_dca/membership_line.hpp"

#include <cmath>

namespace qelv::proc::algs::fuzzy_dca {

namespace {

template <class T>
struct Line {
  T x1, k, c;
  // For x1 = 2, x2 = 4 and sign = -1, k is -0.5 and c is 1, so x = 3 maps to 0.5. The two
  // abscissas must differ, because the slope divides by their distance.
  Line(T x1_, T x2, long long sign)
      : x1(x1_), k((T(1) / (x2 - x1_)) * static_cast<T>(sign)), c(sign > 0 ? T(0) : T(1)) {}
  // The fused step rounds once, after c is added; a NaN input stays NaN.
  T operator()(T x) const { return std::fma(x - x1, k, c); }
};

}  // namespace

template <class T>
utils::ColumnArray<T> membership_fn_line(const utils::ConstVectorView<T>& x, T x1, T x2,
                                         long long sign) {
  const Line<T> line(x1, x2, sign);
  utils::ColumnArray<T> out(x.size());
  for (utils::Index i = 0; i < x.size(); ++i) out(i) = line(x(i));
  return out;
}

template <class T>
utils::RowMajorArray<T> membership_fn_line(const utils::ConstMatrixView<T>& x, T x1, T x2,
                                           long long sign) {
  const Line<T> line(x1, x2, sign);
  utils::RowMajorArray<T> out(x.rows(), x.cols());
  for (utils::Index r = 0; r < x.rows(); ++r) {
    for (utils::Index c = 0; c < x.cols(); ++c) out(r, c) = line(x(r, c));
  }
  return out;
}

#define QELV_INSTANTIATE(T)                                                                   \
  template utils::ColumnArray<T> membership_fn_line<T>(const utils::ConstVectorView<T>&, T, T, \
                                                       long long);                            \
  template utils::RowMajorArray<T> membership_fn_line<T>(const utils::ConstMatrixView<T>&, T,  \
                                                         T, long long);
QELV_INSTANTIATE(float)
QELV_INSTANTIATE(double)
#undef QELV_INSTANTIATE

}  // namespace qelv::proc::algs::fuzzy_dca
