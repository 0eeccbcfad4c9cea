#pragma once
// Bootstrap (or exhaustive) spectra of one range gate.

#include "proc/algs/bootstrap_dpsd/extended_series.hpp"
#include "proc/algs/bootstrap_dpsd/results.hpp"

namespace qelv::proc::algs::bootstrap_dpsd {

// Averaged H and V power spectra and HV* cross-spectrum of T replica windows of the
// junction-matched extended series, each rescaled to the energy of the measured series,
// tapered by w, cut or zero-padded to NFT points and transformed; centred bin order.
// B = +-0 or +inf enumerates every window (exhaustive), a whole B in 1 ... 2^63 draws B
// windows at random; r sets the extension, round(M * r) samples at each end.
// Throws std::invalid_argument for bad arguments, std::bad_alloc when buffers cannot exist.
SingleSpectrumResult computeSingleSpectrum(const SampleView& VH, const SampleView& VV,
                                           const utils::ConstVectorView<double>& w,
                                           long long M, long long NFT, double B, double r);

}  // namespace qelv::proc::algs::bootstrap_dpsd
