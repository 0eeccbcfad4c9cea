#pragma once

namespace qelv::proc::algs::bootstrap_dpsd {

// Powers, energies and magnitudes below this count as zero: the guard of every division.
inline constexpr double kTiny = 1e-30;

}  // namespace qelv::proc::algs::bootstrap_dpsd
