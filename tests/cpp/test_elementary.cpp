#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "utils/elementary.hpp"
#include "utils/elementary_widths.hpp"

namespace vmath = qelv::utils::vmath;
using qelv::utils::Index;

namespace {

constexpr Index kSamples = 1000000;

// A wider type whose library functions serve as reference: long double for double (64-bit
// significand), double for float.
template <class T>
using Wide = std::conditional_t<std::is_same_v<T, float>, double, long double>;

// Position of x on the line of all values of T, -0 and +0 at the same place: the distance
// between two positions is their distance in ulp (long double holds every 64-bit integer).
template <class T>
long double position(T x) {
  using Bits = std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>;
  Bits bits;
  std::memcpy(&bits, &x, sizeof bits);
  if (bits < 0) bits = std::numeric_limits<Bits>::min() - bits;
  return static_cast<long double>(bits);
}

// Distance in ulp from the correctly rounded value of the exact result (taken as the wide
// reference rounded to T); 0 when both are NaN, infinite when only one is.
template <class T>
double ulp_error(T got, Wide<T> exact) {
  const T rounded = static_cast<T>(exact);
  if (std::isnan(got) || std::isnan(rounded)) {
    return std::isnan(got) && std::isnan(rounded) ? 0.0 : HUGE_VAL;
  }
  return static_cast<double>(std::abs(position(got) - position(rounded)));
}

struct Worst {
  double ulp = 0.0;
  std::string at;
};

template <class T>
void record(Worst& worst, T got, Wide<T> exact, T x, T y) {
  const double e = ulp_error(got, exact);
  if (e > worst.ulp) {
    worst.ulp = e;
    worst.at = "x=" + std::to_string(static_cast<double>(x)) + " y=" +
               std::to_string(static_cast<double>(y)) + " got " +
               std::to_string(static_cast<double>(got));
  }
}

// Every finite value of T of either sign with equal odds for each bit pattern: all binades,
// subnormals included.
template <class T>
std::vector<T> random_finite(std::mt19937_64& gen, Index n, bool positive) {
  using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  std::vector<T> out;
  out.reserve(static_cast<size_t>(n));
  while (static_cast<Index>(out.size()) < n) {
    Bits bits = static_cast<Bits>(gen());
    if (positive) bits &= static_cast<Bits>(~(Bits(1) << (8 * sizeof(T) - 1)));
    T x;
    std::memcpy(&x, &bits, sizeof x);
    if (std::isfinite(x)) out.push_back(x);
  }
  return out;
}

template <class T>
std::vector<T> uniform(std::mt19937_64& gen, Index n, double lo, double hi) {
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<T> out(static_cast<size_t>(n));
  for (auto& x : out) x = static_cast<T>(u(gen));
  return out;
}

template <class T>
class ElementaryTest : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ElementaryTest, Precisions);

// Exponents from deep underflow (subnormal and zero results) to overflow, plus the short
// range of decibel tenths the filters convert.
TYPED_TEST(ElementaryTest, Exp10IsWithinOneUlp) {
  using T = TypeParam;
  using W = Wide<T>;
  std::mt19937_64 gen(1);
  const double reach = std::is_same_v<T, float> ? 47.0 : 330.0;
  std::vector<T> x = uniform<T>(gen, kSamples / 2, -reach, reach);
  const std::vector<T> tenths = uniform<T>(gen, kSamples / 2, -15.0, 15.0);
  x.insert(x.end(), tenths.begin(), tenths.end());
  std::vector<T> got(x.size());
  vmath::exp10(x.data(), got.data(), static_cast<Index>(x.size()));
  Worst worst;
  for (size_t i = 0; i < x.size(); ++i) {
    record(worst, got[i], std::pow(W(10), static_cast<W>(x[i])), x[i], T(0));
  }
  EXPECT_LE(worst.ulp, 1.0) << worst.at;
}

