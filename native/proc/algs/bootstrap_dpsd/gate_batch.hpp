#pragma once
// The estimator proper, for a batch of gates that share M, NFT, w, B and r: the replicas of
// every gate are built side by side, transformed by one batched call per channel, and
// averaged gate by gate. A batch of one gate is the single-spectrum estimator.

#include <complex>
#include <cstdint>

#include "proc/algs/bootstrap_dpsd/extended_series.hpp"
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

// Gates per batch: enough rows for the transforms to run all lanes of the vector unit and
// to amortise the per-call cost, few enough to stay in cache.
Index gates_per_batch(const EstimatorPlan& plan);

class SpectraBatch {
 public:
  // All working memory for up to `gates` gates, allocated here: std::bad_alloc when the
  // replica matrices cannot exist, before any gate is touched.
  SpectraBatch(const EstimatorPlan& plan, const WindowView& w, Index gates);

  Index gates() const { return gates_; }

  // Spectra of the gates first ... first + count - 1 (rows of VH and VV, count <= gates()).
  // Output row i (NFT values at sHH + i * NFT, ...) receives gate first + i, centred.
  // In bootstrap mode gate first + i draws its offsets from seeds[i].
  void run(const IqView& VH, const IqView& VV, Index first, Index count,
           const std::uint32_t* seeds, double* sHH, double* sVV, std::complex<double>* sHV);

 private:
  void build_replicas(const SampleView& x, const Junction& junction, Sample* rows);
  void average(const Sample* h_rows, const Sample* v_rows, double* sHH, double* sVV,
               std::complex<double>* sHV);

  EstimatorPlan plan_;
  Index gates_, M_, T_, F_;
  double D_ = 0.0;
  utils::ColumnArray<double> doubled_w_;  // w[0], w[0], w[1], w[1], ...
  utils::ColumnArray<Sample> replicas_h_, replicas_v_;
  utils::ColumnArray<Index> offsets_;
  utils::ColumnArray<double> energies_;
  utils::ColumnArray<Sample> series_;
  utils::ColumnArray<double> power_;
  utils::ColumnArray<double> sum_h_, sum_v_, sum_re_, sum_im_;
};

}  // namespace qelv::proc::algs::bootstrap_dpsd
