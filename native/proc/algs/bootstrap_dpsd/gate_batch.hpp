#pragma once
// The estimator proper, for a batch of gates that share M, NFT, w, B and r: one gate per
// lane, replica after replica built, transformed and summed side by side in a row that
// stays in cache. A batch of one gate is the single-spectrum estimator.

#include <complex>
#include <cstdint>
#include <memory>

#include "proc/algs/bootstrap_dpsd/extended_series.hpp"
#include "proc/algs/bootstrap_dpsd/fft_rows.hpp"
#include "proc/algs/bootstrap_dpsd/replica_offsets.hpp"
#include "utils/views.hpp"

namespace qelv::proc::algs::bootstrap_dpsd {

using IqView = utils::ConstMatrixView<Sample>;
using WindowView = utils::ConstVectorView<double>;

// Throws std::invalid_argument "M must be positive", then "NFT must be positive".
void check_sizes(long long M, long long NFT);

// What every gate of a call shares once M and NFT are known to be positive.
struct EstimatorPlan {
  Index NFT = 0;
  SeriesShape shape;
  ReplicaCount replicas;
};

// Checks r, then B (std::invalid_argument with the fixed messages).
EstimatorPlan plan_estimator(Index M, Index NFT, double B, double r);

class SpectraBatch {
 public:
  // All working memory for a batch, allocated here: std::bad_alloc when the per-replica
  // tables or the rows cannot exist, before any gate is touched.
  SpectraBatch(const EstimatorPlan& plan, const WindowView& w);

  Index gates() const { return kLanes; }

  // Spectra of the gates first ... first + count - 1 (rows of VH and VV, count <= gates()).
  // Output row i (NFT values at sHH + i * NFT, ...) receives gate first + i, centred.
  // In bootstrap mode gate first + i draws its offsets from seeds[i].
  void run(const IqView& VH, const IqView& VV, Index first, Index count,
           const std::uint32_t* seeds, double* sHH, double* sVV, std::complex<double>* sHV);

 private:
  // The extended series of one channel of the gate in lane l, and its replicas' amplitude
  // factors.
  void load_lane(const SampleView& x, const Junction& junction, Index l, LaneComplex* series,
                 double* amplitudes);
  void clear_lanes(Index from);
  // Sums over the replicas of every bin; exact_cross takes the cross terms through the IEEE
  // complex product (infinity recovery), for batches where the plain sums met a NaN.
  void sum_replicas(bool exact_cross);
  bool cross_has_nan(Index count) const;

  EstimatorPlan plan_;
  Index M_, T_, F_, L_;
  double D_ = 0.0;
  LaneTransform transform_;
  utils::ColumnArray<double> w_;
  std::unique_ptr<LaneComplex[]> series_h_, series_v_;  // L elements
  std::unique_ptr<LaneComplex[]> row_h_, row_v_;        // NFT elements
  utils::ColumnArray<double> amplitudes_h_, amplitudes_v_;  // [replica][lane]
  utils::ColumnArray<Index> offsets_;                        // [lane][replica], bootstrap
  utils::ColumnArray<double> energies_;
  utils::ColumnArray<Sample> series_;
  utils::ColumnArray<double> power_;
  // [bin][lane]
  utils::ColumnArray<double> sum_h_, sum_v_, sum_re_, sum_im_;
};

}  // namespace qelv::proc::algs::bootstrap_dpsd