TYPED_TEST(ElementaryTest, Log10IsWithinOneUlp) {
  using T = TypeParam;
  std::mt19937_64 gen(2);
  std::vector<T> x = random_finite<T>(gen, kSamples / 2, true);
  const std::vector<T> near_one = uniform<T>(gen, kSamples / 2, 0.5, 2.0);
  x.insert(x.end(), near_one.begin(), near_one.end());
  std::vector<T> got(x.size());
  vmath::log10(x.data(), got.data(), static_cast<Index>(x.size()));
  Worst worst;
  for (size_t i = 0; i < x.size(); ++i) {
    record(worst, got[i], std::log10(static_cast<Wide<T>>(x[i])), x[i], T(0));
  }
  EXPECT_LE(worst.ulp, 1.0) << worst.at;
}

// Bases spread over many binades with exponents whose results reach both ends of the
// range; negative bases with integer exponents; and scores in (0, 1] with filter strengths.
TYPED_TEST(ElementaryTest, PowIsWithinOneUlp) {
  using T = TypeParam;
  using W = Wide<T>;
  std::mt19937_64 gen(3);
  const bool single = std::is_same_v<T, float>;
  std::uniform_real_distribution<double> binade(single ? -4.0 : -12.0, single ? 4.0 : 12.0);
  std::uniform_real_distribution<double> exponent(single ? -10.0 : -26.0, single ? 10.0 : 26.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0), strength(0.0, 8.0);
  std::uniform_int_distribution<int> whole(-40, 40);
  Worst worst;
  for (Index i = 0; i < kSamples; ++i) {
    T x, y;
    switch (i % 3) {
      case 0:
        x = static_cast<T>(std::pow(10.0, binade(gen)));
        y = static_cast<T>(exponent(gen));
        break;
      case 1:
        x = static_cast<T>(-std::pow(10.0, binade(gen) / 4.0));
        y = static_cast<T>(whole(gen));
        break;
      default:
        x = static_cast<T>(unit(gen));
        y = static_cast<T>(strength(gen));
    }
    record(worst, vmath::pow(x, y), std::pow(static_cast<W>(x), static_cast<W>(y)), x, y);
  }
  EXPECT_LE(worst.ulp, 1.0) << worst.at;
}

TYPED_TEST(ElementaryTest, HypotIsWithinOneUlp) {
  using T = TypeParam;
  using W = Wide<T>;
  std::mt19937_64 gen(4);
  const std::vector<T> x = random_finite<T>(gen, kSamples, false);
  std::vector<T> y = random_finite<T>(gen, kSamples, false);
  // Every other pair of a similar size, where neither term is negligible.
  std::uniform_real_distribution<double> ratio(-4.0, 4.0);
  for (Index i = 0; i < kSamples; i += 2) y[i] = static_cast<T>(x[i] * ratio(gen));
  std::vector<T> got(x.size());
  vmath::hypot(x.data(), y.data(), got.data(), kSamples);
  Worst worst;
  for (Index i = 0; i < kSamples; ++i) {
    const W exact = std::hypot(static_cast<W>(x[i]), static_cast<W>(y[i]));
    record(worst, got[i], exact, x[i], y[i]);
  }
  EXPECT_LE(worst.ulp, 1.0) << worst.at;
}

