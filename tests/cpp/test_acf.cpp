/*
 * Computes lagged products of two pseudo-random complex inputs at four and eight lanes and
 * compares the results bit by bit. Each parameterised test builds its inputs from a shape, runs
 * the fixed product list over every gate, and then checks one width against the other, one storage
 * order against the other, or the power against a plain scalar sum. Widths the processor lacks are
 * passed over. A last test checks that an unknown width is rejected.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "proc/algs/acf/compute_ray.hpp"

namespace acf = qelv::proc::algs::acf;
using qelv::utils::ColumnArray;
using qelv::utils::Index;
using qelv::utils::MatrixStride;
using qelv::utils::VectorStride;

namespace {

struct Shape {
  Index gates, pulses, step;  // step: columns of storage per pulse (2: every other column)
};

// Two inputs of `gates` x `pulses` samples, read every `step` columns of their storage, with
// NaN and infinite samples in a few gates.
struct Inputs {
  Shape shape;
  std::vector<std::complex<float>> h, v;

  explicit Inputs(Shape s) : shape(s) {
    // The seed depends on the shape alone, so a failing shape sees the same samples again on the
    // next run with the same library.
    std::mt19937 rng(static_cast<unsigned>(s.gates * 1000 + s.pulses));
    std::normal_distribution<float> normal;
    const std::size_t size = static_cast<std::size_t>(s.gates * s.pulses * s.step);
    for (std::size_t k = 0; k < size; ++k) {
      // Columns that the view skips are filled with noise too, so a walk that ignored the step
      // would read plausible but different samples and change the result.
      h.emplace_back(normal(rng), normal(rng));
      v.emplace_back(normal(rng), normal(rng));
    }
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    at(h, s.gates / 2, s.pulses - 1) = {inf, 0.0f};
    at(v, s.gates - 1, 0) = {1.0f, nan};
    // Gate 9 exists only from ten gates up. With 17 gates the special samples land in gates 8 and
    // 9 of h and gate 16 of v, and the other gates stay finite.
    if (s.gates > 9) at(h, 9, s.pulses / 2) = {-inf, inf};
  }

  std::complex<float>& at(std::vector<std::complex<float>>& x, Index gate, Index pulse) const {
    // With 67 pulses and a step of 2, gate 1, pulse 3 is element (1 * 67 + 3) * 2 = 140, the same
    // place the strides of view() lead to.
    return x[static_cast<std::size_t>((gate * shape.pulses + pulse) * shape.step)];
  }

  acf::IqView view(const std::vector<std::complex<float>>& x) const {
    return {x.data(), shape.gates, shape.pulses,
            MatrixStride(shape.pulses * shape.step, shape.step)};
  }
};

// (first, second, lag): powers, a cross product, short lags summed beside them and lags too
// long for a shared window.
struct ProductSpec {
  // Positions in the input array that correlate() builds: 0 is h, 1 is v.
  std::size_t first, second;
  long long lag;
};
// The first entry must stay the lag-0 product of v with itself, since the power test reads
// results[0]. Some lags exceed the pulse count of some shapes, such as 70 with 5 pulses, so the
// case without overlapping pulses is covered as well.
const std::vector<ProductSpec> kProducts = {{1, 1, 0},   {0, 1, 0},   {0, 0, 0},  {0, 0, 1},
                                            {0, 0, -1},  {1, 0, 3},   {0, 0, 70}, {0, 1, -70},
                                            {0, 0, 129}, {1, 1, -200}};

std::vector<ColumnArray<std::complex<double>>> correlate(int lanes, const Inputs& in) {
  const acf::IqView inputs[2] = {in.view(in.h), in.view(in.v)};
  // All result arrays are allocated before any view is taken: the products hold pointers into
  // them, and resizing an array later would leave its view dangling.
  std::vector<ColumnArray<std::complex<double>>> results(
      kProducts.size(), ColumnArray<std::complex<double>>::Zero(in.shape.gates));
  std::vector<acf::LaggedProduct> products;
  for (std::size_t k = 0; k < kProducts.size(); ++k) {
    products.push_back({kProducts[k].first, kProducts[k].second, kProducts[k].lag,
                        qelv::utils::view_of(results[k])});
  }
  acf::correlate_gates_in_lanes(lanes, inputs, 2, products.data(), products.size(), 0,
                                in.shape.gates);
  return results;
}

bool same_bits(const ColumnArray<std::complex<double>>& a,
               const ColumnArray<std::complex<double>>& b) {
  // Comparing bytes lets a NaN match an identical NaN, which == would not, and tells -0.0 from
  // 0.0, which == would not either. The sizes are compared first so that memcmp stays inside both
  // arrays.
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), sizeof(std::complex<double>) * a.size()) == 0;
}

class LaneWidthTest : public ::testing::TestWithParam<Shape> {};

TEST_P(LaneWidthTest, EightLanesGiveTheBitsOfFour) {
  if (!acf::lane_width_supported(8)) GTEST_SKIP() << "no AVX-512 on this processor";
  const Inputs in(GetParam());
  const auto four = correlate(4, in), eight = correlate(8, in);
  for (std::size_t k = 0; k < kProducts.size(); ++k) {
    EXPECT_TRUE(same_bits(four[k], eight[k])) << "product " << k;
  }
}

// The same samples stored pulse-major, (pulses, gates) rows, viewed as (gates, pulses): the
// pulse-major walk must give the bits of the blocks, at either width.
std::vector<ColumnArray<std::complex<double>>> correlate_pulse_major(int lanes, const Inputs& in) {
  const Index gates = in.shape.gates, pulses = in.shape.pulses;
  std::vector<std::complex<float>> h(static_cast<std::size_t>(gates * pulses)), v(h.size());
  const acf::IqView gh = in.view(in.h), gv = in.view(in.v);
  for (Index g = 0; g < gates; ++g) {
    for (Index p = 0; p < pulses; ++p) {
      // With 7 gates, gate 3 of pulse 2 goes to 2 * 7 + 3 = 17. Reading through the views drops
      // the skipped columns, so the copy is dense whatever the step.
      h[static_cast<std::size_t>(p * gates + g)] = gh(g, p);
      v[static_cast<std::size_t>(p * gates + g)] = gv(g, p);
    }
  }
  // Neighbouring gates are 1 element apart and neighbouring pulses a whole row of gates, which
  // presents the transposed storage as (gates, pulses) without moving it back.
  const acf::IqView inputs[2] = {{h.data(), gates, pulses, MatrixStride(1, gates)},
                                 {v.data(), gates, pulses, MatrixStride(1, gates)}};
  std::vector<ColumnArray<std::complex<double>>> results(
      kProducts.size(), ColumnArray<std::complex<double>>::Zero(gates));
  std::vector<acf::LaggedProduct> products;
  for (std::size_t k = 0; k < kProducts.size(); ++k) {
    products.push_back({kProducts[k].first, kProducts[k].second, kProducts[k].lag,
                        qelv::utils::view_of(results[k])});
  }
  acf::correlate_gates_in_lanes(lanes, inputs, 2, products.data(), products.size(), 0, gates);
  return results;
}

TEST_P(LaneWidthTest, PulseMajorInputGivesTheBitsOfGateMajor) {
  const Inputs in(GetParam());
  for (int lanes : {4, 8}) {
    // Passes over just this width instead of skipping the test, so the other one is still checked.
    if (!acf::lane_width_supported(lanes)) continue;
    const auto gate_major = correlate(lanes, in), pulse_major = correlate_pulse_major(lanes, in);
    for (std::size_t k = 0; k < kProducts.size(); ++k) {
      EXPECT_TRUE(same_bits(gate_major[k], pulse_major[k])) << "lanes " << lanes << " product " << k;
    }
  }
}

TEST_P(LaneWidthTest, PowerIsTheSumOfSquaresInPulseOrder) {
  // Both widths against a scalar sum, so that they cannot agree on a wrong answer.
  const Inputs in(GetParam());
  // Product 0 pairs v with itself, so the infinities placed in h do not reach this sum; only the
  // NaN in the last gate of v does.
  const acf::IqView v = in.view(in.v);
  for (int lanes : {4, 8}) {
    if (!acf::lane_width_supported(lanes)) continue;
    const auto results = correlate(lanes, in);
    for (Index g = 0; g < in.shape.gates; ++g) {
      double sum = 0.0;
      for (Index p = 0; p < in.shape.pulses; ++p) {
        const double re = v(g, p).real(), im = v(g, p).imag();
        // The square of a float is exact in double, so fma rounds just once, when the two squares
        // are added. Exact equality below then depends on adding the pulses in this same order.
        sum += std::fma(re, re, im * im);
      }
      const std::complex<double> power = results[0](g);
      if (std::isfinite(sum)) {
        EXPECT_EQ(power, std::complex<double>(sum / static_cast<double>(in.shape.pulses), 0.0))
            << "lanes " << lanes << " gate " << g;
        // The equality above accepts -0.0 as 0.0, so the sign of the imaginary part needs its own
        // check.
        EXPECT_FALSE(std::signbit(power.imag()));
      } else {
        // For a gate with a NaN sample, it is enough that the result is visibly not finite; its
        // exact form is left open here.
        EXPECT_TRUE(std::isnan(power.real()) || std::isnan(power.imag()) ||
                    std::isinf(power.real()));
      }
    }
  }
}

// Gate counts such as 7, 17 and 33 leave a remainder at both widths, while 12 does so only at
// eight lanes and 16 at neither. Pulse counts fall on and just past multiples of 64, and down to a
// single pulse.
INSTANTIATE_TEST_SUITE_P(Shapes, LaneWidthTest,
                         ::testing::Values(Shape{1, 1, 1}, Shape{7, 5, 1}, Shape{9, 64, 1},
                                           Shape{16, 65, 1}, Shape{17, 130, 1}, Shape{33, 300, 1},
                                           Shape{12, 67, 2}, Shape{23, 131, 3}, Shape{75, 2, 1},
                                           Shape{70, 37, 1}));

TEST(LaneWidth, UnknownWidthIsRefused) {
  const acf::IqView none(nullptr, 0, 1, MatrixStride(1, 1));
  EXPECT_FALSE(acf::lane_width_supported(6));
  // The gate range and the product list are empty, so the null pointers give nothing to read and
  // the width is what the call has to reject.
  EXPECT_THROW(acf::correlate_gates_in_lanes(6, &none, 1, nullptr, 0, 0, 0), std::invalid_argument);
}

}  // namespace
