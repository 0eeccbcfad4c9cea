/*
 * Spreads the gates of a ray over a worker pool. computeMultipleSpectra checks the arguments,
 * sizes the result and cuts the gates into pieces of whole batches; each piece then calls
 * estimate_gates, which steps through its gates one batch at a time. Pieces cover disjoint rows,
 * so they write to the shared result without locking.
 */
#include "proc/algs/bootstrap_dpsd/ray_estimates.hpp"

#include <algorithm>
#include <stdexcept>

#include "utils/worker_pool.hpp"

namespace qelv::proc::algs::bootstrap_dpsd {

void estimate_gates(SpectraBatch& batch, const IqView& VH, const IqView& VV, Index first,
                    Index last, const std::uint32_t* seeds, Index NFT, double* sHH, double* sVV,
                    std::complex<double>* sHV) {
  // The last batch may be short: 20 gates in batches of 8 run as 8, 8 and 4, starting at rows 0, 8
  // and 16.
  for (Index k = first; k < last; k += batch.gates()) {
    const Index count = std::min(batch.gates(), last - k);
    const Index row = k - first;
    batch.run(VH, VV, k, count, seeds ? seeds + row : nullptr, sHH + row * NFT,
              sVV + row * NFT, sHV + row * NFT);
  }
}

MultipleSpectraResult computeMultipleSpectra(const IqView& VH, const IqView& VV,
                                             const WindowView& w, long long NK, long long M,
                                             long long NFT, double B, double r) {
  if (VH.rows() != NK || VV.rows() != NK || VH.cols() != M || VV.cols() != M) {
    throw std::invalid_argument("VH and VV must have shape (NK, M)");
  }
  if (w.size() != M) throw std::invalid_argument("w must have length M");
  MultipleSpectraResult result;
  if (NK == 0) {
    // No gate checks NFT, but a negative column count cannot be allocated.
    if (NFT < 0) throw std::invalid_argument("NFT must be positive");
    result.sHH.resize(0, NFT);
    result.sVV.resize(0, NFT);
    result.sHV.resize(0, NFT);
    return result;
  }
  // Every gate would fail the same checks, so they are made once, in the per-gate order.
  check_sizes(M, NFT);
  const EstimatorPlan plan = plan_estimator(M, NFT, B, r);
  const Index lanes = lanes_for(NK);
  const Index gates = std::min<Index>(lanes, NK);
  result.sHH.resize(NK, NFT);
  result.sVV.resize(NK, NFT);
  result.sHV.resize(NK, NFT);

  utils::WorkerPool pool(utils::WorkerPool::recommended_thread_count());
  const long long batches = (NK + gates - 1) / gates;
  const long long pieces =
      std::min(batches, kPiecesPerThread * static_cast<long long>(pool.thread_count()));
  pool.pfor(0, pieces, [&](long long piece) {
    // A piece ends where the next begins, so no gate is skipped or done twice. With NK = 100,
    // gates = 16 and 4 pieces, the 7 batches split at 0, 1, 3, 5 and 7, giving first gates 0, 16,
    // 48 and 80; the end, 112, is cut to 100.
    const Index first = piece * batches / pieces * gates;
    const Index last = std::min((piece + 1) * batches / pieces * gates, NK);
    // One batch per piece, because run may create its narrow fallback and so must not be shared
    // between threads.
    SpectraBatch batch(plan, w, lanes);
    const auto seeds = plan.replicas.exhaustive ? std::vector<std::uint32_t>()
                                                : read_seeds(last - first);
    estimate_gates(batch, VH, VV, first, last, seeds.empty() ? nullptr : seeds.data(), NFT,
                   result.sHH.row(first).data(), result.sVV.row(first).data(),
                   result.sHV.row(first).data());
  });
  return result;
}

}  // namespace qelv::proc::algs::bootstrap_dpsd
