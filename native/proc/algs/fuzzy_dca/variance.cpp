#include "proc/algs/fuzzy_dca/variance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "utils/worker_pool.hpp"

namespace qelv::proc::algs::fuzzy_dca {

namespace {

using utils::Index;

// Rows updated together. Each row's running mean is one chain of dependent divisions;
// several rows side by side keep the divider busy and let the lanes share vector
// instructions, without changing any row's sequence of operations. Four (single) or six
// (double) vectors of lanes per step measured fastest: enough chains to hide the
// division latency.
template <class T>
constexpr int kRowsInFlight = static_cast<int>(kVarianceBlockRows<T>);

// Running count, mean and sum of squared deviations of kRowsInFlight rows. Infinities are
// kept out of the statistics and only counted: an infinity would turn the mean into NaN
// for good, and every later window of the row would then be NaN as well.
template <class T>
struct Lanes {
  static constexpr int L = kRowsInFlight<T>;
  T n[L] = {}, m[L] = {}, M2[L] = {}, infinities[L] = {};

  void add(const T* x) {
    for (int g = 0; g < L; ++g) {
      const bool finite = std::abs(x[g]) <= std::numeric_limits<T>::max();
      const bool infinite = std::abs(x[g]) > std::numeric_limits<T>::max();
      const T n1 = n[g] + T(1);
      const T d = x[g] - m[g];
      const T m1 = m[g] + d / n1;
      const T M21 = std::fma(d, x[g] - m1, M2[g]);
      n[g] = finite ? n1 : n[g];
      m[g] = finite ? m1 : m[g];
      M2[g] = finite ? M21 : M2[g];
      infinities[g] = infinite ? infinities[g] + T(1) : infinities[g];
    }
  }

  void remove(const T* x) {
    for (int g = 0; g < L; ++g) {
      const bool finite = std::abs(x[g]) <= std::numeric_limits<T>::max();
      const bool infinite = std::abs(x[g]) > std::numeric_limits<T>::max();
      // The last value leaving the window resets the state exactly, so a later window
      // over the same values starts afresh.
      const bool last = n[g] == T(1);
      const T m1 = std::fma(m[g], n[g], -x[g]) / (n[g] - T(1));
      const T M21 = std::fma(-(x[g] - m[g]), x[g] - m1, M2[g]);
      const T n1 = n[g] - T(1);
      n[g] = finite ? (last ? T(0) : n1) : n[g];
      m[g] = finite ? (last ? T(0) : m1) : m[g];
      M2[g] = finite ? (last ? T(0) : (M21 >= T(0) ? M21 : T(0))) : M2[g];
      infinities[g] = infinite ? infinities[g] - T(1) : infinities[g];
    }
  }

  void variance(T* out) const {
    const T nan = std::numeric_limits<T>::quiet_NaN();
    for (int g = 0; g < L; ++g) {
      const T v = M2[g] / n[g];
      out[g] = (n[g] > T(0) && infinities[g] == T(0)) ? v : nan;
    }
  }
};

// Slides the window along the kRowsInFlight rows held column-major in `x` (x[c * L + g] is
// column c of lane g) and writes the variances in the same layout into `out`.
template <class T>
void slide(const T* x, T* out, Index C, long long half, long long ahead) {
  constexpr int L = kRowsInFlight<T>;
  Lanes<T> lanes;
  // Saturated, so that a huge window never overflows.
  const auto upper = [&](Index j) { return ahead >= C - j ? C : j + ahead; };
  Index lo = 0, hi = upper(0);
  for (Index c = 0; c < hi; ++c) lanes.add(x + c * L);
  lanes.variance(out);
  for (Index j = 1; j < C; ++j) {
    const Index next_lo = half >= j ? 0 : j - half;
    const Index next_hi = upper(j);
    for (; lo < next_lo; ++lo) lanes.remove(x + lo * L);
    for (; hi < next_hi; ++hi) lanes.add(x + hi * L);
    lanes.variance(out + j * L);
  }
}

}  // namespace

template <class T>
void calc_variance_rows(const utils::ConstMatrixView<T>& field, long long pts,
                        utils::RowMajorArray<T>& result, Index row_begin, Index row_end) {
  const Index C = field.cols();
  if (pts <= 0 || C == 0) {
    result.middleRows(row_begin, row_end - row_begin)
        .setConstant(std::numeric_limits<T>::quiet_NaN());
    return;
  }
  constexpr int L = kRowsInFlight<T>;
  const long long half = pts / 2, ahead = pts - half;
  std::vector<T> x(static_cast<size_t>(C * L));
  std::vector<T> out(static_cast<size_t>(C * L));
  for (Index r0 = row_begin; r0 < row_end; r0 += L) {
    const Index rows = std::min<Index>(L, row_end - r0);
    if (rows < L) std::fill(x.begin(), x.end(), std::numeric_limits<T>::quiet_NaN());
    for (Index g = 0; g < rows; ++g) {
      for (Index c = 0; c < C; ++c) x[static_cast<size_t>(c * L + g)] = field(r0 + g, c);
    }
    slide(x.data(), out.data(), C, half, ahead);
    for (Index g = 0; g < rows; ++g) {
      for (Index c = 0; c < C; ++c) result(r0 + g, c) = out[static_cast<size_t>(c * L + g)];
    }
  }
}

template <class T>
utils::RowMajorArray<T> calc_variance(const utils::ConstMatrixView<T>& field, long long pts) {
  const Index R = field.rows();
  utils::RowMajorArray<T> result(R, field.cols());
  constexpr Index L = kVarianceBlockRows<T>;
  const Index blocks = (R + L - 1) / L;
  const long long per_block = std::max<long long>(1, L * field.cols());
  utils::WorkerPool pool(utils::WorkerPool::recommended_thread_count());
  pool.pfor(
      0, blocks,
      [&](long long block) {
        calc_variance_rows(field, pts, result, block * L, std::min<Index>(R, (block + 1) * L));
      },
      (kVarianceElementsPerThread + per_block - 1) / per_block);
  return result;
}

#define QELV_INSTANTIATE(T)                                                                   \
  template utils::RowMajorArray<T> calc_variance<T>(const utils::ConstMatrixView<T>&,       \
                                                    long long);                              \
  template void calc_variance_rows<T>(const utils::ConstMatrixView<T>&, long long,          \
                                      utils::RowMajorArray<T>&, Index, Index);
QELV_INSTANTIATE(float)
QELV_INSTANTIATE(double)
#undef QELV_INSTANTIATE

}  // namespace qelv::proc::algs::fuzzy_dca
