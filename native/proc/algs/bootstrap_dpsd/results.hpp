#pragma once
// The records the bootstrap DPSD estimator returns: owned dense arrays, moved out by value.

#include <complex>

#include "utils/views.hpp"

namespace qelv::proc::algs::bootstrap_dpsd {

// Spectra of one range gate, NFT bins each, zero Doppler at position NFT / 2.
struct SingleSpectrumResult {
  utils::ColumnArray<double> sHH;
  utils::ColumnArray<double> sVV;
  utils::ColumnArray<std::complex<double>> sHV;
};

// The spectra of every gate stacked: one row per gate, NK x NFT.
struct MultipleSpectraResult {
  utils::RowMajorArray<double> sHH;
  utils::RowMajorArray<double> sVV;
  utils::RowMajorArray<std::complex<double>> sHV;
};

// Polarimetric spectra of a ray, one row per group of K gates.
struct ProcessRayResult {
  utils::RowMajorArray<double> sHHdB;
  utils::RowMajorArray<double> sVVdB;
  utils::RowMajorArray<double> sZDRdB;
  utils::RowMajorArray<double> sRhoHV;
};

}  // namespace qelv::proc::algs::bootstrap_dpsd
