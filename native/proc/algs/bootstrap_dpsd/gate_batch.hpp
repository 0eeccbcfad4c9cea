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

// The lanes of a batch for a call of `gates` gates: the widest width the processor has
// (lane_width_supported), unless the narrowest already holds every gate.
Index lanes_for(Index gates);

class SpectraBatch {
 public:
  // All working memory for a batch of `lanes` gates, allocated here: std::bad_alloc when the
  // per-replica tables or the rows cannot exist, before any gate is touched;
  // std::invalid_argument "unsupported vector width" for a width the processor lacks.
  // The width changes no bit of any result.
  SpectraBatch(const EstimatorPlan& plan, const WindowView& w, Index lanes);
  ~SpectraBatch();

  Index gates() const { return lanes_; }

  // Spectra of the gates first ... first + count - 1 (rows of VH and VV, count <= gates()).
  // Output row i (NFT values at sHH + i * NFT, ...) receives gate first + i, centred.
  // In bootstrap mode gate first + i draws its offsets from seeds[i].
  void run(const IqView& VH, const IqView& VV, Index first, Index count, const std::uint32_t* seeds,
           double* sHH, double* sVV, std::complex<double>* sHV);

  // The batch at one vector width.
  class Lanes;

 private:
  Index lanes_;
  EstimatorPlan plan_;
  WindowView w_;
  std::unique_ptr<Lanes> batch_;
  std::unique_ptr<Lanes> narrow_;  // made when a wider batch leaves gates to eight lanes
};

}  // namespace qelv::proc::algs::bootstrap_dpsd
