#include "vorta/bias.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "vorta/testing/imu_sim.hpp"

namespace {

using vorta::bias::Base;
using vorta::bias::BiasKalman;
using vorta::testing::ImuSim;
using vorta::testing::SimConfig;
using vorta::testing::SimSample;
using vorta::testing::wobble;
using Vec3 = std::array<double, 3>;

constexpr double kDeg = std::numbers::pi / 180;
constexpr double kWalk = 9.138522593601258e-10;
constexpr double kInflate = 3.046174197867086e-6;
constexpr int kPerWindow = 128;  // samples of 1/256 s in half a second

void feed(BiasKalman& f, const SimSample& s) { f.step(s.gyro, s.accel, s.temp, s.dt); }

// Runs `n` samples of the simulator at a fixed body rate.
void run(BiasKalman& f, ImuSim& sim, int n, const Vec3& rate = {}) {
  for (int i = 0; i < n; ++i) feed(f, sim.next(rate));
}

// Runs the simulator for `seconds` with a wobble about `axis` that makes every window a motion window.
void run_motion(BiasKalman& f, ImuSim& sim, double seconds, int axis = 1) {
  const int n = static_cast<int>(std::lround(seconds * 256));
  for (int i = 0; i < n; ++i) feed(f, sim.next(wobble(sim.time(), axis, 2.5 * std::numbers::sqrt2 * kDeg, 2.0)));
}

double p(const BiasKalman& f, int i, int j) { return f.covariance()[i * 6 + j]; }

TEST(BiasKalman, StillHeadMeasuresWindowTwoAfterOneAndAHalfSecondsAndConverges) {
  const Vec3 truth{0.01, -0.02, 0.005};
  ImuSim sim({.bias = truth, .gyro_noise = 0.002, .accel_noise = 0.02, .seed = 7});
  BiasKalman f;

  run(f, sim, kPerWindow);  // window 1: first still window ever, not used
  EXPECT_FALSE(f.skip_next_still());
  EXPECT_FALSE(f.has_previous_still());
  EXPECT_TRUE(f.integrating());

  // Window 2 is stored; its statistics are what the third window's close measures.
  Vec3 sum{}, sum2{};  // σ of the window stays below 0.1 °/s: no extra noise
  for (int i = 0; i < kPerWindow; ++i) {
    const SimSample s = sim.next({});
    for (int k = 0; k < 3; ++k) {
      sum[k] += s.gyro[k];
      sum2[k] += double(s.gyro[k]) * s.gyro[k];
    }
    feed(f, s);
  }
  EXPECT_TRUE(f.has_previous_still());
  EXPECT_EQ(f.state(), BiasKalman::Vec6{});
  EXPECT_FALSE(f.learned());

  run(f, sim, kPerWindow);  // window 3 closes at 1.5 s and measures window 2
  ASSERT_TRUE(f.learned());
  const double prior = 3.0461741978670857e-4 + kWalk * 1.5;
  for (int k = 0; k < 3; ++k) {
    const double mean = sum[k] / kPerWindow;
    const double sigma = std::sqrt(sum2[k] / kPerWindow - mean * mean);
    const double r = (0.63 * sigma) * (0.63 * sigma) + 7.615435494667716e-9;
    EXPECT_NEAR(f.state()[k], prior / (prior + r) * mean, 1e-9) << k;
    EXPECT_NEAR(p(f, k, k), prior - prior * prior / (prior + r), 1e-12) << k;
    EXPECT_EQ(f.state()[3 + k], 0.0);  // 35 °C: the slopes are not observed
  }

  run(f, sim, 60 * 256);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(f.state()[k], truth[k], 2e-4) << k;
  const auto b = f.step(sim.next({}).gyro, {0, -9.81f, 0}, 35, 1.0f / 256);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(b[k], truth[k], 2e-4) << k;
}

TEST(BiasKalman, LearnsTheSlopeFromTwoTemperatures) {
  const Vec3 truth{0.004, 0.0, -0.003};
  const Vec3 slope{2e-4, -1e-4, 0.0};
  ImuSim sim({.bias = truth, .slope = slope, .temp = 30.0, .gyro_noise = 0.001, .seed = 3});
  BiasKalman f;
  run(f, sim, 120 * 256);
  sim.set_temperature(45.0);
  run_motion(f, sim, 1.0);  // the temperature change comes with a short motion
  run(f, sim, 240 * 256);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(f.bias_at(30.0)[k], sim.bias_at(30.0)[k], 3e-4) << k;
    EXPECT_NEAR(f.bias_at(45.0)[k], sim.bias_at(45.0)[k], 3e-4) << k;
  }
  EXPECT_EQ(f.last_temperature(), 45.0);
}

