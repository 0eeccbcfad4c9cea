#pragma once

#include "utils/views.hpp"

namespace qelv::proc::algs::res {

// A swath laid out for averaging: iq_subset has ngates*K rows (ngates for K = 1) of
// npulses samples each; it is 0 x 0 when only the shape was asked for.
template <class C>
struct SubsetResult {
  utils::RowMajorArray<C> iq_subset;
  long long ngates;
  long long npulses;
};

}  // namespace qelv::proc::algs::res
