#include "vorta/fusion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>

#include "vorta/testing/imu_sim.hpp"

namespace {

using vorta::fusion::Pose;
using vorta::fusion::Quat;
using vorta::fusion::Tracker;
using vorta::imu::IMUSample;
using vorta::testing::about;
using vorta::testing::ImuSim;
using vorta::testing::kRad;
using vorta::testing::SimConfig;
using Rate = std::array<double, 3>;

constexpr std::uint64_t kStep = 3'906'250;  // ns: 1/256 s

IMUSample sample(std::uint64_t t, std::array<float, 3> accel, std::array<float, 3> gyro = {}) {
  return {t, gyro, accel, 30.0f};
}

Quat to_f32(const std::array<double, 4>& q) {
  return {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]), static_cast<float>(q[3])};
}

// Degrees between the up axis of q and world up.
float tilt_deg(const Quat& q) {
  return static_cast<float>(std::acos(std::fmin(1.0, 1 - 2.0 * (q[1] * q[1] + q[3] * q[3]))) / kRad);
}

// Runs the sim for `seconds` at `rate` (rad/s), returning the last pose produced.
std::optional<Pose> run(Tracker& tr, ImuSim& sim, double seconds, const Rate& rate = {}) {
  std::optional<Pose> last;
  const int n = static_cast<int>(std::lround(seconds * 256));
  for (int i = 0; i < n; ++i) {
    if (auto p = tr.process(sim.next_imu(rate))) last = p;
  }
  return last;
}

// Start-up plus the first time base: the next sample gives a pose.
void start(Tracker& tr, ImuSim& sim) {
  for (int i = 0; i < 501; ++i) ASSERT_FALSE(tr.process(sim.next_imu()).has_value());
}

TEST(Fusion, StartUpBoundaries) {
  ImuSim sim({.accel_noise = 0.02});
  Tracker tr;
  for (int i = 0; i < 499; ++i) ASSERT_FALSE(tr.process(sim.next_imu()).has_value());
  EXPECT_EQ(tr.starting, 1);
  EXPECT_EQ(tr.start_count, 499u);

  EXPECT_FALSE(tr.process(sim.next_imu()).has_value());  // 500th: the orientation is set
  EXPECT_EQ(tr.starting, 0);
  EXPECT_EQ(tr.gravity_valid, 1u);
  EXPECT_NEAR(tr.gravity_magnitude, 9.81f, 0.01f);
  EXPECT_EQ(tr.gain, 10.0f);
  EXPECT_FALSE(tr.bias.last_temperature().has_value()) << "start-up samples never reach the bias filter";

  const IMUSample s501 = sim.next_imu();
  EXPECT_FALSE(tr.process(s501).has_value());  // 501st: only the time base
  EXPECT_EQ(tr.last_time, s501.t);
  EXPECT_FALSE(tr.bias.last_temperature().has_value());

  const auto p = tr.process(sim.next_imu());  // 502nd: the first pose
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(tr.bias.last_temperature().has_value());
  EXPECT_NEAR(p->yaw, 0, 0.2f);
  EXPECT_NEAR(p->pitch, 0, 0.2f);
  EXPECT_NEAR(p->roll, 0, 0.2f);
  EXPECT_EQ(p->reference_tilt, 0);
}

