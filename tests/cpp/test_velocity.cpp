/*
 * Checks the velocity axis, which runs between two ends set by va and widened by whole folds, and
 * the conversions between bin width, pulse count and a span in bins. Many expectations demand
 * exact equality, so reordering the arithmetic, or fusing or splitting a multiply and add, can
 * fail them even when the result is mathematically the same.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "utils/velocity.hpp"

using namespace qelv::utils;

// A vector lets one expectation compare length and elements together, and an empty array becomes
// an empty vector.
template <class T>
std::vector<T> as_vector(const ColumnArray<T>& a) {
  return std::vector<T>(a.data(), a.data() + a.size());
}

struct AxisCase {
  long long n;
  double va;
  bool flip;
  long long below, above;
  std::vector<double> expected;
};

class VelocityAxisTest : public ::testing::TestWithParam<AxisCase> {};

TEST_P(VelocityAxisTest, SpansBothEndsInBothPrecisions) {
  const auto& c = GetParam();
  EXPECT_EQ(as_vector(velocity_axis<double>(c.n, c.va, c.flip, c.below, c.above)), c.expected);
  // The table's values are all exact in float, so narrowing them adds no rounding of its own.
  std::vector<float> expected_float(c.expected.begin(), c.expected.end());
  EXPECT_EQ(as_vector(velocity_axis<float>(c.n, static_cast<float>(c.va), c.flip, c.below,
                                           c.above)),
            expected_float);
}

// Without flip the axis falls from the upper end to the lower. Each fold moves an end outward by 2
// * va while n stays the same: va 1 with one fold above ends at 1 + 2 = 3. A single sample takes
// the starting end, so va 2, flipped, with one fold below gives -2 - 4 = -6.
INSTANTIATE_TEST_SUITE_P(
    Table, VelocityAxisTest,
    ::testing::Values(AxisCase{5, 10, false, 0, 0, {10, 5, 0, -5, -10}},
                      AxisCase{5, 10, true, 0, 0, {-10, -5, 0, 5, 10}},
                      AxisCase{4, 3, false, 0, 0, {3, 1, -1, -3}},
                      AxisCase{3, 1, true, 0, 1, {-1, 1, 3}},
                      AxisCase{3, 1, false, 1, 0, {1, -1, -3}},
                      AxisCase{1, 7.5, false, 0, 0, {7.5}}, AxisCase{1, 7.5, true, 0, 0, {-7.5}},
                      AxisCase{1, 2, true, 1, 3, {-6}}, AxisCase{0, 7.5, false, 0, 0, {}}));

TEST(VelocityAxis, NegativeCountThrows) {
  try {
    velocity_axis<double>(-1, 1.0, false, 0, 0);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Number of samples, -1, must be non-negative.");
  }
  EXPECT_THROW(velocity_axis<float>(-4, 1.0f, false, 0, 0), std::invalid_argument);
}

TEST(VelocityAxis, ElementsAreStartPlusRoundedStepTimesIndex) {
  // The step is formed in double from the (single-precision) ends; each element rounds the
  // product before the addition and only then drops to T; the last is the end exactly.
  for (long long n : {2LL, 7LL, 64LL, 129LL}) {
    const float va = 13.37f;
    const auto axis = velocity_axis<float>(n, va, false, 0, 0);
    const double start = va, end = -va;
    const double step = (end - start) / static_cast<double>(n - 1);
    for (long long i = 0; i + 1 < n; ++i) {
      // The volatile store forces the product to be rounded to double, so the compiler can't fuse
      // it with the addition below and change the last bit.
      volatile double product = step * static_cast<double>(i);
      EXPECT_EQ(axis(i), static_cast<float>(start + product)) << n << " " << i;
    }
    EXPECT_EQ(axis(n - 1), -va);
  }
  const double va = 0.1;
  const auto axis = velocity_axis<double>(11, va, true, 0, 0);
  EXPECT_EQ(axis(10), va);
  EXPECT_EQ(axis(0), -va);
}

// Two samples leave just the two ends. Two folds above give 4 * va + va and three below give -6 *
// va - va, each rounded once; a separate multiply and add would round twice and could differ.
TEST(VelocityAxis, FoldEndsAreFused) {
  const double va = 0.1;
  const auto axis = velocity_axis<double>(2, va, false, 3, 2);
  EXPECT_EQ(axis(0), std::fma(4.0, va, va));
  EXPECT_EQ(axis(1), std::fma(-6.0, va, -va));
}

TEST(VelocityResolution, EvaluatesLeftToRight) {
  // The exact comparison repeats the order of operations, while the one after it allows a few ulp
  // around the decimal value.
  EXPECT_EQ(velocity_resolution(64, 0.1, 1000), 0.1 / 64 * 1000 * 0.5);
  EXPECT_DOUBLE_EQ(velocity_resolution(64, 0.1, 1000), 0.78125);
  EXPECT_EQ(velocity_resolution_to_pulses(0.78125, 0.1, 1000), 0.1 / ((0.78125 + 0.78125) / 1000));
  EXPECT_DOUBLE_EQ(velocity_resolution_to_pulses(0.78125, 0.1, 1000), 64.0);
  // A zero count divides by floating-point zero, which gives infinity and no exception.
  EXPECT_TRUE(std::isinf(velocity_resolution(0, 0.1, 1000)));
}

struct SpanCase {
  double widths;
  long long expected;
};

class SpanToBinsTest : public ::testing::TestWithParam<SpanCase> {};

TEST_P(SpanToBinsTest, RoundsTiesToEvenAndIsAtLeastOne) {
  // 64 samples, wavelength 0.1, prf 1000: one bin is 0.78125 wide, exactly.
  const double width = 0.78125;
  EXPECT_EQ(velocity_span_to_bins(GetParam().widths * width, 64, 0.1, 1000), GetParam().expected);
}

// The ties 2.5 and 3.5 go to the even neighbours 2 and 4, and 1.5 goes to 2. Spans of 0 and -3
// bins are raised to 1.
INSTANTIATE_TEST_SUITE_P(Table, SpanToBinsTest,
                         ::testing::Values(SpanCase{2.5, 2}, SpanCase{3.5, 4}, SpanCase{2.6, 3},
                                           SpanCase{1.5, 2}, SpanCase{1.4, 1}, SpanCase{0, 1},
                                           SpanCase{-3, 1}, SpanCase{10, 10}));

// Converting a NaN or an out-of-range double to an integer is undefined in C++, so these cases
// have to be caught before the cast. A zero wavelength makes the bin width 0 and the quotient
// infinite, while 1e300 gives a finite quotient that is still too large; both saturate.
TEST(SpanToBins, NonFiniteQuotientsStayDefined) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(velocity_span_to_bins(nan, 64, 0.1, 1000), 1);
  EXPECT_EQ(velocity_span_to_bins(1.0, 0, 0.1, 1000), 1);  // zero count: infinite width
  EXPECT_EQ(velocity_span_to_bins(1.0, 64, 0.0, 1000), std::numeric_limits<long long>::max());
  EXPECT_EQ(velocity_span_to_bins(inf, 64, 0.1, 1000), std::numeric_limits<long long>::max());
  EXPECT_EQ(velocity_span_to_bins(-inf, 64, 0.1, 1000), 1);
  EXPECT_EQ(velocity_span_to_bins(1e300, 64, 0.1, 1000), std::numeric_limits<long long>::max());
}
