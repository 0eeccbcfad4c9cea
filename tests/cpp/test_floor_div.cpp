/*
 * Checks integer division that rounds down, using a table of sign combinations and extreme
 * operands, then the two cases with no representable answer, which throw different exception
 * types.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "utils/floor_div.hpp"

using qelv::utils::floor_div;

struct FloorCase {
  long long a, b, expected;
};

class FloorDivTest : public ::testing::TestWithParam<FloorCase> {};

TEST_P(FloorDivTest, RoundsTowardNegativeInfinity) {
  const auto& c = GetParam();
  EXPECT_EQ(floor_div(c.a, c.b), c.expected);
}

constexpr long long kMin = std::numeric_limits<long long>::min();
constexpr long long kMax = std::numeric_limits<long long>::max();

// -7 / 2 is -3.5, so the floor is -4 where the built-in division gives -3. kMin / kMax lies just
// below -1 and goes down to -2.
INSTANTIATE_TEST_SUITE_P(
    Table, FloorDivTest,
    ::testing::Values(FloorCase{7, 2, 3}, FloorCase{-7, 2, -4}, FloorCase{7, -2, -4},
                      FloorCase{-7, -2, 3}, FloorCase{6, -3, -2}, FloorCase{-6, 3, -2},
                      FloorCase{0, -5, 0}, FloorCase{-1, 2, -1}, FloorCase{kMin, 1, kMin},
                      FloorCase{kMin, 2, kMin / 2}, FloorCase{kMax, -1, -kMax},
                      FloorCase{kMin, kMax, -2}, FloorCase{kMax, kMin, -1}));

TEST(FloorDiv, ZeroDivisorThrows) {
  EXPECT_THROW(floor_div(3, 0), std::invalid_argument);
}

TEST(FloorDiv, MostNegativeByMinusOneThrowsOverflow) {
  try {
    // The quotient would be 2^63, one more than kMax.
    floor_div(kMin, -1);
    FAIL() << "expected overflow_error";
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), "floor_div result is out of range");
  }
}
