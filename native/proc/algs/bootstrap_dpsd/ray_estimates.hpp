#pragma once
// The single-gate spectra of every range gate of a ray, stacked.

#include "proc/algs/bootstrap_dpsd/results.hpp"
#include "proc/algs/bootstrap_dpsd/gate_batch.hpp"

namespace qelv::proc::algs::bootstrap_dpsd {

// Row k of each result is computeSingleSpectrum of row k of VH and VV (each gate with a
// seed of its own in bootstrap mode). Gates run in parallel on a pool of this call.
// M, NFT, B and r are checked only when there is a gate (except that a matrix of no rows
// still needs NFT >= 0 columns).
MultipleSpectraResult computeMultipleSpectra(const IqView& VH, const IqView& VV,
                                             const WindowView& w, long long NK, long long M,
                                             long long NFT, double B, double r);

}  // namespace qelv::proc::algs::bootstrap_dpsd