TEST(Fusion, StartUpOrientationTurnsTheMeanOntoDown) {
  struct Case {
    const char* what;
    std::array<float, 3> accel;
    Quat want;  // NaN w: only check that R(q)·mean points down
    bool valid;
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {"level", {0, -9.81f, 0}, {1, 0, 0, 0}, true},       {"upside down", {0, 9.81f, 0}, {0, 1, 0, 0}, true},
      {"pitched", {0, -8.5f, 4.9f}, {nan, 0, 0, 0}, true}, {"lying on its side", {9.81f, 0, 0}, {nan, 0, 0, 0}, true},
      {"mixed", {-3, -2, 7}, {nan, 0, 0, 0}, true},        {"too short", {0.1f, -0.3f, 0.2f}, {1, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    Tracker tr;
    for (std::uint64_t i = 1; i <= 500; ++i) tr.process(sample(i * kStep, c.accel));
    const Quat& q = tr.orientation;
    EXPECT_EQ(tr.gravity_valid != 0, c.valid) << c.what;
    if (!std::isnan(c.want[0])) {
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(q[k], c.want[k], 1e-6f) << c.what << " component " << k;
    }
    if (c.valid) {
      // R(q)·â must be (0, −1, 0).
      const float n = std::sqrt(c.accel[0] * c.accel[0] + c.accel[1] * c.accel[1] + c.accel[2] * c.accel[2]);
      const float ax = c.accel[0] / n, ay = c.accel[1] / n, az = c.accel[2] / n;
      const float w = q[0], x = q[1], y = q[2], z = q[3];
      const float wx = (1 - 2 * (y * y + z * z)) * ax + 2 * (x * y - w * z) * ay + 2 * (x * z + w * y) * az;
      const float wy = 2 * (x * y + w * z) * ax + (1 - 2 * (x * x + z * z)) * ay + 2 * (y * z - w * x) * az;
      const float wz = 2 * (x * z - w * y) * ax + 2 * (y * z + w * x) * ay + (1 - 2 * (x * x + y * y)) * az;
      EXPECT_NEAR(wx, 0, 1e-5f) << c.what;
      EXPECT_NEAR(wy, -1, 1e-5f) << c.what;
      EXPECT_NEAR(wz, 0, 1e-5f) << c.what;
    }
    // Without a mount the whole start-up orientation reads as straight ahead.
    const auto now = tr.display_now();
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(now[k], 0, 1e-4f) << c.what;
  }
}

TEST(Fusion, TimeStepRules) {
  const std::array<float, 3> level{0, -9.81f, 0};
  Tracker tr;
  std::uint64_t t = 0;
  for (int i = 0; i < 500; ++i) tr.process(sample(t += kStep, level));
  EXPECT_FALSE(tr.process(sample(t += kStep, level)));  // time base
  ASSERT_TRUE(tr.process(sample(t += kStep, level)));

  EXPECT_FALSE(tr.process(sample(t, level))) << "same time stamp";
  EXPECT_TRUE(tr.process(sample(t += kStep, level)));

  EXPECT_FALSE(tr.process(sample(t - 5 * kStep, level))) << "time going back";
  EXPECT_EQ(tr.last_time, t - 5 * kStep);
  t -= 5 * kStep;
  EXPECT_TRUE(tr.process(sample(t += kStep, level))) << "measured from the earlier stamp";

  // A 0.15 s gap: no pose, no gain step; the next sample steps 1/256 s from it.
  const float gain = tr.gain;
  EXPECT_FALSE(tr.process(sample(t += 150'000'000, level)));
  EXPECT_EQ(tr.gain, gain);
  EXPECT_TRUE(tr.process(sample(t += kStep, level)));
  EXPECT_FLOAT_EQ(tr.gain, gain - tr.gain_decay * 0.00390625f);

  // 0.1 s itself is still a step.
  EXPECT_TRUE(tr.process(sample(t += 100'000'000, level)));
}

TEST(Fusion, MedianOfThreeRemovesASingleSpike) {
  // Two noise-free streams, one with a 5 rad/s spike about y in one sample. From the third sample after the
  // time base on, the median hides it completely; in the first two it goes through unfiltered.
  const std::array<float, 3> level{0, -9.81f, 0};
  const std::array<float, 3> spin{0, 0.01f, 0};
  for (const int spike_at : {0, 1, 2, 40}) {
    Tracker clean, spiked;
    std::uint64_t t = 0;
    for (int i = 0; i < 501; ++i) {
      t += kStep;
      clean.process(sample(t, level, spin));
      spiked.process(sample(t, level, spin));
    }
    for (int i = 0; i < 60; ++i) {
      t += kStep;
      clean.process(sample(t, level, spin));
      spiked.process(sample(t, level, i == spike_at ? std::array<float, 3>{0, 5.0f, 0} : spin));
    }
    if (spike_at >= 2) {
      EXPECT_EQ(spiked.orientation, clean.orientation) << spike_at;
    } else {
      EXPECT_NE(spiked.orientation, clean.orientation) << spike_at;
    }
  }
}

TEST(Fusion, BoostCorrectsALargeDisagreementAtOnce) {
  ImuSim sim({});
  Tracker tr;
  start(tr, sim);
  run(tr, sim, 0.5);
  ASSERT_EQ(tr.boost, 1);
  tr.orientation = to_f32(about(0, 30));
  run(tr, sim, 0.5);
  EXPECT_EQ(tr.boost, 1);
  EXPECT_EQ(tr.disagreement, 0);
  EXPECT_LT(tilt_deg(tr.orientation), 1.0f);
}

TEST(Fusion, RejectionCounterAfterTheBoost) {
  ImuSim sim({});
  Tracker tr;
  start(tr, sim);
  run(tr, sim, 3.5);
  ASSERT_EQ(tr.boost, 0);
  ASSERT_EQ(tr.gain, 0.5f);
  ASSERT_EQ(tr.disagreement, 0);
  ASSERT_EQ(tr.rejection_limit, 1280);  // L = 5 s at 256 Hz

  // The estimate tilted 30° while the head stays level: ignored for exactly L samples.
  tr.orientation = to_f32(about(0, 30));
  for (int i = 0; i < 1280; ++i) tr.process(sim.next_imu());
  EXPECT_EQ(tr.disagreement, 1280);
  EXPECT_EQ(tr.rejection_limit, 1280);
  EXPECT_NEAR(tilt_deg(tr.orientation), 30.0f, 0.05f);

  // Then the accelerometer is trusted again and pulls the estimate back.
  tr.process(sim.next_imu());
  EXPECT_EQ(tr.rejection_limit, 0);
  EXPECT_LT(tilt_deg(tr.orientation), 30.0f);

  // Back within 10°: the count drains, and until it is empty a new disagreement is corrected at once.
  for (int i = 0; i < 256 * 10 && tilt_deg(tr.orientation) > 9.0f; ++i) tr.process(sim.next_imu());
  ASSERT_LE(tilt_deg(tr.orientation), 9.0f);
  for (int i = 0; i < 20; ++i) tr.process(sim.next_imu());
  EXPECT_EQ(tr.rejection_limit, 0);
  EXPECT_GT(tr.disagreement, 0);
  tr.orientation = to_f32(about(0, 30));
  tr.process(sim.next_imu());
  EXPECT_LT(tilt_deg(tr.orientation), 29.99f);

  run(tr, sim, 12);
  EXPECT_LT(tilt_deg(tr.orientation), 0.5f);

  // Agreeing samples drained the count (nine each) and re-armed the rejection.
  EXPECT_EQ(tr.disagreement, 0);
  EXPECT_EQ(tr.rejection_limit, 1280);
  tr.orientation = to_f32(about(2, 30));
  run(tr, sim, 1);
  EXPECT_EQ(tr.disagreement, 256);
  EXPECT_NEAR(tilt_deg(tr.orientation), 30.0f, 0.05f);
}

TEST(Fusion, FollowsAYawTurn) {
  // 30 °/s about the vertical, with a gyro bias that drifts with temperature and noise on both sensors.
  ImuSim sim({.bias = {0.002, -0.001, 0.0015},
              .slope = {0.0001, 0, 0},
              .temp = 38.0,
              .gyro_noise = 0.002,
              .accel_noise = 0.03});
  Tracker tr;
  start(tr, sim);
  run(tr, sim, 3.5);
  const float yaw0 = tr.display_now()[0];
  const auto p = run(tr, sim, 2.0, {0, 30 * kRad, 0});
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->yaw_rate, 30.0f, 1.0f);
  EXPECT_NEAR(p->pitch_rate, 0.0f, 1.0f);
  EXPECT_NEAR(p->roll_rate, 0.0f, 1.0f);
  EXPECT_NEAR(p->angular_speed, 30.0f, 1.5f);
  EXPECT_NEAR(vorta::predict::wrap(p->yaw - yaw0), 60.0f, 1.5f);
  EXPECT_NEAR(p->pitch, 0.0f, 0.5f);
  EXPECT_NEAR(p->roll, 0.0f, 0.5f);
}

// Starts lying on its side (the sensor's down along x), waits, then turns level and holds still.
struct SideStart {
  ImuSim sim{SimConfig{.accel_noise = 0.02, .start = about(2, 90)}};
  Tracker tr;
  int recentres = 0;

  void go(double seconds, const Rate& rate = {}) {
    const int n = static_cast<int>(std::lround(seconds * 256));
    for (int i = 0; i < n; ++i) {
      tr.process(sim.next_imu(rate));
      recentres += tr.recentred;
      tr.recentred = 0;
    }
  }
};

TEST(Fusion, LevelsByItselfAfterALyingStart) {
  SideStart s;
  for (int i = 0; i < 501; ++i) s.tr.process(s.sim.next_imu());
  EXPECT_EQ(s.tr.level_state, vorta::fusion::kLevelWaiting);
  s.go(2.9);
  EXPECT_EQ(s.tr.level_state, vorta::fusion::kLevelWaiting);
  s.go(0.2);
  EXPECT_EQ(s.tr.level_state, vorta::fusion::kLevelNeeded);

  // Turned upright over a second: too fast to count as held.
  s.go(1.0, {0, 0, -90 * kRad});
  EXPECT_EQ(s.recentres, 0);
  s.go(0.5);
  EXPECT_EQ(s.recentres, 0) << "held still and level for less than 0.6 s";
  s.go(0.2);
  EXPECT_EQ(s.recentres, 1);
  EXPECT_EQ(s.tr.level_state, vorta::fusion::kLevelDone);
  EXPECT_EQ(s.tr.yaw_only, 1);
  s.go(5.0);
  EXPECT_EQ(s.recentres, 1);

  const auto now = s.tr.display_now();
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(now[k], 0, 0.5f) << k;
}

TEST(Fusion, LevelStateWithoutValidGravityOrWhenStartedLevel) {
  for (const bool level : {true, false}) {
    Tracker tr;
    const std::array<float, 3> a = level ? std::array<float, 3>{0, -9.81f, 0} : std::array<float, 3>{0, 0, 0.2f};
    std::uint64_t t = 0;
    for (int i = 0; i < 501; ++i) tr.process(sample(t += kStep, a));
    for (int i = 0; i < 767; ++i) tr.process(sample(t += kStep, a));
    EXPECT_EQ(tr.level_state, vorta::fusion::kLevelWaiting) << level;
    tr.process(sample(t += kStep, a));
    EXPECT_EQ(tr.level_state, vorta::fusion::kLevelDone) << level;
  }
}

TEST(Fusion, MountSetBeforeStartUpReadsPitchAgainstGravity) {
  // Started pitched 20°: without a mount that reads as straight ahead, with one pitch reads 20°.
  for (const bool mounted : {false, true}) {
    ImuSim sim({.start = about(0, 20)});
    Tracker tr;
    if (mounted) tr.set_mount(vorta::fusion::kIdentity);
    start(tr, sim);
    const auto p = tr.process(sim.next_imu());
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->pitch, mounted ? 20.0f : 0.0f, 0.05f) << mounted;
    EXPECT_NEAR(p->reference_tilt, mounted ? 20.0f : 0.0f, 0.05f) << mounted;
    EXPECT_NEAR(p->yaw, 0.0f, 0.05f) << mounted;
    // A mount set at once moves to levelling; the start was within 35° of level.
    EXPECT_EQ(tr.level_state, mounted ? vorta::fusion::kLevelDone : vorta::fusion::kLevelWaiting);
  }
}