TEST(BiasKalman, MotionClearsThePreviousStillWindowAndSetsTheSkipFlag) {
  ImuSim sim({.bias = {0.01, 0, 0}, .gyro_noise = 0.001});
  BiasKalman f;
  run(f, sim, 2 * kPerWindow);
  ASSERT_TRUE(f.has_previous_still());
  ASSERT_FALSE(f.skip_next_still());

  // One window whose x rate alternates ±1.5 °/s: a standard deviation of 1.5 °/s on one axis.
  for (int i = 0; i < kPerWindow; ++i) feed(f, sim.next({(i % 2 ? 1.5 : -1.5) * kDeg, 0, 0}));
  EXPECT_FALSE(f.has_previous_still());
  EXPECT_TRUE(f.skip_next_still());
  EXPECT_EQ(f.rejection_count(), 0u);

  const auto before = f.state();
  run(f, sim, kPerWindow);  // first still window after motion: not used
  EXPECT_FALSE(f.skip_next_still());
  EXPECT_FALSE(f.has_previous_still());
  run(f, sim, kPerWindow);  // stored
  EXPECT_TRUE(f.has_previous_still());
  EXPECT_EQ(f.state(), before);
  run(f, sim, kPerWindow);  // measures the stored one
  EXPECT_NE(f.state(), before);
}

TEST(BiasKalman, AShortWindowIsDroppedWithoutTouchingTheFlags) {
  ImuSim sim({.bias = {0.01, 0, 0}, .gyro_noise = 0.001});
  BiasKalman f;
  run(f, sim, 2 * kPerWindow);
  ASSERT_TRUE(f.has_previous_still());
  const auto x = f.state();
  const auto cov = f.covariance();

  // Nine samples every 60 ms close a window (0.54 s) that would be motion if it counted.
  for (int i = 0; i < 9; ++i) f.step({i % 2 ? 0.5f : -0.5f, 0, 0}, {0, -9.81f, 0}, 35, 0.06f);
  EXPECT_TRUE(f.has_previous_still());
  EXPECT_FALSE(f.skip_next_still());
  EXPECT_EQ(f.state(), x);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(p(f, k, k), cov[k * 7] + kWalk * 9 * 0.06f, 1e-18);

  // The sums were cleared with it: the next full window is still and measures the stored window.
  run(f, sim, kPerWindow);
  EXPECT_TRUE(f.has_previous_still());
  EXPECT_NE(f.state(), x);
}

TEST(BiasKalman, IntegrationMeasuresAfterTwentySecondsAndEndsAfterThreeHundred) {
  ImuSim sim({});
  BiasKalman f;
  run(f, sim, kPerWindow);  // anchor at 0.5 s
  ASSERT_TRUE(f.integrating());
  EXPECT_EQ(f.integration_time(), 0.0);

  run_motion(f, sim, 10.0);
  run(f, sim, kPerWindow);  // still window after 10 s of integration: no measurement, same anchor
  EXPECT_TRUE(f.integrating());
  EXPECT_EQ(f.integration_time(), 10.5);
  EXPECT_FALSE(f.learned());

  run_motion(f, sim, 14.5);
  run(f, sim, kPerWindow);  // 25.5 s: measures (the first still window after motion is not) and re-anchors
  EXPECT_TRUE(f.learned());
  EXPECT_TRUE(f.integrating());
  EXPECT_EQ(f.integration_time(), 0.0);

  run_motion(f, sim, 299.5);
  EXPECT_TRUE(f.integrating());
  EXPECT_EQ(f.integration_time(), 299.5);
  run_motion(f, sim, 1.0);  // the 301st second: abandoned as soon as it passes 300 s
  EXPECT_FALSE(f.integrating());

  run(f, sim, kPerWindow);  // the next still window starts a new integration
  EXPECT_TRUE(f.integrating());
  EXPECT_EQ(f.integration_time(), 0.0);
}

// Bias about x (horizontal: the head is level, gravity along y). The head is still for the first window, then
// wobbles about the vertical for 25 s with a 90° turn to the side between 5 s and 7 s, then is still again.
// No still window is ever measured directly (each is the first after motion): only the gravity direction
// compared across the 25 s can reveal the bias.
constexpr Vec3 kClosureBias{0.5 * kDeg, 0, 0};

