/*
 * Pins down the edge cases of the numeric helpers: saturating casts, rounding, clamping,
 * NaN-ignoring minimum and maximum, angle wrapping, Euclidean remainder and sign. The inputs sit
 * on or next to type limits and range ends, or are NaN, infinity or negative zero, where plain C++
 * operations differ or are undefined. Exact comparison is used where the result must match bit for
 * bit or is exactly representable.
 */
#include "base/num.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numbers>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SatCast, TruncatesAndSaturates) {
  // One input with the result expected for each target type; -1.9, for instance, is cut to -1 for
  // int32_t but stops at 0 for the unsigned types.
  struct Case {
    double in;
    int32_t i32;
    uint8_t u8;
    uint32_t u32;
  };
  const Case cases[] = {
      {0.0, 0, 0, 0},
      {1.9, 1, 1, 1},
      {-1.9, -1, 0, 0},
      {255.99, 255, 255, 255},
      {256.0, 256, 255, 256},
      {kNaN, 0, 0, 0},
      {kInf, INT32_MAX, 255, UINT32_MAX},
      {-kInf, INT32_MIN, 0, 0},
      {1e10, INT32_MAX, 255, UINT32_MAX},
      {-1e10, INT32_MIN, 0, 0},
      {2147483647.0, INT32_MAX, 255, 2147483647u},
      {2147483648.0, INT32_MAX, 255, 2147483648u},
      {-2147483648.0, INT32_MIN, 0, 0},
      {-2147483649.0, INT32_MIN, 0, 0},
      {4294967295.0, INT32_MAX, 255, UINT32_MAX},
      {4294967296.0, INT32_MAX, 255, UINT32_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::sat_cast<int32_t>(c.in), c.i32) << c.in;
    EXPECT_EQ(base::sat_cast<uint8_t>(c.in), c.u8) << c.in;
    EXPECT_EQ(base::sat_cast<uint32_t>(c.in), c.u32) << c.in;
  }
  // float(INT32_MAX) rounds up to 2^31: still the limit, never undefined behaviour.
  EXPECT_EQ(base::sat_cast<int32_t>(2147483647.0f), INT32_MAX);
  // 9.3e18 lies just above 2^63, about 9.22e18, so it stops at the limit.
  EXPECT_EQ(base::sat_cast<int64_t>(9.3e18f), INT64_MAX);
  EXPECT_EQ(base::sat_cast<uint64_t>(-0.0), 0u);
}

TEST(RoundTo, HalvesAwayFromZero) {
  EXPECT_EQ(base::round_to<int>(0.5), 1);
  EXPECT_EQ(base::round_to<int>(-0.5), -1);
  // Rounding halves to the even neighbour would give 2 here.
  EXPECT_EQ(base::round_to<int>(2.5), 3);
  EXPECT_EQ(base::round_to<int>(-2.5), -3);
  EXPECT_EQ(base::round_to<int>(2.4999), 2);
}

TEST(Clamp, KeepsNaNAndClampsRange) {
  EXPECT_EQ(base::clamp(5.0, 0.0, 1.0), 1.0);
  EXPECT_EQ(base::clamp(-5.0, 0.0, 1.0), 0.0);
  EXPECT_EQ(base::clamp(0.25, 0.0, 1.0), 0.25);
  // A NaN value passes through, whereas a NaN bound ends the program, as the next test shows.
  EXPECT_TRUE(std::isnan(base::clamp(kNaN, 0.0, 1.0)));
  EXPECT_EQ(base::clamp(kInf, 0.0, 1.0), 1.0);
  EXPECT_EQ(base::clamp(7, 0, 3), 3);
  EXPECT_EQ(base::clamp(2.0, 2.0, 2.0), 2.0);
}

TEST(ClampDeathTest, RefusesInvertedOrNaNBounds) {
  EXPECT_DEATH(base::clamp(0.5, 1.0, 0.0), "lo > hi");
  // Every comparison with NaN is false, so a plain lo > hi test would miss this case.
  EXPECT_DEATH(base::clamp(0.5, kNaN, 1.0), "lo > hi");
  EXPECT_DEATH(base::clamp(1, 3, 2), "lo > hi");
}

TEST(MinMax, IgnoreNaN) {
  EXPECT_EQ(base::fmin(kNaN, 2.0), 2.0);
  EXPECT_EQ(base::fmin(2.0, kNaN), 2.0);
  EXPECT_EQ(base::fmax(kNaN, -3.0), -3.0);
  // With no number on either side, NaN is all that is left to return.
  EXPECT_TRUE(std::isnan(base::fmax(kNaN, kNaN)));
}

TEST(WrapAngle, MatchesRepeatedSubtraction) {
  const double pi = std::numbers::pi;
  // Inside the range: untouched, both ends included.
  EXPECT_EQ(base::wrap_pi(pi), pi);
  // -pi stays as it is and isn't turned into pi, though both name the same direction.
  EXPECT_EQ(base::wrap_pi(-pi), -pi);
  EXPECT_EQ(base::wrap_deg(180.0f), 180.0f);
  EXPECT_EQ(base::wrap_deg(-180.0f), -180.0f);
  // 190 - 360 = -170; the larger inputs below lose two whole turns, as in 765 - 720 = 45.
  EXPECT_DOUBLE_EQ(base::wrap_deg(190.0), -170.0);
  EXPECT_DOUBLE_EQ(base::wrap_deg(-190.0), 170.0);
  EXPECT_DOUBLE_EQ(base::wrap_deg(720.0 + 45.0), 45.0);
  EXPECT_DOUBLE_EQ(base::wrap_deg(-720.0 - 45.0), -45.0);
  // One subtraction away: bit-identical to x - period.
  const double x = 3.5;
  EXPECT_EQ(base::wrap_pi(x), x - 2 * pi);
  // Huge values end at once and stay in range; inf and NaN give NaN.
  const double big = base::wrap_pi(1e300);
  EXPECT_LE(std::fabs(big), pi);
  EXPECT_TRUE(std::isnan(base::wrap_pi(kInf)));
  EXPECT_TRUE(std::isnan(base::wrap_pi(kNaN)));
}

TEST(RemEuclid, AlwaysNonNegative) {
  EXPECT_DOUBLE_EQ(base::rem_euclid(-1.0, 360.0), 359.0);
  EXPECT_DOUBLE_EQ(base::rem_euclid(361.0, 360.0), 1.0);
  // The size of the divisor counts and not its sign: -1 + 360 = 359 here too.
  EXPECT_DOUBLE_EQ(base::rem_euclid(-1.0, -360.0), 359.0);
  // The sign bit decides, so negative zero gives -1 although it compares equal to 0.0.
  EXPECT_EQ(base::signum(-0.0), -1.0);
  EXPECT_EQ(base::signum(0.0), 1.0);
  EXPECT_TRUE(std::isnan(base::signum(kNaN)));
}

}  // namespace
