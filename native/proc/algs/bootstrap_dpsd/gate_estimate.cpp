/*
 * Computes the spectra of one gate as a batch of one: sizes and parameters are checked first, then
 * a plan and a SpectraBatch are built, and the batch writes straight into the arrays of the
 * returned result.
 */
#include "proc/algs/bootstrap_dpsd/gate_estimate.hpp"

#include <stdexcept>

#include "proc/algs/bootstrap_dpsd/gate_batch.hpp"

namespace qelv::proc::algs::bootstrap_dpsd {

SingleSpectrumResult computeSingleSpectrum(const SampleView& VH, const SampleView& VV,
                                           const utils::ConstVectorView<double>& w,
                                           long long M, long long NFT, double B, double r) {
  check_sizes(M, NFT);
  if (VH.size() != M || VV.size() != M || w.size() != M) {
    throw std::invalid_argument("VH, VV, and w must have length M");
  }
  const EstimatorPlan plan = plan_estimator(M, NFT, B, r);
  SpectraBatch batch(plan, w, lanes_for(1));
  SingleSpectrumResult result;
  result.sHH.resize(NFT);
  result.sVV.resize(NFT);
  result.sHV.resize(NFT);
  // A single row laid over the caller's samples with their own stride; the row step can be 0
  // because only row 0 is read.
  const IqView h(VH.data(), 1, M, utils::MatrixStride(0, VH.innerStride()));
  const IqView v(VV.data(), 1, M, utils::MatrixStride(0, VV.innerStride()));
  const auto seeds = plan.replicas.exhaustive ? std::vector<std::uint32_t>() : read_seeds(1);
  batch.run(h, v, 0, 1, seeds.data(), result.sHH.data(), result.sVV.data(), result.sHV.data());
  return result;
}

}  // namespace qelv::proc::algs::bootstrap_dpsd