void closure_scenario(BiasKalman& f, ImuSim& sim) {
  run(f, sim, kPerWindow);  // anchor
  ASSERT_TRUE(f.integrating());
  const int n = 25 * 256 - kPerWindow;
  for (int i = 0; i < n; ++i) {
    const double t = sim.time();
    Vec3 w = wobble(t, 1, 2.5 * std::numbers::sqrt2 * kDeg, 2.0);
    if (t >= 5.0 && t < 7.0) w[1] += std::numbers::pi / 4 * (1 - std::cos(std::numbers::pi * (t - 5.0)));
    feed(f, sim.next(w));
  }
  ASSERT_TRUE(f.skip_next_still());
  ASSERT_EQ(f.integration_time(), 24.5);
}

TEST(BiasKalman, RotationClosureMovesTheEstimateTowardsAHorizontalBias) {
  BiasKalman f;
  ImuSim sim({.bias = kClosureBias, .accel_noise = 0.01, .seed = 11});
  closure_scenario(f, sim);
  ASSERT_FALSE(f.learned());
  run(f, sim, kPerWindow);  // still window 25 s after the anchor: the closure alone
  ASSERT_TRUE(f.learned());
  EXPECT_FALSE(f.has_previous_still());
  EXPECT_EQ(f.integration_time(), 0.0);  // re-anchored
  const auto& x = f.state();
  const double truth = kClosureBias[0];
  EXPECT_LT(std::fabs(x[0] - truth), 0.3 * truth);
  EXPECT_LT(std::fabs(x[2]), 0.3 * truth);
  EXPECT_LT(std::fabs(x[1]), 0.3 * truth);  // the bias about gravity itself is not observed this way
  EXPECT_LT(p(f, 0, 0), 0.5 * 3.0461741978670857e-4);
}

TEST(BiasKalman, RotationClosureAccountsForTheBiasAlreadySubtracted) {
  // A filter that already holds the bias (from a memory, σ 0.2 °/s) integrates with it subtracted: the closure
  // then agrees with the state, is accepted and only sharpens it.
  const double var = (0.2 * kDeg) * (0.2 * kDeg);
  std::string text =
      "quonix-bias/1;K;0e0,0e0,0e0;" + vorta::bias::format_memory_number(kClosureBias[0]) + ",0e0,0e0,0e0,0e0,0e0;";
  const double diag[6] = {var, var, var, 1e-12, 1e-12, 1e-12};
  for (int i = 0; i < 6; ++i) {
    for (int j = i; j < 6; ++j) {
      if (i > 0 || j > 0) text += ',';
      text += vorta::bias::format_memory_number(i == j ? diag[i] : 0);
    }
  }
  BiasKalman f;
  ASSERT_TRUE(f.restore("K", text));
  ASSERT_NEAR(f.state()[0], kClosureBias[0], 0.1 * kClosureBias[0]);
  ImuSim sim({.bias = kClosureBias, .accel_noise = 0.01, .seed = 11});
  closure_scenario(f, sim);
  const auto x = f.state();
  const double p00 = p(f, 0, 0), p22 = p(f, 2, 2);
  run(f, sim, kPerWindow);
  EXPECT_EQ(f.integration_time(), 0.0);
  EXPECT_LT(p(f, 0, 0), 0.8 * p00);  // accepted
  EXPECT_LT(p(f, 2, 2), 0.8 * p22);
  EXPECT_NEAR(f.state()[0], x[0], 0.1 * kClosureBias[0]);
  EXPECT_NEAR(f.state()[2], x[2], 0.1 * kClosureBias[0]);
}

TEST(BiasKalman, FortyRefusalsInARowInflateTheBiasVariances) {
  // The head turns steadily at 20 °/s about the vertical: every window is still by its spread, and its mean
  // (20 °/s) is far outside the gate. The closures of that turn say nothing about these axes' y bias.
  ImuSim sim({});
  BiasKalman f;
  const Vec3 turn{0, 20 * kDeg, 0};
  run(f, sim, 3 * kPerWindow, turn);
  EXPECT_EQ(f.rejection_count(), 1u);
  EXPECT_FALSE(f.learned());
  run(f, sim, 38 * kPerWindow, turn);  // window 41 at 20.5 s
  EXPECT_EQ(f.rejection_count(), 39u);
  const auto before = f.covariance();
  run(f, sim, kPerWindow, turn);  // window 42: the 40th refusal
  EXPECT_EQ(f.rejection_count(), 0u);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(p(f, k, k) - before[k * 7], kInflate + kWalk * 0.5, 1e-15) << k;
  EXPECT_EQ(f.state()[1], 0.0);

  run(f, sim, kPerWindow, turn);
  EXPECT_EQ(f.rejection_count(), 1u);
}

