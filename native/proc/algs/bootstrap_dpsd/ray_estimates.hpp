#pragma once
// The single-gate spectra of every range gate of a ray, stacked.

#include "proc/algs/bootstrap_dpsd/results.hpp"
#include "proc/algs/bootstrap_dpsd/gate_batch.hpp"

namespace qelv::proc::algs::bootstrap_dpsd {

// Row k of each result is computeSingleSpectrum of row k of VH and VV (each gate with a
// seed of its own in bootstrap mode). Gates run in parallel on a pool of this call.
// M, NFT, B and r are checked only when there is a gate (except that a matrix of no rows
// still needs NFT >= 0 columns).
// Pieces of work per pool thread: each piece allocates its buffers once and runs batch after
// batch in them; several per thread even out the threads' finishing times.
inline constexpr long long kPiecesPerThread = 4;

// Spectra of the gates first ... last - 1, batch by batch on the calling thread: gate k goes to
// row k - first of sHH, sVV and sHV (NFT values each) and, in bootstrap mode, draws its
// offsets from seeds[k - first].
void estimate_gates(SpectraBatch& batch, const IqView& VH, const IqView& VV, Index first,
                    Index last, const std::uint32_t* seeds, Index NFT, double* sHH, double* sVV,
                    std::complex<double>* sHV);

MultipleSpectraResult computeMultipleSpectra(const IqView& VH, const IqView& VV,
                                             const WindowView& w, long long NK, long long M,
                                             long long NFT, double B, double r);

}  // namespace qelv::proc::algs::bootstrap_dpsd
