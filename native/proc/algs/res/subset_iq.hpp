#pragma once
// A swath of a sweep's I/Q data around one radial, laid out for averaging in range or in
// azimuth by the caller.

#include "proc/algs/res/errors.hpp"
#include "proc/algs/res/subset_result.hpp"
#include "utils/views.hpp"

namespace qelv::proc::algs::res {

// `iq` holds every pulse of the sweep (columns) for every gate (rows); pulseBoundaries row r
// gives radial r's first and last pulse (inclusive); iranges[0] ... iranges[1] are the
// requested gates (inclusive).
//   K = 1: the requested gates over a pulse window of radial iaz.
//   K > 1, avgStrat 0: for each requested gate its K neighbouring gates (clamped to the
//     matrix) over that window, as range_subset lays them out.
//   K > 1, avgStrat 1: for each requested gate one window from each of K neighbouring
//     radials (clamped to [0, naz)), all cut to a common length, as azimuth_subset.
// The window has swathPulses pulses when swathPulses >= 2, otherwise the radial's own
// count (in azimuth mode the smallest count of the K radials), centred on the radial's
// centre pulse and clipped, never shifted, at the ends of the pulse axis. With shapeOnly
// only the dimensions are computed. Throws ArgumentError or BoundsError with fixed
// messages, std::bad_alloc when the result cannot be allocated.
template <class C>
SubsetResult<C> subset_iq(const utils::ConstMatrixView<C>& iq, long long iaz, long long naz,
                          bool azIncreasing,
                          const utils::ConstMatrixView<long long>& pulseBoundaries,
                          const utils::ConstVectorView<long long>& iranges, long long swathPulses,
                          long long K, long long KOffset, long long avgStrat, bool shapeOnly);

}  // namespace qelv::proc::algs::res
