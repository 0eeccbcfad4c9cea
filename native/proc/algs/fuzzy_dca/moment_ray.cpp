#include "proc/algs/fuzzy_dca/moment_ray.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "utils/velocity.hpp"

namespace qelv::proc::algs::fuzzy_dca {

namespace {

using utils::Index;

// Folds x into [-va, va); wrap(va) = -va.
template <class T>
struct Fold {
  T va, span;
  explicit Fold(T va_) : va(va_), span(T(2) * va_) {}
  T operator()(T x) const {
    const T shifted = x + va;
    const T turns = std::floor(shifted / span);
    return std::fma(-turns, span, shifted) - va;
  }
};

// Index of the axis value nearest to v; the first one wins ties.
template <class T>
Index nearest_bin(const utils::ColumnArray<T>& axis, T v) {
  Index best = 0;
  T best_distance = std::abs(axis(0) - v);
  for (Index j = 1; j < axis.size(); ++j) {
    const T distance = std::abs(axis(j) - v);
    if (distance < best_distance) {
      best = j;
      best_distance = distance;
    }
  }
  return best;
}

struct Row {
  const double* F;
  const double* U;
  Index n;
};

// velocity - vACF, taken across the Nyquist wrap when the unfiltered spectrum dips lower
// between the two velocities' bins than around the wrap and the filter removed at least as
// large a share of the bins between them.
template <class T>
T offset_of(const Row& row, const utils::ColumnArray<T>& axis, T v, T u, T va) {
  if (row.n == 1) return v - u;
  const Index ks = nearest_bin(axis, v), ka = nearest_bin(axis, u);
  if (ks == ka) return v - u;
  const Index lo = std::min(ks, ka), hi = std::max(ks, ka);
  const double inf = std::numeric_limits<double>::infinity();
  double inner = inf, outer = inf;
  Index nan_in = 0, nan_out = 0;
  for (Index j = 0; j < row.n; ++j) {
    const bool in = j >= lo && j <= hi, out = j <= lo || j >= hi;
    const double x = row.U[j];
    const bool filtered_out = std::isnan(row.F[j]);
    if (in) {
      if (x < inner) inner = x;
      nan_in += filtered_out;
    }
    if (out) {
      if (x < outer) outer = x;
      nan_out += filtered_out;
    }
  }
  if (outer <= inner) return v - u;
  const double f_in = static_cast<double>(nan_in) / static_cast<double>(hi - lo + 1);
  const double f_out = static_cast<double>(nan_out) / static_cast<double>(row.n - hi + lo + 1);
  if (f_in < f_out) return v - u;
  return u < v ? v - std::fma(T(2), va, u) : std::fma(T(2), va, v) - u;
}

template <class T>
void moments_of(const Row& row, const utils::ColumnArray<T>& axis, T u, T va, T& velocity,
                T& offset) {
  velocity = std::numeric_limits<T>::quiet_NaN();
  offset = T(0);
  double S = 0.0, peak = 0.0;
  Index k = -1;
  for (Index j = 0; j < row.n; ++j) {
    const double f = row.F[j];
    if (std::isnan(f)) continue;
    S += f;
    if (k < 0 || f > peak) {
      k = j;
      peak = f;
    }
  }
  if (k < 0 || std::isnan(u) || S < 1e-10) return;
  const Fold<T> wrap(va);
  const T peak_velocity = axis(k);
  double D = 0.0;
  for (Index j = 0; j < row.n; ++j) {
    const double f = row.F[j];
    if (std::isnan(f)) continue;
    const double term = f * static_cast<double>(wrap(axis(j) - peak_velocity));
    if (!std::isnan(term)) D += term;
  }
  const T v = wrap(peak_velocity + static_cast<T>(D / S));
  velocity = v;
  if (std::isnan(v)) return;
  offset = offset_of(row, axis, v, u, va);
}

}  // namespace

template <class T>
utils::RowMajorArray<double> db_to_linear_impl(const utils::ConstMatrixView<T>& arr,
                                               utils::WorkerPool& pool) {
  const Index R = arr.rows(), C = arr.cols();
  utils::RowMajorArray<double> out(R, C);
  pool.pfor(0, R, [&](long long r) {
    const T* in = arr.data() + r * arr.outerStride();
    const Index stride = arr.innerStride();
    double* o = out.data() + r * C;
    for (Index c = 0; c < C; ++c) o[c] = ::exp10(static_cast<double>(in[c * stride]) / 10.0);
  });
  return out;
}

template <class T>
utils::RowMajorArray<double> db_to_linear_2d(const utils::ConstMatrixView<T>& arr) {
  utils::WorkerPool pool(utils::WorkerPool::recommended_thread_count());
  return db_to_linear_impl(arr, pool);
}

template <class T>
MomentRayResult<T> process_ray_m_impl(const utils::ConstMatrixView<T>& PSDHFdb,
                                      const utils::ConstMatrixView<T>& PSDHdb,
                                      const utils::ConstVectorView<T>& vACF, T va, bool flipVel,
                                      utils::WorkerPool& pool) {
  const Index R = PSDHFdb.rows(), C = PSDHFdb.cols();
  if (PSDHdb.rows() != R || PSDHdb.cols() != C) {
    throw std::invalid_argument("all input arrays must have the same shape");
  }
  if (vACF.size() != R) {
    throw std::invalid_argument("vACF length must equal the number of spectrum rows");
  }
  const utils::RowMajorArray<double> F = db_to_linear_impl(PSDHFdb, pool);
  const utils::RowMajorArray<double> U = db_to_linear_impl(PSDHdb, pool);
  const utils::ColumnArray<T> axis = utils::velocity_axis<T>(C, va, flipVel, 0, 0);
  MomentRayResult<T> result{utils::ColumnArray<T>(R), utils::ColumnArray<T>(R)};
  pool.pfor(0, R, [&](long long r) {
    const Row row{F.data() + r * C, U.data() + r * C, C};
    moments_of(row, axis, vACF(r), va, result.velocity(r), result.velocity_offset(r));
  });
  return result;
}

template <class T>
MomentRayResult<T> process_ray_m(const utils::ConstMatrixView<T>& PSDHFdb,
                                 const utils::ConstMatrixView<T>& PSDHdb,
                                 const utils::ConstVectorView<T>& vACF, T va, bool flipVel) {
  utils::WorkerPool pool(utils::WorkerPool::recommended_thread_count());
  return process_ray_m_impl(PSDHFdb, PSDHdb, vACF, va, flipVel, pool);
}

#define QELV_INSTANTIATE(T)                                                                  \
  template utils::RowMajorArray<double> db_to_linear_2d<T>(const utils::ConstMatrixView<T>&); \
  template utils::RowMajorArray<double> db_to_linear_impl<T>(const utils::ConstMatrixView<T>&, \
                                                             utils::WorkerPool&);            \
  template MomentRayResult<T> process_ray_m<T>(const utils::ConstMatrixView<T>&,             \
                                               const utils::ConstMatrixView<T>&,             \
                                               const utils::ConstVectorView<T>&, T, bool);   \
  template MomentRayResult<T> process_ray_m_impl<T>(                                         \
      const utils::ConstMatrixView<T>&, const utils::ConstMatrixView<T>&,                    \
      const utils::ConstVectorView<T>&, T, bool, utils::WorkerPool&);
QELV_INSTANTIATE(float)
QELV_INSTANTIATE(double)
#undef QELV_INSTANTIATE

}  // namespace qelv::proc::algs::fuzzy_dca
