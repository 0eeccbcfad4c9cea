#pragma once
// Single-precision transforms of replicas laid out side by side, one series per lane.

#include <complex>
#include <memory>

#include "utils/views.hpp"

namespace qelv::proc::algs::bootstrap_dpsd {

// Series transformed together, one per lane of a vector register.
inline constexpr utils::Index kLanes = 8;

// Element k of kLanes series: their real parts, then their imaginary parts. A row of these
// is the layout the vectorised transform works in, so nothing is copied into or out of it.
struct alignas(32) LaneComplex {
  float re[kLanes];
  float im[kLanes];
};

class LaneTransform {
 public:
  explicit LaneTransform(utils::Index NFT);
  ~LaneTransform();
  LaneTransform(const LaneTransform&) = delete;
  LaneTransform& operator=(const LaneTransform&) = delete;

  // Forward (e^(-2 pi i kn / N)), unnormalised transform of each lane of row[0 .. NFT), in
  // place, on the calling thread.
  void forward(LaneComplex* row) const;

 private:
  struct Plan;
  std::unique_ptr<Plan> plan_;
};

}  // namespace qelv::proc::algs::bootstrap_dpsd
