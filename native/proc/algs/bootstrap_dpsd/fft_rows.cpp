// The only translation unit that includes pocketfft; its thread pool is never used.
#define POCKETFFT_NO_MULTITHREADING
#include "proc/algs/bootstrap_dpsd/fft_rows.hpp"

#include <pocketfft_hdronly.h>

#include <vector>

namespace qelv::proc::algs::bootstrap_dpsd {

namespace pf = pocketfft::detail;

struct LaneTransform::Plan {
  std::shared_ptr<pf::pocketfft_c<float>> transform;
  std::size_t length;
};

LaneTransform::LaneTransform(utils::Index NFT)
    : plan_(new Plan{pf::get_plan<pf::pocketfft_c<float>>(static_cast<std::size_t>(NFT)),
                     static_cast<std::size_t>(NFT)}) {}

LaneTransform::~LaneTransform() = default;

void LaneTransform::forward(LaneComplex* row) const {
  using Vector = pf::vtype_t<float>;
  if constexpr (pf::VLEN<float>::val == kLanes && sizeof(Vector) == sizeof(row->re)) {
    static_assert(sizeof(pf::cmplx<Vector>) == sizeof(LaneComplex));
    plan_->transform->exec(reinterpret_cast<pf::cmplx<Vector>*>(row), 1.0f, pf::FORWARD);
  } else {
    // Another vector width: lane by lane. Built without FMA, both paths round alike.
    std::vector<pf::cmplx<float>> series(plan_->length);
    for (utils::Index l = 0; l < kLanes; ++l) {
      for (std::size_t k = 0; k < plan_->length; ++k) series[k] = {row[k].re[l], row[k].im[l]};
      plan_->transform->exec(series.data(), 1.0f, pf::FORWARD);
      for (std::size_t k = 0; k < plan_->length; ++k) {
        row[k].re[l] = series[k].r;
        row[k].im[l] = series[k].i;
      }
    }
  }
}

}  // namespace qelv::proc::algs::bootstrap_dpsd
