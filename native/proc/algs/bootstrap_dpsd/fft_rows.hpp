#pragma once
// Batched single-precision transforms of the replica matrices.

#include <complex>

#include "utils/views.hpp"

namespace qelv::proc::algs::bootstrap_dpsd {

// Rows transformed side by side in one vector register; a batch whose row count is a
// multiple of this runs no row on the slower one-at-a-time path.
utils::Index fft_vector_rows();

// Forward (e^(-2 pi i kn / N)), unnormalised transform of every row of a row-major
// rows x cols matrix, in place, in one call on the calling thread.
void fft_rows(std::complex<float>* matrix, utils::Index rows, utils::Index cols);

}  // namespace qelv::proc::algs::bootstrap_dpsd
