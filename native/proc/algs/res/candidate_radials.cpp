#include "proc/algs/res/candidate_radials.hpp"

#include "utils/floor_div.hpp"

namespace qelv::proc::algs::res {

CandidateRadials::CandidateRadials(long long iaz, long long naz, bool azIncreasing, long long K,
                                   long long KOffset)
    : step_(azIncreasing ? 1 : -1), naz_(naz), K_(K) {
  // Formed exactly: iaz is any 64-bit value, and it is not normalised in this mode.
  const long long half = utils::floor_div(K, 2);
  first_ = azIncreasing ? WideIndex(iaz) + KOffset - half : WideIndex(iaz) + half - KOffset;
}

long long CandidateRadials::next_distinct(long long k) const {
  const WideIndex value = raw(k);
  WideIndex next = WideIndex(k) + 1;
  if (step_ > 0) {
    if (value >= naz_ - 1) return K_;                // saturated at the last radial from here on
    if (value < 0) next = WideIndex(k) + 1 - value;  // radial 0 until the raw value reaches 1
  } else {
    if (value <= 0) return K_;  // saturated at radial 0 from here on
    if (value > naz_ - 1) next = WideIndex(k) + 1 + value - (naz_ - 1);
  }
  return next < K_ ? static_cast<long long>(next) : K_;
}

}  // namespace qelv::proc::algs::res
