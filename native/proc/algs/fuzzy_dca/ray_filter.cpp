#include "proc/algs/fuzzy_dca/ray_filter.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "proc/algs/fuzzy_dca/aggregation.hpp"
#include "proc/algs/fuzzy_dca/variance.hpp"
#include "utils/worker_pool.hpp"

namespace qelv::proc::algs::fuzzy_dca {

template <class T>
SpectralRayResult<T> process_ray_s(const utils::ConstMatrixView<T>& PSDH,
                                   const utils::ConstMatrixView<T>& sZDR,
                                   const utils::ConstMatrixView<T>& sRHOHV, long long pts,
                                   T filterStrength) {
  if (sZDR.rows() != PSDH.rows() || sZDR.cols() != PSDH.cols() ||
      sRHOHV.rows() != PSDH.rows() || sRHOHV.cols() != PSDH.cols()) {
    throw std::invalid_argument("all input arrays must have the same shape");
  }
  const utils::Index R = PSDH.rows(), C = PSDH.cols();
  SpectralRayResult<T> result;
  result.zdr_texture.resize(R, C);
  result.rhohv_texture.resize(R, C);
  // Both textures' row blocks in one loop, on one pool.
  constexpr utils::Index L = kVarianceBlockRows<T>;
  const utils::Index blocks = (R + L - 1) / L;
  const long long per_block = std::max<long long>(1, L * C);
  utils::WorkerPool pool(utils::WorkerPool::recommended_thread_count());
  pool.pfor(
      0, 2 * blocks,
      [&](long long task) {
        const bool zdr = task < blocks;
        const utils::Index first = (zdr ? task : task - blocks) * L;
        calc_variance_rows(zdr ? sZDR : sRHOHV, pts,
                           zdr ? result.zdr_texture : result.rhohv_texture, first,
                           std::min<utils::Index>(R, first + L));
      },
      (kVarianceElementsPerThread + per_block - 1) / per_block);
  AggregationResult<T> aggregation =
      calc_aggregation(sZDR, sRHOHV, utils::view_of(std::as_const(result.zdr_texture)),
                       utils::view_of(std::as_const(result.rhohv_texture)), PSDH, filterStrength);
  result.weather_score = std::move(aggregation.weather_score);
  result.weather_ratio = std::move(aggregation.weather_ratio);
  result.filtered_psd_db = std::move(aggregation.filtered_psd_db);
  return result;
}

#define QELV_INSTANTIATE(T)                                                                  \
  template SpectralRayResult<T> process_ray_s<T>(const utils::ConstMatrixView<T>&,           \
                                                 const utils::ConstMatrixView<T>&,           \
                                                 const utils::ConstMatrixView<T>&, long long, T);
QELV_INSTANTIATE(float)
QELV_INSTANTIATE(double)
#undef QELV_INSTANTIATE

}  // namespace qelv::proc::algs::fuzzy_dca
