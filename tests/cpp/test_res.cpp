/*
 * Checks the index and size arithmetic for radials and pulses: resolving negative indices,
 * comparing products and sums with a limit, clipping pulse windows, deriving a radial from its
 * boundary row, and walking candidate radials. The tables mix small cases that can be worked out
 * by hand with values at the ends of long long, where plain 64-bit arithmetic would wrap. Ranges
 * of pulses include both their ends throughout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "proc/algs/res/candidate_radials.hpp"
#include "proc/algs/res/checked_size.hpp"
#include "proc/algs/res/errors.hpp"
#include "proc/algs/res/normalize_index.hpp"
#include "proc/algs/res/pulse_window.hpp"

namespace res = qelv::proc::algs::res;

namespace {

constexpr long long kMin = std::numeric_limits<long long>::min();
constexpr long long kMax = std::numeric_limits<long long>::max();

struct IndexCase {
  long long index, size, expected;
};

class NormalizeIndexTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(NormalizeIndexTest, NegativeIndexCountsFromTheEnd) {
  const auto& c = GetParam();
  // The cast keeps kMax intact only where long has 64 bits, so the extreme rows depend on such a
  // platform.
  EXPECT_EQ(res::normalize_index(c.index, static_cast<long>(c.size), "iaz"), c.expected);
}

// A negative index has the size added once: -1 with size 5 gives 4, and -5 is the lowest index
// accepted.
INSTANTIATE_TEST_SUITE_P(Table, NormalizeIndexTest,
                         ::testing::Values(IndexCase{-1, 5, 4}, IndexCase{-5, 5, 0},
                                           IndexCase{0, 5, 0}, IndexCase{4, 5, 4},
                                           IndexCase{-1, kMax, kMax - 1}));

class NormalizeIndexOutOfBoundsTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(NormalizeIndexOutOfBoundsTest, ThrowsBoundsErrorNamingTheIndex) {
  const auto& c = GetParam();
  try {
    res::normalize_index(c.index, static_cast<long>(c.size), "azimuth index");
    FAIL() << "expected BoundsError";
  } catch (const res::BoundsError& e) {
    EXPECT_STREQ(e.what(), "azimuth index is out of bounds");
  }
}

// Valid indices run from -size to size - 1, so -6 and 5 are the nearest misses for size 5, and
// size 0 accepts none. In the last row kMin + kMin would wrap to 0 and look like a valid index.
INSTANTIATE_TEST_SUITE_P(Table, NormalizeIndexOutOfBoundsTest,
                         ::testing::Values(IndexCase{-6, 5, 0}, IndexCase{5, 5, 0},
                                           IndexCase{0, 0, 0}, IndexCase{-1, 0, 0},
                                           IndexCase{kMin, 5, 0}, IndexCase{kMax, 5, 0},
                                           IndexCase{kMin, kMin, 0}));

TEST(ErrorClasses, DeriveFromTheStandardTypesTheBindingsTranslate) {
  const res::ArgumentError argument("a");
  const res::BoundsError bounds("b");
  // Casting a pointer yields null if the base class is gone, so the expectation reports it; a
  // reference cast would throw instead.
  EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&argument), nullptr);
  EXPECT_NE(dynamic_cast<const std::out_of_range*>(&bounds), nullptr);
  EXPECT_STREQ(bounds.what(), "b");
}

TEST(CheckedSize, ProductThatOverflowsExceedsEveryLimit) {
  EXPECT_TRUE(res::product_at_most(3, 4, 12));
  EXPECT_FALSE(res::product_at_most(3, 4, 11));
  // A zero factor fits even a limit of 0, so a check that divides the limit by a factor has to
  // treat zero separately.
  EXPECT_TRUE(res::product_at_most(0, kMax, 0));
  // 2^32 * 2^32 wraps to 0 in 64 bits.
  EXPECT_FALSE(res::product_at_most(1LL << 32, 1LL << 32, 10));
  EXPECT_FALSE(res::product_at_most(kMax, 2, kMax));
}

TEST(CheckedSize, SumThatOverflowsExceedsEveryLimit) {
  EXPECT_TRUE(res::sum_at_most(3, 2, 5));
  EXPECT_FALSE(res::sum_at_most(3, 3, 5));
  // kMax + 2 would wrap to a negative number, which a plain comparison would accept as at most 5.
  EXPECT_FALSE(res::sum_at_most(kMax, 2, 5));
  EXPECT_TRUE(res::sum_at_most(kMax, 0, kMax));
}

TEST(CheckedSize, WideValuesClampIntoTheRange) {
  // The conversion to WideIndex comes before the addition, which would overflow in long long. The
  // sum is 2^64 - 2; cut to 64 bits before clamping it would be -2 and give 0 instead of 9.
  EXPECT_EQ(res::clamp_wide(res::WideIndex(kMax) + kMax, 0, 9), 9);
  EXPECT_EQ(res::clamp_wide(res::WideIndex(kMin) - 3, 0, 9), 0);
  EXPECT_EQ(res::clamp_wide(res::WideIndex(kMax) + 1 - 1, 0, kMax), kMax);
  EXPECT_EQ(res::clamp_wide(4, 0, 9), 4);
}

// Both start and end belong to the window, so an empty one has end = start - 1.
struct WindowCase {
  long long centre, width, pulses, start, end;
};

class PulseWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(PulseWindowTest, ClippingShortensAndNeverShifts) {
  const auto& c = GetParam();
  const auto window = res::pulse_window(c.centre, c.width, c.pulses);
  EXPECT_EQ(window.start, c.start);
  EXPECT_EQ(window.end, c.end);
}

// Before clipping, start is centre - width / 2 and end is start + width - 1: centre 5 and width 4
// give 3 to 6. In the last row start is kMax - 1 - kMax / 2, which equals kMax / 2, and the
// unclipped end lies beyond long long.
INSTANTIATE_TEST_SUITE_P(
    Table, PulseWindowTest,
    ::testing::Values(WindowCase{5, 10, 100, 0, 9},     // a radial's own window
                      WindowCase{5, 4, 100, 3, 6},      // even width: extra pulse before
                      WindowCase{5, 5, 100, 3, 7},      // odd width: centred
                      WindowCase{5, 20, 100, 0, 14},    // clipped at pulse 0, not shifted
                      WindowCase{97, 10, 100, 92, 99},  // clipped at the last pulse
                      WindowCase{5, 0, 100, 5, 4},      // empty
                      WindowCase{5, 1, 100, 5, 5},
                      WindowCase{5, kMax, 100, 0, 99},  // end beyond 64 bits
                      WindowCase{kMax - 1, kMax, kMax, kMax / 2, kMax - 1}));

qelv::utils::RowMajorArray<long long> boundary_row(long long first, long long last) {
  qelv::utils::RowMajorArray<long long> pb(1, 2);
  pb << first, last;
  return pb;
}

// The row is a named local so that it outlives the view handed to radial_of. An empty result means
// the radial was refused.
std::optional<res::Radial> radial(long long first, long long last) {
  const auto pb = boundary_row(first, last);
  return res::radial_of(qelv::utils::view_of(pb), 0);
}

// Pulses 10 to 21 are 21 - 10 + 1 = 12, and the centre is 10 + 12 / 2 = 16, the later of the
// middle pair 15 and 16. Pulses 22 to 32 are 11, with the single middle 27.
TEST(RadialOf, CentreIsTheLaterMiddlePulse) {
  const auto even = radial(10, 21);
  ASSERT_TRUE(even);
  EXPECT_EQ(even->count, 12);
  EXPECT_EQ(even->centre, 16);
  const auto odd = radial(22, 32);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->count, 11);
  EXPECT_EQ(odd->centre, 27);
}

TEST(RadialOf, ReversedBoundsGiveANegativeCountAndAFloorCentre) {
  const auto reversed = radial(10, 6);  // count -3, centre 10 + floor(-3/2) = 8
  ASSERT_TRUE(reversed);
  EXPECT_EQ(reversed->count, -3);
  // Truncating -3 / 2 to -1 would put the centre at 9.
  EXPECT_EQ(reversed->centre, 8);
}

// From -1 to kMax there are kMax + 2 pulses, already too many for long long, while kMax to kMax is
// a single pulse and is accepted.
TEST(RadialOf, CountBeyond64BitsIsRefused) {
  EXPECT_FALSE(radial(kMin, kMax));
  EXPECT_FALSE(radial(-1, kMax));
  EXPECT_FALSE(radial(kMax, kMin));
  EXPECT_TRUE(radial(kMax, kMax));
}

}  // namespace

namespace {

struct CandidateCase {
  long long iaz, naz;
  bool increasing;
  long long K, KOffset;
};

class CandidateRadialsTest : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(CandidateRadialsTest, SkipsOnlyRepeatsOfTheCandidateBefore) {
  const auto& c = GetParam();
  const res::CandidateRadials candidates(c.iaz, c.naz, c.increasing, c.K, c.KOffset);
  const long long half = c.K / 2;
  for (long long k = 0; k < c.K; ++k) {
    // Falling order mirrors rising order, the offset included. For iaz 5 and K 2, rising with
    // offset 0 gives 4, 5 and falling with offset 1 gives 5, 4.
    const long long raw =
        c.increasing ? c.iaz + c.KOffset - half + k : c.iaz + half - c.KOffset - k;
    EXPECT_EQ(candidates.at(k), std::min(std::max(raw, 0LL), c.naz - 1)) << "k = " << k;
  }
  for (long long k = 0; k < c.K;) {
    const long long next = candidates.next_distinct(k);
    // This must be an assertion that ends the test: a next that does not pass k would keep the
    // loop running forever.
    ASSERT_GT(next, k);
    for (long long skipped = k + 1; skipped < next; ++skipped) {
      EXPECT_EQ(candidates.at(skipped), candidates.at(k)) << "skipped k = " << skipped;
    }
    k = next;
  }
}

// With iaz -20 and K 40 the raw values run from -40 to -1, so every candidate clamps to radial 0;
// iaz 40 with K 60 clamps them all to radial 8.
INSTANTIATE_TEST_SUITE_P(
    Table, CandidateRadialsTest,
    ::testing::Values(CandidateCase{0, 9, true, 3, 0}, CandidateCase{0, 9, false, 3, 0},
                      CandidateCase{5, 9, true, 2, 0}, CandidateCase{5, 9, false, 2, 1},
                      CandidateCase{4, 9, true, 30, 1}, CandidateCase{4, 9, false, 30, 0},
                      CandidateCase{-20, 9, true, 40, 0}, CandidateCase{40, 9, false, 60, 1},
                      CandidateCase{3, 1, true, 7, 0}, CandidateCase{3, 1, false, 7, 1}));

TEST(CandidateRadials, HugeCountsWalkAtMostTheSweep) {
  for (const bool increasing : {true, false}) {
    for (const long long iaz : {kMin, -5LL, 0LL, 4LL, 359LL, kMax}) {
      const res::CandidateRadials candidates(iaz, 360, increasing, kMax, 1);
      long long steps = 0;
      // The walk finishes in reasonable time only if the long clamped runs are jumped over. It
      // stops only when next_distinct returns kMax itself, the one long long not below kMax, so
      // the last jump must not wrap.
      for (long long k = 0; k < kMax; k = candidates.next_distinct(k)) ++steps;
      EXPECT_LE(steps, 362) << "iaz = " << iaz;
    }
  }
}

}  // namespace