// The C99 special values, to the bit: signs of zeros and infinities included. (Exact
// results of ordinary arguments, like exp10(2), are held to the 1-ulp bound only.)
TYPED_TEST(ElementaryTest, SpecialValuesFollowC99) {
  using T = TypeParam;
  const T inf = std::numeric_limits<T>::infinity(), nan = std::numeric_limits<T>::quiet_NaN();
  const T huge = std::numeric_limits<T>::max(), tiny = std::numeric_limits<T>::denorm_min();
  const auto same = [](T a, T b) {
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
  };
  struct Case {
    const char* what;
    T got, expected;
  };
  const Case cases[] = {
      {"exp10(0)", vmath::exp10(T(0)), T(1)},
      {"exp10(-0)", vmath::exp10(T(-0.0)), T(1)},
      {"exp10(-inf)", vmath::exp10(-inf), T(0)},
      {"exp10(inf)", vmath::exp10(inf), inf},
      {"exp10(nan)", vmath::exp10(nan), nan},
      {"exp10(overflow)", vmath::exp10(T(400)), inf},
      {"exp10(underflow)", vmath::exp10(T(-400)), T(0)},
      {"log10(1)", vmath::log10(T(1)), T(0)},
      {"log10(0)", vmath::log10(T(0)), -inf},
      {"log10(-0)", vmath::log10(T(-0.0)), -inf},
      {"log10(-1)", vmath::log10(T(-1)), nan},
      {"log10(-inf)", vmath::log10(-inf), nan},
      {"log10(inf)", vmath::log10(inf), inf},
      {"log10(nan)", vmath::log10(nan), nan},
      {"pow(1, nan)", vmath::pow(T(1), nan), T(1)},
      {"pow(nan, 0)", vmath::pow(nan, T(0)), T(1)},
      {"pow(x, 0)", vmath::pow(T(0.3), T(0)), T(1)},
      {"pow(-1, inf)", vmath::pow(T(-1), inf), T(1)},
      {"pow(0, 3.5)", vmath::pow(T(0), T(3.5)), T(0)},
      {"pow(-0, 3)", vmath::pow(T(-0.0), T(3)), T(-0.0)},
      {"pow(-0, 2)", vmath::pow(T(-0.0), T(2)), T(0)},
      {"pow(0, -1)", vmath::pow(T(0), T(-1)), inf},
      {"pow(-0, -1)", vmath::pow(T(-0.0), T(-1)), -inf},
      {"pow(-2, 0.5)", vmath::pow(T(-2), T(0.5)), nan},
      {"pow(0.5, inf)", vmath::pow(T(0.5), inf), T(0)},
      {"pow(0.5, -inf)", vmath::pow(T(0.5), -inf), inf},
      {"pow(inf, -2)", vmath::pow(inf, T(-2)), T(0)},
      {"pow(-inf, 3)", vmath::pow(-inf, T(3)), -inf},
      {"pow(nan, 1)", vmath::pow(nan, T(1)), nan},
      {"pow(max, 2)", vmath::pow(huge, T(2)), inf},
      {"pow(denorm_min, 2)", vmath::pow(tiny, T(2)), T(0)},
      {"pow(2, -min_exp)", vmath::pow(T(2), T(std::numeric_limits<T>::min_exponent - 2)),
       std::numeric_limits<T>::min() / T(2)},
      {"hypot(inf, nan)", vmath::hypot(inf, nan), inf},
      {"hypot(nan, -inf)", vmath::hypot(nan, -inf), inf},
      {"hypot(nan, 1)", vmath::hypot(nan, T(1)), nan},
      {"hypot(-0, 0)", vmath::hypot(T(-0.0), T(0)), T(0)},
      {"hypot(max, max)", vmath::hypot(huge, huge), inf},
      {"hypot(denorm_min, 0)", vmath::hypot(tiny, T(0)), tiny},
  };
  for (const Case& c : cases) EXPECT_TRUE(same(c.got, c.expected)) << c.what << " gave " << c.got;
}

