// The only translation unit that includes pocketfft; its thread pool is never used.
#define POCKETFFT_NO_MULTITHREADING
#include "proc/algs/bootstrap_dpsd/fft_rows.hpp"

#include "utils/cpu_features.hpp"

#include <pocketfft_hdronly.h>

// Every standard header pocketfft includes, named here so that its second inclusion below, in
// a namespace of its own, can add nothing but pocketfft's own code.
#include <array>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace qelv::proc::algs::bootstrap_dpsd {

namespace {

using utils::Index;

// The transform of every lane of a row at once: pocketfft's complex passes on vectors of
// kLanes floats, lane l of each vector being series l.
namespace lanes8 {

namespace pf = pocketfft::detail;
constexpr Index kLanes = 8;
typedef float Floats __attribute__((vector_size(kLanes * sizeof(float))));
using Plan = pf::pocketfft_c<float>;
static_assert(sizeof(pf::cmplx<Floats>) == sizeof(LaneComplex<kLanes>));

std::shared_ptr<Plan> plan(std::size_t length) { return pf::get_plan<Plan>(length); }

void forward(const Plan& plan, LaneComplex<kLanes>* row) {
  plan.exec(reinterpret_cast<pf::cmplx<Floats>*>(row), 1.0f, pf::FORWARD);
}

}  // namespace lanes8

#if defined(__x86_64__) && defined(__AVX2__)
// Sixteen floats a vector, for processors with AVX-512, chosen at run time. pocketfft is
// compiled a second time here, for that target, in a namespace of its own, so that none of
// its code shared with the eight-lane path is built for AVX-512. The file is compiled
// without loop vectorization: pocketfft works on whole vectors already, and the vectorizer's
// complex-product patterns would fuse the plan's twiddle products under AVX-512.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw")
namespace lanes16 {

#undef POCKETFFT_HDRONLY_H
#include <pocketfft_hdronly.h>

namespace pf = pocketfft::detail;
constexpr Index kLanes = 16;
typedef float Floats __attribute__((vector_size(kLanes * sizeof(float))));
using Plan = pf::pocketfft_c<float>;
static_assert(sizeof(pf::cmplx<Floats>) == sizeof(LaneComplex<kLanes>));

std::shared_ptr<Plan> plan(std::size_t length) { return pf::get_plan<Plan>(length); }

void forward(const Plan& plan, LaneComplex<kLanes>* row) {
  plan.exec(reinterpret_cast<pf::cmplx<Floats>*>(row), 1.0f, pf::FORWARD);
}

}  // namespace lanes16
#pragma GCC pop_options
#define QELV_DPSD_HAS_LANES16 1
#endif

}  // namespace

bool lane_width_supported(Index lanes) {
  if (lanes == 8) return true;
#if defined(QELV_DPSD_HAS_LANES16)
  if (lanes == 16) return utils::has_avx512();
#endif
  return false;
}

// One of the two plans exists, that of the transform's width.
struct LaneTransform::Plan {
  std::shared_ptr<lanes8::Plan> narrow;
#if defined(QELV_DPSD_HAS_LANES16)
  std::shared_ptr<lanes16::Plan> wide;
#endif
};

LaneTransform::LaneTransform(Index NFT, Index lanes) : plan_(new Plan) {
  if (!lane_width_supported(lanes)) throw std::invalid_argument("unsupported vector width");
  const auto length = static_cast<std::size_t>(NFT);
#if defined(QELV_DPSD_HAS_LANES16)
  if (lanes == 16) {
    plan_->wide = lanes16::plan(length);
    return;
  }
#endif
  plan_->narrow = lanes8::plan(length);
}

LaneTransform::~LaneTransform() = default;

void LaneTransform::forward(LaneComplex<8>* row) const { lanes8::forward(*plan_->narrow, row); }

void LaneTransform::forward([[maybe_unused]] LaneComplex<16>* row) const {
#if defined(QELV_DPSD_HAS_LANES16)
  lanes16::forward(*plan_->wide, row);
#endif
}

}  // namespace qelv::proc::algs::bootstrap_dpsd