TEST(Fusion, MountThatLevelsTheStartEndsLevelling) {
  SideStart s;
  for (int i = 0; i < 501; ++i) s.tr.process(s.sim.next_imu());
  s.go(3.1);
  ASSERT_EQ(s.tr.level_state, vorta::fusion::kLevelNeeded);
  // A mount whose nominal down is the start-up gravity: level at once, no automatic recentre.
  s.tr.set_mount(to_f32(about(2, -90)));
  EXPECT_EQ(s.tr.level_state, vorta::fusion::kLevelDone);
  EXPECT_EQ(s.tr.yaw_only, 1);
  const auto now = s.tr.display_now();
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(now[k], 0, 0.1f) << k;
  s.go(2.0);
  EXPECT_EQ(s.recentres, 0);
}

TEST(Fusion, DisplayNowAfterARecentre) {
  struct Case {
    const char* what;
    std::array<double, 4> head;  // head orientation at the recentre
    std::array<float, 4> want;   // yaw, pitch, roll, reference tilt
  };
  // Yaw 50° then pitch −20° (about the turned x axis); and a 60° roll.
  const auto qm = [](const std::array<double, 4>& a, const std::array<double, 4>& b) {
    return std::array<double, 4>{
        a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3], a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
        a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1], a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
  };
  const Case cases[] = {
      {"turned and pitched", qm(about(1, 50), about(0, -20)), {0, -20, 0, -20}},
      {"turned, pitched and rolled", qm(qm(about(1, -70), about(0, 15)), about(2, 10)), {0, 15, 10, 15}},
      {"rolled 60°", about(2, 60), {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Tracker tr;
    tr.orientation = to_f32(c.head);
    tr.starting = 0;
    tr.captured = tr.orientation;
    tr.yaw_only = 1;
    tr.update_reference();
    const auto now = tr.display_now();
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(now[k], c.want[k], 1e-3f) << c.what << " " << k;
  }
}

}  // namespace