// An element's result depends on its arguments only: not on the array's length, the
// element's place in it or the start's alignment, and the scalar forms agree. Lengths
// around the vector widths reach the padded tail from every position.
TYPED_TEST(ElementaryTest, BitsDoNotDependOnPlaceOrLength) {
  using T = TypeParam;
  std::mt19937_64 gen(5);
  const std::vector<T> x = uniform<T>(gen, 40, 0.01, 30.0);
  const std::vector<T> y = uniform<T>(gen, 40, -3.0, 3.0);
  const T e = T(1.7);
  const auto bits_equal = [](T a, T b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (Index start = 0; start < 9; ++start) {
    for (Index n = 0; start + n <= 40; ++n) {
      std::vector<T> a(static_cast<size_t>(n)), l(a), p(a), h(a);
      vmath::exp10(x.data() + start, a.data(), n);
      vmath::log10(x.data() + start, l.data(), n);
      vmath::pow(x.data() + start, e, p.data(), n);
      vmath::hypot(x.data() + start, y.data() + start, h.data(), n);
      for (Index i = 0; i < n; ++i) {
        const T xi = x[static_cast<size_t>(start + i)], yi = y[static_cast<size_t>(start + i)];
        const auto k = static_cast<size_t>(i);
        ASSERT_TRUE(bits_equal(a[k], vmath::exp10(xi))) << start << " " << n << " " << i;
        ASSERT_TRUE(bits_equal(l[k], vmath::log10(xi))) << start << " " << n << " " << i;
        ASSERT_TRUE(bits_equal(p[k], vmath::pow(xi, e))) << start << " " << n << " " << i;
        ASSERT_TRUE(bits_equal(h[k], vmath::hypot(xi, yi))) << start << " " << n << " " << i;
      }
    }
  }
  // In place, as the kernels call them.
  std::vector<T> in_place(x);
  vmath::log10(in_place.data(), in_place.data(), 40);
  for (size_t i = 0; i < 40; ++i) EXPECT_TRUE(bits_equal(in_place[i], vmath::log10(x[i])));
}

// The AVX-512 path gives the AVX2 path's bits for every argument: random bit patterns cover
// every class (NaN with payloads of either sign, infinities, zeros, subnormals, negatives).
TYPED_TEST(ElementaryTest, WidthsGiveTheSameBits) {
  using T = TypeParam;
  using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  if (vmath::widest() != vmath::Width::avx512) GTEST_SKIP() << "no AVX-512 here";
  std::mt19937_64 gen(11);
  const auto any_bits = [&](Index n) {
    std::vector<T> out(static_cast<size_t>(n));
    for (auto& x : out) {
      const auto bits = static_cast<Bits>(gen());
      std::memcpy(&x, &bits, sizeof x);
    }
    return out;
  };
  // Half of every array from the ranges the chain meets, half any bit pattern at all.
  std::vector<T> x = any_bits(kSamples), y = any_bits(kSamples);
  const std::vector<T> near_x = uniform<T>(gen, kSamples / 2, -40.0, 40.0);
  const std::vector<T> near_y = uniform<T>(gen, kSamples / 2, -5.0, 5.0);
  std::copy(near_x.begin(), near_x.end(), x.begin());
  std::copy(near_y.begin(), near_y.end(), y.begin());
  using vmath::Function;
  for (const Function f : {Function::exp10, Function::log10, Function::pow, Function::hypot}) {
    const bool two = f == Function::pow || f == Function::hypot;
    std::vector<T> narrow(x.size()), wide(x.size());
    vmath::apply(f, vmath::Width::avx2, x.data(), two ? y.data() : nullptr, T(0), narrow.data(),
                 kSamples);
    vmath::apply(f, vmath::Width::avx512, x.data(), two ? y.data() : nullptr, T(0), wide.data(),
                 kSamples);
    Index differ = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      differ += std::memcmp(&narrow[i], &wide[i], sizeof(T)) != 0;
    }
    EXPECT_EQ(differ, 0) << "function " << static_cast<int>(f);
  }
  // pow with one exponent for all, as the filters call it.
  std::vector<T> narrow(x.size()), wide(x.size());
  vmath::apply(vmath::Function::pow, vmath::Width::avx2, x.data(), static_cast<const T*>(nullptr), T(-2.1),
               narrow.data(), kSamples);
  vmath::apply(vmath::Function::pow, vmath::Width::avx512, x.data(), static_cast<const T*>(nullptr), T(-2.1),
               wide.data(), kSamples);
  EXPECT_EQ(std::memcmp(narrow.data(), wide.data(), narrow.size() * sizeof(T)), 0);
}

}  // namespace
