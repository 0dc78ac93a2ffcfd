/*
 * Checks how a BiasKalman writes its state as one line of text and takes such a line back. A fresh
 * filter's memory() is empty until restore() has been called with a device key, so the tests hand
 * over a key first, even when there is no text to read. A restored line does not replace the
 * filter's state: the two are merged, weighted by their variances. A refused text must leave the
 * state, the covariance and the flags as they were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vorta/bias.hpp"
#include "vorta/testing/imu_sim.hpp"

namespace {

using vorta::bias::Base;
using vorta::bias::BiasKalman;
using vorta::bias::format_memory_number;

// Variance of each of the first three states in a fresh filter. kS0 is that of the last three, and
// the expected values below also add it once to a saved bias variance before merging.
constexpr double kP0 = 3.0461741978670857e-4;
constexpr double kS0 = 3.0461741978670866e-8;

// Five fields split by semicolons: format version, device key, 3 base numbers, 6 state numbers and
// 21 covariance numbers. The covariance is symmetric, so just its upper triangle is written, row
// by row (6+5+4+3+2+1 = 21), which puts the diagonal at positions 0, 6, 11, 15, 18 and 20.
const std::string kFreshK1 =
    "quonix-bias/1;K1;0e0,0e0,0e0;0e0,0e0,0e0,0e0,0e0,0e0;3.0461741978670857e-4,0e0,0e0,0e0,0e0,0e0,"
    "3.0461741978670857e-4,0e0,0e0,0e0,0e0,3.0461741978670857e-4,0e0,0e0,0e0,3.0461741978670866e-8,0e0,0e0,"
    "3.0461741978670866e-8,0e0,3.0461741978670866e-8";

// A fresh filter's line with b0 x = 0.01 rad/s: same certainty as a fresh filter, different state.
const std::string kShifted =
    "quonix-bias/1;K1;0e0,0e0,0e0;1e-2,0e0,0e0,0e0,0e0,0e0;3.0461741978670857e-4,0e0,0e0,0e0,0e0,0e0,"
    "3.0461741978670857e-4,0e0,0e0,0e0,0e0,3.0461741978670857e-4,0e0,0e0,0e0,3.0461741978670866e-8,0e0,0e0,"
    "3.0461741978670866e-8,0e0,3.0461741978670866e-8";

// Keeps empty pieces, including one after a trailing separator: "a;;" gives "a", "" and "". Field
// numbers therefore stay fixed even when a field is empty.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// Changes the first match only. A missing pattern fails the test, because otherwise a case would
// go on with the unmodified text and check nothing.
std::string replace_once(std::string s, const std::string& from, const std::string& to) {
  const std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(BiasMemory, NumbersUseTheShortestExponentForm) {
  struct Case {
    double v;
    const char* text;
  };
  // Covers the edges of double: the sign of negative zero is kept, and the largest finite value
  // and the smallest subnormal are written with the fewest digits that identify them. NaN and the
  // infinities have a written form too, though restore() refuses them further down.
  const Case cases[] = {
      {0.0015, "1.5e-3"},
      {1.0, "1e0"},
      {1234.5, "1.2345e3"},
      {0.0, "0e0"},
      {-0.0, "-0e0"},
      {-1.0, "-1e0"},
      {0.001, "1e-3"},
      {35.0, "3.5e1"},
      {-2.5e-7, "-2.5e-7"},
      {0.00030461741978670857, "3.0461741978670857e-4"},
      {3.0461741978670866e-8, "3.0461741978670866e-8"},
      {1e100, "1e100"},
      {-1.7976931348623157e308, "-1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {0.1, "1e-1"},
      {123456789012.0, "1.23456789012e11"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_memory_number(c.v), c.text);
}

TEST(BiasMemory, AFreshFilterWritesTheWorkedLine) {
  BiasKalman f;
  EXPECT_FALSE(f.memory().has_value());
  // False means that no text was merged, yet the call still registers the key, which is what makes
  // memory() return a line afterwards.
  EXPECT_FALSE(f.restore("K1", std::nullopt));
  ASSERT_TRUE(f.memory().has_value());
  EXPECT_EQ(*f.memory(), kFreshK1);
  EXPECT_EQ(f.device_key(), "K1");
  EXPECT_FALSE(f.restored());
}

TEST(BiasMemory, TheBaseFieldHoldsTheBaseAtThirtyFiveDegrees) {
  BiasKalman f;
  f.restore("K1", std::nullopt);
  // The 35 here is an ordinary y component of the base, not a temperature.
  f.rebase(Base::constant_vector({0.001, 35, -2.5e-7}), 0.01);
  EXPECT_EQ(split(*f.memory(), ';')[2], "1e-3,3.5e1,-2.5e-7");
  // A curve is evaluated at 35 °C (here between its two points).
  f.rebase(Base::temperature_curve({{30, 0.0, 0.0, 0.0}, {40, 0.002, -0.004, 1.0}}), 0.004);
  // 35 lies halfway from 30 to 40, so each number is the mean of the two points: 0.002 / 2 = 1e-3,
  // -0.004 / 2 = -2e-3 and 1.0 / 2 = 5e-1.
  EXPECT_EQ(split(*f.memory(), ';')[2], "1e-3,-2e-3,5e-1");
}

TEST(BiasMemory, RoundTripIntoAFreshFilter) {
  vorta::testing::ImuSim sim({.bias = {0.004, -0.002, 0.001}, .temp = 38.0, .gyro_noise = 0.001, .seed = 5});
  BiasKalman a;
  for (int i = 0; i < 30 * 256; ++i) {
    const auto s = sim.next({});
    a.step(s.gyro, s.accel, s.temp, s.dt);
  }
  ASSERT_TRUE(a.learned());
  // The filter learned without a key, so it needs one before its line can be written.
  a.restore("glasses-7", std::nullopt);
  const std::string text = *a.memory();

  BiasKalman b;
  EXPECT_TRUE(b.restore("glasses-7", text));
  EXPECT_TRUE(b.restored());
  EXPECT_TRUE(b.learned());
  // The saved state is far more certain than a fresh one: the merge lands on it.
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(b.state()[k], a.state()[k], 1e-6) << k;
    // Index k * 7 is the diagonal of the row-major 6x6 matrix. The merge widens the saved variance
    // by kS0 and then combines it with the fresh one, which can only lower it, so the sum is an
    // upper bound.
    EXPECT_LE(b.covariance()[k * 7], a.covariance()[k * 7] + kS0) << k;
  }
  EXPECT_NEAR(b.bias_at(38.0)[0], a.bias_at(38.0)[0], 1e-6);

  // Once merged for a key, the text is not looked at again.
  const auto x = b.state();
  EXPECT_TRUE(b.restore("glasses-7", text));
  EXPECT_TRUE(b.restore("glasses-7", std::string("garbage")));
  EXPECT_EQ(b.state(), x);

  // Another key clears the restored flag.
  EXPECT_FALSE(b.restore("glasses-8", std::nullopt));
  EXPECT_FALSE(b.restored());
  EXPECT_EQ(split(*b.memory(), ';')[1], "glasses-8");
}

TEST(BiasMemory, EqualCertaintiesMeetInTheMiddle) {
  BiasKalman f;
  ASSERT_TRUE(f.restore("K1", kShifted));
  // Weight of the saved state. Both variances are kP0 and the saved one is widened by kS0, so k is
  // slightly under one half (about 0.499975) and 0.01 becomes about 0.00499975, inside the 3e-7
  // tolerance around 0.005.
  const double k = kP0 / (kP0 + kP0 + kS0);
  EXPECT_NEAR(f.state()[0], 0.01 * k, 1e-15);
  EXPECT_NEAR(f.state()[0], 0.005, 3e-7);
  EXPECT_NEAR(f.covariance()[0], kP0 - kP0 * k, 1e-18);
  // The last three states get no widening, so two equal variances give exactly half.
  EXPECT_NEAR(f.covariance()[3 * 7], kS0 / 2, 1e-21);
  EXPECT_EQ(f.state()[1], 0.0);
}

TEST(BiasMemory, TheSavedTotalBiasSurvivesABaseChange) {
  BiasKalman writer;
  writer.rebase(Base::constant_vector({0.001, 0, 0}), 0.01);
  writer.restore("K1", std::nullopt);
  const std::string text = *writer.memory();

  BiasKalman reader;  // no base
  ASSERT_TRUE(reader.restore("K1", text));
  // Pulled towards the saved total b0 + 0.001 (the writer's b0 is 0), weighted by the certainties.
  const double pw = 6.853891945200942e-6 + kS0;
  EXPECT_NEAR(reader.bias_at(35.0)[0], 0.001 * kP0 / (kP0 + pw), 1e-12);
  EXPECT_GT(reader.bias_at(35.0)[0], 0.0009);
}

TEST(BiasMemory, RefusedTextsChangeNothing) {
  struct Case {
    const char* what;
    std::string text;
  };
  // The shifted line is used because its state is not zero: a bad text merged by mistake would
  // move the filter, whereas a fresh line would leave the state at zero and hide it.
  const std::string c = kShifted;
  const std::vector<Case> cases = {
      {"other version", replace_once(c, "quonix-bias/1", "quonix-bias/2")},
      {"other key", replace_once(c, ";K1;", ";K2;")},
      {"key with a blank", replace_once(c, ";K1;", ";K1 ;")},
      {"four fields", c.substr(0, c.rfind(';'))},
      {"trailing separator", c + ";"},
      {"20 covariance numbers", c.substr(0, c.rfind(','))},
      {"22 covariance numbers", c + ",0e0"},
      {"7 state numbers", replace_once(c, ";1e-2,", ";1e-2,0e0,")},
      {"2 base numbers", replace_once(c, ";0e0,0e0,0e0;", ";0e0,0e0;")},
      {"zero variance", replace_once(c, ";3.0461741978670857e-4,", ";0e0,")},
      {"negative variance", replace_once(c, ",3.0461741978670866e-8", ",-3.0461741978670866e-8")},
      {"leading plus", replace_once(c, ";1e-2,", ";+1e-2,")},
      {"NaN", replace_once(c, ";1e-2,", ";NaN,")},
      {"nan", replace_once(c, ";1e-2,", ";nan,")},
      {"inf", replace_once(c, ";1e-2,", ";inf,")},
      {"overflow", replace_once(c, ";1e-2,", ";1e400,")},
      {"empty number", replace_once(c, ";1e-2,", ";,")},
      {"leading blank", replace_once(c, ";1e-2,", "; 1e-2,")},
      {"hex", replace_once(c, ";1e-2,", ";0x1p-7,")},
      {"trailing line break", c + "\n"},
      {"trailing blank", c + " "},
      {"empty", ""},
  };
  for (const auto& tc : cases) {
    BiasKalman f;
    const auto x = f.state();
    const auto cov = f.covariance();
    EXPECT_FALSE(f.restore("K1", tc.text)) << tc.what;
    EXPECT_EQ(f.state(), x) << tc.what;
    EXPECT_EQ(f.covariance(), cov) << tc.what;
    EXPECT_FALSE(f.learned()) << tc.what;
    EXPECT_FALSE(f.restored()) << tc.what;
    // Nothing was merged, so a good text for the same key is still taken.
    EXPECT_TRUE(f.restore("K1", c)) << tc.what;
  }
  // Plain decimal notation is read too.
  BiasKalman f;
  EXPECT_TRUE(f.restore("K1", replace_once(c, ";1e-2,", ";0.01,")));
  EXPECT_NEAR(f.state()[0], 0.005, 3e-7);
}

// The key is written as it is, without escaping, so "a;b" turns five fields into six and the line
// can't be read back, not even by the filter that wrote it.
TEST(BiasMemory, AKeyWithASeparatorIsWrittenButNeverRestored) {
  BiasKalman f;
  f.restore("a;b", std::nullopt);
  const std::string text = *f.memory();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("quonix-bias/1;a;b;0e0,", 0), 0u);
  BiasKalman g;
  EXPECT_FALSE(g.restore("a;b", text));
  EXPECT_FALSE(f.restore("a;b", text));
}

}  // namespace
