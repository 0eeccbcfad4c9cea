/*
 * Estimates the spectra of two partly correlated noise channels in batches of eight and of sixteen
 * lanes and requires the same bits from both. Each case fixes the input size and the estimator's
 * parameters; estimate() turns these into a plan, a batch and per-gate seeds, and collects three
 * outputs per gate. Inputs and seeds do not depend on the lane count, so a difference can only
 * come from the batching. A final test checks that other widths are rejected.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "proc/algs/bootstrap_dpsd/gate_batch.hpp"
#include "proc/algs/bootstrap_dpsd/ray_estimates.hpp"

namespace dpsd = qelv::proc::algs::bootstrap_dpsd;
using qelv::utils::Index;
using qelv::utils::MatrixStride;
using Sample = std::complex<float>;

namespace {

struct Case {
  // M is the number of samples per gate in the inputs, NFT the number of values per gate in each
  // output.
  Index gates, M, NFT;
  double B, r;
};

// Two channels of `gates` x `M` noise with a silent gate, infinite and NaN samples (one of
// them a NaN with a payload and a positive sign, whose sign a complex product may flip).
struct Inputs {
  Index gates, M;
  std::vector<Sample> h, v;
  std::vector<double> w;

  Inputs(Index g, Index m) : gates(g), M(m) {
    std::mt19937 rng(static_cast<unsigned>(g * 100 + m));
    std::normal_distribution<float> normal;
    for (Index k = 0; k < g * m; ++k) {
      h.emplace_back(normal(rng), normal(rng));
      // Reads the h sample just appended, so h must be extended first. The shared real part
      // correlates the channels and keeps their cross spectrum from being mere noise.
      v.emplace_back(0.8f * h.back().real() + normal(rng), normal(rng));
    }
    for (Index k = 0; k < m; ++k) {
      // A raised cosine shifted by one sample, so that neither end is zero: with m = 7 it starts
      // near 0.146 and peaks at 1 for k = 3.
      w.push_back(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(k + 1) /
                                       static_cast<double>(m + 1)));
    }
    const float inf = std::numeric_limits<float>::infinity();
    std::uint32_t payload = 0x7FC00042u;
    float nan;
    // Copies the bit pattern unchanged; a conversion would give the integer's numeric value
    // instead.
    std::memcpy(&nan, &payload, sizeof nan);
    // The guards keep each gate index inside the array: a case with 17 gates gets the samples for
    // gates 1, 3 and 10 but not those for 20 and 21.
    if (g > 1) at(h, 1, 0) = {};
    if (g > 3) at(v, 3, m / 2) = {0.5f, nan};
    if (g > 10) at(h, 10, m - 1) = {inf, -inf};
    if (g > 20) at(v, 20, 0) = {-inf, 1.0f};
    if (g > 21) at(h, 21, m / 3) = {std::numeric_limits<float>::quiet_NaN(), 0.0f};
  }

  Sample& at(std::vector<Sample>& x, Index gate, Index pulse) const {
    return x[static_cast<std::size_t>(gate * M + pulse)];
  }

  dpsd::IqView view(const std::vector<Sample>& x) const {
    return {x.data(), gates, M, MatrixStride(M, 1)};
  }
};

struct Spectra {
  std::vector<double> hh, vv;
  std::vector<std::complex<double>> hv;
};

// Every gate through batches of `lanes`; gate k draws its offsets from seed k.
Spectra estimate(Index lanes, const Inputs& in, const Case& c) {
  const dpsd::EstimatorPlan plan = dpsd::plan_estimator(in.M, c.NFT, c.B, c.r);
  const dpsd::WindowView w(in.w.data(), in.M, qelv::utils::VectorStride(1));
  dpsd::SpectraBatch batch(plan, w, lanes);
  std::vector<std::uint32_t> seeds(static_cast<std::size_t>(in.gates));
  // Derived from the gate index alone, so gate 3 gets seed 22 whichever batch or lane it falls
  // into.
  for (std::size_t k = 0; k < seeds.size(); ++k) seeds[k] = static_cast<std::uint32_t>(7 * k + 1);
  const auto size = static_cast<std::size_t>(in.gates * c.NFT);
  Spectra s{std::vector<double>(size), std::vector<double>(size),
            std::vector<std::complex<double>>(size)};
  // An exhaustive plan is given no seeds. The outputs hold NFT values per gate, so 23 gates with
  // NFT = 33 fill 759 elements of each.
  dpsd::estimate_gates(batch, in.view(in.h), in.view(in.v), 0, in.gates,
                       plan.replicas.exhaustive ? nullptr : seeds.data(), c.NFT, s.hh.data(),
                       s.vv.data(), s.hv.data());
  return s;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  // Bytes are compared so that NaN results count as equal only when sign and payload agree too.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(T) * a.size()) == 0;
}

class LaneWidthTest : public ::testing::TestWithParam<Case> {};

TEST_P(LaneWidthTest, SixteenLanesGiveTheBitsOfEight) {
  if (!dpsd::lane_width_supported(16)) GTEST_SKIP() << "no AVX-512 on this processor";
  const Case c = GetParam();
  const Inputs in(c.gates, c.M);
  const Spectra eight = estimate(8, in, c), sixteen = estimate(16, in, c);
  EXPECT_TRUE(same_bits(eight.hh, sixteen.hh));
  EXPECT_TRUE(same_bits(eight.vv, sixteen.vv));
  EXPECT_TRUE(same_bits(eight.hv, sixteen.hv));
}

// gates not a multiple of 16 (nor of 8), NFT above and below M, exhaustive and bootstrap.
INSTANTIATE_TEST_SUITE_P(Cases, LaneWidthTest,
                         ::testing::Values(Case{1, 16, 16, 0.0, 0.2}, Case{9, 7, 7, 0.0, 0.0},
                                           Case{17, 64, 64, 0.0, 0.194}, Case{23, 20, 33, 0.0, 0.5},
                                           Case{37, 33, 12, 0.0, 0.3}, Case{24, 64, 64, 25.0, 0.2},
                                           Case{40, 12, 30, 3.0, 0.4}));

TEST(LaneWidth, UnknownWidthIsRefused) {
  const dpsd::EstimatorPlan plan = dpsd::plan_estimator(4, 4, 0.0, 0.0);
  const std::vector<double> w(4, 1.0);
  const dpsd::WindowView view(w.data(), 4, qelv::utils::VectorStride(1));
  EXPECT_FALSE(dpsd::lane_width_supported(4));
  // The plan and window are built beforehand, outside the macro, so the exception can only come
  // from constructing the batch.
  EXPECT_THROW(dpsd::SpectraBatch(plan, view, 4), std::invalid_argument);
  EXPECT_THROW(dpsd::SpectraBatch(plan, view, 32), std::invalid_argument);
}

}  // namespace
