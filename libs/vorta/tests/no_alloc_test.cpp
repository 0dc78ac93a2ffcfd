/*
 * Counts heap allocations while the head-tracking steps run and requires that there are none. The
 * two main tests build their simulated samples and configured filters first, then open an
 * AllocScope and feed the samples through, so that setup may allocate and the loop may not.
 * Further checks on the results show that the rarer paths were reached during the counted part.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "base/testing/alloc_count.hpp"
#include "vorta/anchor.hpp"
#include "vorta/bias.hpp"
#include "vorta/fusion.hpp"
#include "vorta/head_tracker.hpp"
#include "vorta/predict.hpp"
#include "vorta/testing/imu_sim.hpp"

namespace {

using base::testing::AllocScope;

// Guards the other tests against a counter that sees nothing: the vector object and its buffer of
// 100 ints are two allocations.
TEST(NoAlloc, TheCounterSeesAnAllocation) {
  AllocScope scope;
  auto v = std::make_unique<std::vector<int>>(100);
  EXPECT_GE(scope.count(), 2u);
}

TEST(NoAlloc, BiasStepAndAnchorStepAllocateNothing) {
  // Samples prepared first: still windows, motion and a rotation closure 21 s after the anchor, on a filter
  // with a temperature curve.
  vorta::testing::ImuSim sim({.bias = {0.003, -0.002, 0.001}, .temp = 33.0, .gyro_noise = 0.001, .accel_noise = 0.02});
  std::vector<vorta::testing::SimSample> samples;
  for (int i = 0; i < 45 * 256; ++i) {
    const double t = sim.time();
    const bool still = t < 2.0 || (t > 22.5 && t < 24.0) || t > 44.0;
    samples.push_back(sim.next(still ? std::array<double, 3>{} : vorta::testing::wobble(t, 1, 0.1, 2.0)));
  }
  vorta::bias::BiasKalman f;
  const std::array<std::array<float, 4>, 2> curve{{{20, 0.001f, 0, 0}, {50, 0.002f, 0, 0}}};
  f.set_base_curve(curve);
  f.restore("K1", std::nullopt);

  vorta::anchor::AnchorEngine engines[] = {{vorta::anchor::Mode::Off, 8},
                                           {vorta::anchor::Mode::Predictor, 8},
                                           {vorta::anchor::Mode::Hold, 8},
                                           {vorta::anchor::Mode::Follow, 8}};
  vorta::predict::AxisPredictor predictor;

  // Counting starts here, after the samples, the curve, the filter and the engines exist.
  AllocScope scope;
  bool closure_ran = false;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto& s = samples[i];
    f.step(s.gyro, s.accel, s.temp, s.dt);
    const float yaw = static_cast<float>(20 * std::sin(i * 0.003));
    predictor.push(i / 256.0, yaw);
    const auto va = predictor.vel_accel();
    const vorta::fusion::Pose pose{yaw, 1, 2, va.velocity, 0, 0, va.acceleration, 0, 0, std::fabs(va.velocity), 0.5f};
    for (auto& e : engines) e.step(pose, 1.0f / 256, 0.018f, 0.004f);
    // Sample 5898 is at about 23.04 s, half a second into the still window that starts at 22.5 s.
    // An integration time below one second there means that the integration begun at the first
    // still window was closed and started again.
    if (i == 23 * 256 + 10) closure_ran = f.integrating() && f.integration_time() < 1.0;
  }
  // The count is read before the next check, so nothing gtest does later can add to it.
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_TRUE(closure_ran);
}

TEST(NoAlloc, TrackerProcessAllocatesNothing) {
  // Start-up lying on the side, the levelling wait, a turn upright with the automatic recentre, still windows
  // and motion for the bias filter, a user recentre, then a yaw turn; the samples are prepared first.
  vorta::testing::ImuSim sim({.bias = {0.003, -0.002, 0.001},
                              .temp = 33.0,
                              .gyro_noise = 0.001,
                              .accel_noise = 0.02,
                              .start = {std::sqrt(0.5), 0, 0, -std::sqrt(0.5)}});
  std::vector<vorta::imu::IMUSample> samples;
  for (int i = 0; i < 30 * 256; ++i) {
    const double t = sim.time();
    std::array<double, 3> rate{};
    // A quarter turn per second for one second undoes the 90 degree tilt of the start orientation.
    if (t >= 6 && t < 7) rate = {0, 0, std::numbers::pi / 2};
    if (t >= 12 && t < 20) rate = vorta::testing::wobble(t, 1, 0.5, 1.0);
    if (t >= 25) rate = {0, 0.5, 0};
    samples.push_back(sim.next_imu(rate));
  }
  vorta::fusion::Tracker tracker;
  vorta::head_tracker::HeadTracker head(vorta::anchor::Mode::Hold, 8.0f);
  vorta::config::Calibration cal;
  cal.gyro_bias = std::array<double, 3>{0.001, 0.001, 0.001};
  cal.temp_curve = std::vector<std::array<double, 4>>{{20, 0.001, 0, 0}, {50, 0.002, 0, 0}};
  head.apply_calibration(cal);
  head.tracker.bias.restore("K1", std::nullopt);

  AllocScope scope;
  int poses = 0, recentres = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    poses += tracker.process(samples[i]).has_value();
    if (const auto r = head.process(samples[i])) {
      recentres += r->recentred;
      head.anchor.step(r->pose, 1.0f / 256, 0.018f, 0.004f);
    }
    // Falls in the still stretch between 20 and 25 s and inside the scope, so the recentre must
    // not allocate either.
    if (i == 22 * 256) head.recenter();
  }
  EXPECT_EQ(scope.count(), 0u);
  // Of the 7680 samples, 501 give no pose, which leaves 7179.
  EXPECT_EQ(poses, 30 * 256 - 501);
  EXPECT_EQ(recentres, 1);
  EXPECT_EQ(tracker.level_state, vorta::fusion::kLevelDone);
}

}  // namespace
