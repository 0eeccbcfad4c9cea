#pragma once
// Single-precision transforms of replicas laid out side by side, one series per lane.

#include <complex>
#include <memory>

#include "utils/views.hpp"

namespace qelv::proc::algs::bootstrap_dpsd {

// Element k of kLanes series: their real parts, then their imaginary parts. A row of these
// is the layout the vectorised transform works in, so nothing is copied into or out of it.
template <utils::Index kLanes>
struct alignas(kLanes * sizeof(float)) LaneComplex {
  float re[kLanes];
  float im[kLanes];
};

// Series transformed together, one per lane of a vector register: 8 always, 16 where the
// processor has AVX-512. The width changes no bit of any lane's transform.
bool lane_width_supported(utils::Index lanes);

class LaneTransform {
 public:
  // Throws std::invalid_argument "unsupported vector width" for a width the processor lacks.
  LaneTransform(utils::Index NFT, utils::Index lanes);
  ~LaneTransform();
  LaneTransform(const LaneTransform&) = delete;
  LaneTransform& operator=(const LaneTransform&) = delete;

  // Forward (e^(-2 pi i kn / N)), unnormalised transform of each lane of row[0 .. NFT), in
  // place, on the calling thread; the row's width must be the transform's.
  void forward(LaneComplex<8>* row) const;
  void forward(LaneComplex<16>* row) const;

 private:
  struct Plan;
  std::unique_ptr<Plan> plan_;
};

}  // namespace qelv::proc::algs::bootstrap_dpsd
