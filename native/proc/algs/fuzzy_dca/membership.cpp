/*
 * Evaluates one piecewise-linear membership function, picked from a constant table by class and
 * field, on every element of a matrix view. The entry point checks both indices and switches once
 * on the row's shape, which then travels as a template argument, so the element loop never tests
 * it. Rows reach that loop as contiguous values, and the result is a dense array of the input's
 * shape.
 */
#include "proc/algs/fuzzy_dca/membership.hpp"

#include <limits>
#include <stdexcept>
#include <vector>

namespace qelv::proc::algs::fuzzy_dca {

// The two-point shapes carry -9999 in p3 and p4, so their w34 comes out as 0 and is never used as
// a divisor.
const MembershipDefinition kMembershipTable[kScattererClasses][kMembershipFields] = {
    {
        {MembershipShape::trapezoid, -1.5, 1.0, 2.0, 4.0},
        {MembershipShape::rising, 0.79, 0.98, -9999.0, -9999.0},
        {MembershipShape::falling, 0.6, 5.0, -9999.0, -9999.0},
        {MembershipShape::falling, 0.00025, 0.027, -9999.0, -9999.0},
    },
    {
        {MembershipShape::trapezoid, -19.0, -7.4, 1.7, 10.6},
        {MembershipShape::trapezoid, 0.0, 0.3, 0.94, 0.99},
        {MembershipShape::rising, 0.4, 7.1, -9999.0, -9999.0},
        {MembershipShape::rising, 0.0001, 0.027, -9999.0, -9999.0},
    },
};

namespace {

using utils::Index;

// The membership of `count` contiguous values. Written without branches on the value so that
// it runs as vector instructions; each element still takes exactly one of the table's cases,
// and NaN compares false throughout.
template <class T, MembershipShape S>
void fill_row(const T* __restrict in, T* __restrict o, Index count, T p1, T p2, T p3, T p4) {
  const T w12 = p2 - p1, w34 = p4 - p3;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  for (Index c = 0; c < count; ++c) {
    const T v = in[c];
    T y;
    if constexpr (S == MembershipShape::falling) {
      const T ramp = T(1) - (v - p1) / w12;
      // With p1 = 0.6 and p2 = 5, v = 2.8 gives 1 - 2.2 / 4.4 = 0.5; v = p2 already takes the
      // constant 0.
      y = v < p1 ? T(1) : (v < p2 ? ramp : T(0));
    } else if constexpr (S == MembershipShape::trapezoid) {
      const bool rising_edge = v < p2;
      // One division serves both edges. With breakpoints -1.5, 1, 2, 4, v = 0 gives 1.5 / 2.5 =
      // 0.6, while v = 3 gives q = 1 / 2 and a ramp of 1 - q = 0.5. On the plateau q is computed
      // too, but the select below drops it.
      const T q = (rising_edge ? v - p1 : v - p3) / (rising_edge ? w12 : w34);
      const T ramp = rising_edge ? q : T(1) - q;
      y = (v < p1 || v >= p4) ? T(0) : ((v < p2 || v >= p3) ? ramp : T(1));
    } else {
      const T ramp = (v - p1) / w12;
      y = v < p1 ? T(0) : (v < p2 ? ramp : T(1));
    }
    // NaN fails every comparison above, so y would be 0 for the falling shape and 1 for the other
    // two; this select restores NaN.
    o[c] = v != v ? nan : y;
  }
}

template <class T, MembershipShape S>
void fill(const utils::ConstMatrixView<T>& x, utils::RowMajorArray<T>& out,
          const MembershipDefinition& row) {
  const T p1 = static_cast<T>(row.p1), p2 = static_cast<T>(row.p2);
  const T p3 = static_cast<T>(row.p3), p4 = static_cast<T>(row.p4);
  const Index C = x.cols(), stride = x.innerStride();
  // Allocated only for a strided view and reused for every row; a unit stride lets fill_row read
  // the input in place.
  std::vector<T> gathered(stride == 1 ? 0 : static_cast<size_t>(C));
  for (Index r = 0; r < x.rows(); ++r) {
    const T* in = x.data() + r * x.outerStride();
    if (stride != 1) {
      for (Index c = 0; c < C; ++c) gathered[static_cast<size_t>(c)] = in[c * stride];
      in = gathered.data();
    }
    fill_row<T, S>(in, out.data() + r * C, C, p1, p2, p3, p4);
  }
}

}  // namespace

template <class T>
utils::RowMajorArray<T> membership(const utils::ConstMatrixView<T>& x, long long scattererClass,
                                   long long field) {
  // Compared as unsigned, so that negative indices fail too.
  using Unsigned = unsigned long long;
  if (static_cast<Unsigned>(scattererClass) >= static_cast<Unsigned>(kScattererClasses) ||
      static_cast<Unsigned>(field) >= static_cast<Unsigned>(kMembershipFields)) {
    throw std::out_of_range("membership class or field index is out of range");
  }
  const MembershipDefinition& row = kMembershipTable[scattererClass][field];
  utils::RowMajorArray<T> out(x.rows(), x.cols());
  switch (row.shape) {
    case MembershipShape::falling:
      fill<T, MembershipShape::falling>(x, out, row);
      break;
    case MembershipShape::trapezoid:
      fill<T, MembershipShape::trapezoid>(x, out, row);
      break;
    default:
      fill<T, MembershipShape::rising>(x, out, row);
      break;
  }
  return out;
}

#define QELV_INSTANTIATE(T)                                                                   \
  template utils::RowMajorArray<T> membership<T>(const utils::ConstMatrixView<T>&, long long, \
                                                 long long);
QELV_INSTANTIATE(float)
QELV_INSTANTIATE(double)
#undef QELV_INSTANTIATE

}  // namespace qelv::proc::algs::fuzzy_dca
