#include "proc/algs/res/subset_iq.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <vector>

#include "proc/algs/res/azimuth_subset.hpp"
#include "proc/algs/res/candidate_radials.hpp"
#include "proc/algs/res/checked_size.hpp"
#include "proc/algs/res/normalize_index.hpp"
#include "proc/algs/res/pulse_window.hpp"
#include "proc/algs/res/range_subset.hpp"

namespace qelv::proc::algs::res {

namespace {

constexpr long long kAutomaticWidth = std::numeric_limits<long long>::max();

// A radial whose last pulse lies before its first would give a window of negative width.
[[noreturn]] void throw_negative_width() {
  throw ArgumentError("pulseBoundaries has a radial whose last pulse precedes its first");
}

long long gate_count(const utils::ConstVectorView<long long>& iranges) {
  long long span = 0, ngates = 0;
  if (__builtin_sub_overflow(iranges[1], iranges[0], &span) ||
      __builtin_add_overflow(span, 1, &ngates)) {
    if (iranges[1] < iranges[0]) throw ArgumentError("negative dimensions are not allowed");
    throw ArgumentError("iranges spans more gates than a 64-bit count holds");
  }
  if (ngates < 0) throw ArgumentError("negative dimensions are not allowed");
  return ngates;
}

// The requested gates must lie inside the matrix (single-radial and azimuth modes).
void require_gates_inside(long long first_gate, long long ngates, long long gates) {
  if (first_gate < 0 || !sum_at_most(first_gate, ngates, gates)) {
    throw BoundsError("range indices are out of bounds");
  }
}

// The result matrix at its final size; a size that does not fit is an allocation that
// cannot succeed.
template <class C>
utils::RowMajorArray<C> allocate_swath(long long rows, long long K, long long npulses) {
  constexpr auto max_elements =
      static_cast<long long>(std::numeric_limits<std::ptrdiff_t>::max() / sizeof(C));
  long long total_rows = 0;
  if (__builtin_mul_overflow(rows, K, &total_rows) ||
      !product_at_most(total_rows, npulses, max_elements)) {
    throw std::bad_alloc();
  }
  return utils::RowMajorArray<C>(total_rows, npulses);
}

// Single-radial and range-averaging modes: one window of radial iaz.
template <class C>
SubsetResult<C> subset_one_radial(const utils::ConstMatrixView<C>& iq, long long iaz,
                                  const utils::ConstMatrixView<long long>& pulseBoundaries,
                                  long long first_gate, long long ngates, long long swathPulses,
                                  long long K, long long KOffset, bool shapeOnly) {
  const long long r = normalize_index(iaz, pulseBoundaries.rows(), "iaz");
  const auto radial = radial_of(pulseBoundaries, r);
  if (!radial || radial->centre < 0 || radial->centre >= iq.cols()) {
    throw ArgumentError("Center pulse out of bounds.");
  }
  const long long width = swathPulses >= 2 ? swathPulses : radial->count;
  if (width < 0) throw_negative_width();
  const auto window = pulse_window(radial->centre, width, iq.cols());
  const long long npulses = window.end - window.start + 1;
  if (shapeOnly) return {utils::RowMajorArray<C>(), ngates, npulses};

  if (K == 1) {
    // The plain block is the azimuth gather of a single window.
    require_gates_inside(first_gate, ngates, iq.rows());
    auto result = allocate_swath<C>(ngates, 1, npulses);
    azimuth_subset<C>(iq, utils::view_of(result), ngates, first_gate,
                      utils::ConstVectorView<long long>(&window.start, 1, utils::VectorStride(1)),
                      utils::ConstVectorView<long long>(&window.end, 1, utils::VectorStride(1)));
    return {std::move(result), ngates, npulses};
  }
  // The one failure range_subset can meet on a result sized here, raised before allocating.
  if (iq.rows() == 0) throw BoundsError("IQ subset indices are out of bounds");
  auto result = allocate_swath<C>(ngates, K, npulses);
  range_subset<C>(iq, utils::view_of(result), K, KOffset, ngates, first_gate, window.start,
                  window.end);
  return {std::move(result), ngates, npulses};
}

// Azimuth-averaging mode: one window from each of K neighbouring radials.
template <class C>
SubsetResult<C> subset_radials(const utils::ConstMatrixView<C>& iq, long long iaz, long long naz,
                               bool azIncreasing,
                               const utils::ConstMatrixView<long long>& pulseBoundaries,
                               long long first_gate, long long ngates, long long swathPulses,
                               long long K, long long KOffset, bool shapeOnly) {
  if (naz < 1) throw ArgumentError("naz must be greater than 0");
  const CandidateRadials candidates(iaz, naz, azIncreasing, K, KOffset);
  const auto radial_at = [&](long long k) {
    const long long r = normalize_index(candidates.at(k), pulseBoundaries.rows(), "azimuth index");
    const auto radial = radial_of(pulseBoundaries, r);
    if (!radial || radial->centre < 0 || radial->centre >= iq.cols()) {
      throw ArgumentError("A center pulse is out of bounds.");
    }
    return *radial;
  };
  // A repeated candidate repeats the checks and windows of its first occurrence, so only the
  // distinct ones are visited, in candidate order: a huge K costs neither time nor memory.
  long long smallest_count = kAutomaticWidth;
  for (long long k = 0; k < K; k = candidates.next_distinct(k)) {
    smallest_count = std::min(smallest_count, radial_at(k).count);
  }
  long long width = swathPulses <= 1 ? kAutomaticWidth : swathPulses;
  if (width == kAutomaticWidth) {
    width = smallest_count;
    if (width < 0) throw_negative_width();
  }
  // Every window keeps its start and is cut to the shortest one.
  long long npulses = kAutomaticWidth;
  for (long long k = 0; k < K; k = candidates.next_distinct(k)) {
    const auto window = pulse_window(radial_at(k).centre, width, iq.cols());
    npulses = std::min(npulses, window.end - window.start + 1);
  }
  if (shapeOnly) return {utils::RowMajorArray<C>(), ngates, npulses};

  // The one failure azimuth_subset can meet on a result sized here, raised before allocating.
  require_gates_inside(first_gate, ngates, iq.rows());
  auto result = allocate_swath<C>(ngates, K, npulses);
  if (result.size() == 0) return {std::move(result), ngates, npulses};
  // The result holds at least K samples, so the window lists are smaller than it.
  std::vector<long long> starts(static_cast<std::size_t>(K)), ends(static_cast<std::size_t>(K));
  for (long long k = 0; k < K; ++k) {
    const auto k_index = static_cast<std::size_t>(k);
    starts[k_index] = pulse_window(radial_at(k).centre, width, iq.cols()).start;
    ends[k_index] = starts[k_index] + npulses - 1;
  }
  azimuth_subset<C>(iq, utils::view_of(result), ngates, first_gate,
                    utils::ConstVectorView<long long>(starts.data(), K, utils::VectorStride(1)),
                    utils::ConstVectorView<long long>(ends.data(), K, utils::VectorStride(1)));
  return {std::move(result), ngates, npulses};
}

}  // namespace

template <class C>
SubsetResult<C> subset_iq(const utils::ConstMatrixView<C>& iq, long long iaz, long long naz,
                          bool azIncreasing,
                          const utils::ConstMatrixView<long long>& pulseBoundaries,
                          const utils::ConstVectorView<long long>& iranges, long long swathPulses,
                          long long K, long long KOffset, long long avgStrat, bool shapeOnly) {
  if (K < 1) throw ArgumentError("K must be greater than 0.");
  if (KOffset != 0 && KOffset != 1) {
    throw ArgumentError("Valid values for KOffset: {0(low), 1(high)}");
  }
  if (avgStrat != 0 && avgStrat != 1) {
    throw ArgumentError("Valid values for avgStrat: {0(range), 1(azimuth)}");
  }
  if (pulseBoundaries.cols() < 2) {
    throw ArgumentError("pulseBoundaries must have at least two columns");
  }
  if (iranges.size() < 2) throw ArgumentError("iranges must contain a start and end index");
  const long long ngates = gate_count(iranges);

  if (K == 1 || avgStrat == 0) {
    return subset_one_radial<C>(iq, iaz, pulseBoundaries, iranges[0], ngates, swathPulses, K,
                                KOffset, shapeOnly);
  }
  return subset_radials<C>(iq, iaz, naz, azIncreasing, pulseBoundaries, iranges[0], ngates,
                           swathPulses, K, KOffset, shapeOnly);
}

#define QELV_INSTANTIATE(C)                                                                     \
  template SubsetResult<C> subset_iq<C>(const utils::ConstMatrixView<C>&, long long, long long, \
                                        bool, const utils::ConstMatrixView<long long>&,         \
                                        const utils::ConstVectorView<long long>&, long long,    \
                                        long long, long long, long long, bool);
QELV_INSTANTIATE(std::complex<float>)
QELV_INSTANTIATE(std::complex<double>)
#undef QELV_INSTANTIATE

}  // namespace qelv::proc::algs::res