TEST(BiasKalman, TheSameBaseTwiceChangesNothing) {
  ImuSim sim({.bias = {0.003, 0.001, -0.002}, .gyro_noise = 0.001});
  BiasKalman f;
  f.rebase(Base::constant_vector({0.001, 0.002, 0.003}), 0.01);
  EXPECT_EQ(p(f, 0, 0), 6.853891945200942e-6);
  EXPECT_NEAR(p(f, 3, 3), std::pow(0.01 * kDeg, 2), 1e-22);
  run(f, sim, 10 * 256);
  ASSERT_TRUE(f.learned());
  const auto x = f.state();
  const auto cov = f.covariance();
  f.rebase(Base::constant_vector({0.001, 0.002, 0.003}), 0.01);
  EXPECT_EQ(f.state(), x);
  EXPECT_EQ(f.covariance(), cov);

  const std::array<std::array<float, 4>, 1> curve{{{20.0f, 0.001f, 0.0f, 0.0f}}};
  f.set_base_curve(curve);
  const auto x2 = f.state();
  const auto cov2 = f.covariance();
  f.set_base_curve(curve);
  EXPECT_EQ(f.state(), x2);
  EXPECT_EQ(f.covariance(), cov2);
  f.set_base_curve({});  // an empty curve does nothing
  EXPECT_EQ(f.base(), Base::temperature_curve({{20.0, double(0.001f), 0.0, 0.0}}));
}

TEST(BiasKalman, RebaseAfterLearningKeepsTheBiasAtTheCurrentTemperature) {
  ImuSim sim({.bias = {0.003, 0.001, -0.002}, .slope = {1e-4, 0, 0}, .temp = 41.0, .gyro_noise = 0.001});
  BiasKalman f;
  run(f, sim, 30 * 256);
  ASSERT_TRUE(f.learned());
  const Vec3 before = f.bias_at(41.0);
  const auto x = f.state();
  const Vec3 nb{0.002, -0.001, 0.003};
  f.rebase(Base::constant_vector(nb), 0.01);
  const Vec3 after = f.bias_at(41.0);
  for (int k = 0; k < 3; ++k) {
    // The base moved by 1-3 millirad/s; the total bias only by the soft pull.
    EXPECT_NEAR(after[k], before[k], 2e-5) << k;
    EXPECT_NEAR(f.state()[k], x[k] - nb[k], 1e-4) << k;
  }
}

TEST(Base, EvaluatesAtTemperature) {
  const Base curve = Base::temperature_curve({{20, 0.0, 1.0, -1.0}, {40, 0.02, 1.0, 1.0}, {50, 0.04, 0.0, 1.0}});
  const Base one = Base::temperature_curve({{25, 0.5, 0.25, -0.125}});
  struct Case {
    const Base* base;
    double t;
    Vec3 want;
  };
  const Base constant = Base::constant_vector({1, 2, 3});
  const Base none;
  const Case cases[] = {
      {&none, 20, {0, 0, 0}},          {&constant, -100, {1, 2, 3}},    {&curve, 0, {0, 1, -1}},
      {&curve, 20, {0, 1, -1}},        {&curve, 30, {0.01, 1, 0}},      {&curve, 40, {0.02, 1, 1}},
      {&curve, 45, {0.03, 0.5, 1}},    {&curve, 99, {0.04, 0, 1}},      {&one, -40, {0.5, 0.25, -0.125}},
      {&one, 25, {0.5, 0.25, -0.125}}, {&one, 80, {0.5, 0.25, -0.125}},
  };
  for (const auto& c : cases) {
    const Vec3 got = c.base->at(c.t);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], c.want[k], 1e-15) << c.t;
  }
}

TEST(BiasKalman, TemperatureZeroMeansNone) {
  BiasKalman f;
  f.rebase(Base::temperature_curve({{30, 0.01, 0, 0}, {40, 0.03, 0, 0}}), 0.004);
  EXPECT_NEAR(f.step({}, {0, -9.81f, 0}, 0.0f, 0.01f)[0], 0.02f, 1e-7);  // no temperature yet: 35 °C
  EXPECT_NEAR(f.step({}, {0, -9.81f, 0}, 38.0f, 0.01f)[0], 0.026f, 1e-7);
  EXPECT_NEAR(f.step({}, {0, -9.81f, 0}, 0.0f, 0.01f)[0], 0.026f, 1e-7);  // the last one is kept
  EXPECT_EQ(f.last_temperature(), 38.0);
}

}  // namespace
