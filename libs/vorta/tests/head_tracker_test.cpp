/*
 * Drives HeadTracker with simulated IMU samples and checks its start-up, its automatic and manual
 * recentring and the effect of a calibration. Samples go from the simulator into process, which
 * answers with a pose once start-up is over, and each such pose then steps the anchoring. Tests
 * that move the head let start-up pass first, since there is no last_pose to read before that.
 * Rates are given per axis in the order pitch, yaw, roll, with kRad turning degrees into radians.
 */
#include "vorta/head_tracker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "vorta/testing/imu_sim.hpp"

namespace {

using vorta::config::Calibration;
using vorta::fusion::Pose;
using vorta::head_tracker::HeadTracker;
using vorta::testing::about;
using vorta::testing::ImuSim;
using vorta::testing::kRad;
using vorta::testing::SimConfig;
using Rate = std::array<double, 3>;

// Feeds `seconds` of the sim through the head tracker, stepping the anchoring once per pose as the renderer
// would; counts the automatic recentres.
struct Rig {
  ImuSim sim;
  HeadTracker head{vorta::anchor::Mode::Hold, 8.0f};
  int recentres = 0;

  explicit Rig(const SimConfig& config = {}) : sim(config) {}

  // Runs lround(seconds * 256) samples, one per 1/256 s, so 5.2 s gives 1331. The rate holds for
  // the whole call and defaults to a still head.
  void go(double seconds, const Rate& rate = {}) {
    const int n = static_cast<int>(std::lround(seconds * 256));
    for (int i = 0; i < n; ++i) {
      const auto r = head.process(sim.next_imu(rate));
      // Start-up samples give no pose, so there is nothing to step the anchoring with.
      if (!r) continue;
      if (r->recentred) {
        ++recentres;
        // The anchoring was reset on this very sample: nothing has been stepped since.
        EXPECT_FALSE(head.anchor.yaw_filter.initialized);
        EXPECT_FALSE(head.anchor.pitch_filter.initialized);
        EXPECT_FALSE(head.anchor.roll_filter.initialized);
        EXPECT_FALSE(head.anchor.predictor.initialized);
        EXPECT_FALSE(head.anchor.follow.initialized);
      }
      // Stepped last, because the checks above need the anchoring as the recentre left it.
      head.anchor.step(r->pose, 1.0f / 256, 0.018f, 0.004f);
    }
  }
};

TEST(HeadTracker, NewAndStartUp) {
  Rig rig;
  EXPECT_EQ(rig.head.anchor.mode, vorta::anchor::Mode::Hold);
  EXPECT_EQ(rig.head.anchor.follow.tau, 8.0f);
  EXPECT_EQ(rig.head.anchor.predictor.dead_zone, 0.3f);
  EXPECT_EQ(rig.head.anchor.predictor.dead_zone_roll, 0.3f);
  EXPECT_TRUE(rig.head.anchor.predictor.moving);
  EXPECT_FALSE(rig.head.decoder.has_value());

  // 501 samples are 1.96 s at 256 per second and the 502nd brings the first pose, so a run of 2.0
  // s (512 samples) is past start-up.
  for (int i = 0; i < 501; ++i) EXPECT_FALSE(rig.head.process(rig.sim.next_imu()).has_value());
  EXPECT_FALSE(rig.head.last_pose.has_value());
  const auto r = rig.head.process(rig.sim.next_imu());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->recentred);
  EXPECT_EQ(rig.head.last_pose, r->pose);
}

TEST(HeadTracker, AutomaticLevellingIsReportedOnce) {
  // Axis 2 is roll: the head starts a quarter turn on its side, and the levelling wait ends in
  // kLevelNeeded instead of kLevelDone.
  Rig rig(SimConfig{.accel_noise = 0.02, .start = about(2, -90)});
  rig.go(2.0 + 3.2);  // start-up, then the levelling wait
  ASSERT_EQ(rig.head.tracker.level_state, vorta::fusion::kLevelNeeded);
  // 90 degrees per second for 1 s undoes the -90 degree start, then the head is held still for 3 s
  // so that the levelling can complete.
  rig.go(1.0, {0, 0, 90 * kRad});
  rig.go(3.0);
  EXPECT_EQ(rig.recentres, 1);
  EXPECT_EQ(rig.head.tracker.recentred, 0) << "the event is cleared when read";
  ASSERT_TRUE(rig.head.last_pose);
  EXPECT_NEAR(rig.head.last_pose->yaw, 0, 0.5f);
  EXPECT_NEAR(rig.head.last_pose->pitch, 0, 0.5f);
  EXPECT_NEAR(rig.head.last_pose->roll, 0, 0.5f);
}

TEST(HeadTracker, RecenterKeepsPitchAndRollOfAnUprightHead) {
  Rig rig;
  rig.go(2.0 + 3.5);
  rig.go(1.0, {0, 50 * kRad, 0});   // turn 50°
  rig.go(1.0, {-20 * kRad, 0, 0});  // pitch 20° down while turning no further
  // Copied by value, since recenter rewrites last_pose at once, without waiting for a sample.
  const Pose before = *rig.head.last_pose;
  ASSERT_NEAR(before.yaw, 50, 1.0f);
  ASSERT_NEAR(before.pitch, -20, 1.0f);
  ASSERT_NEAR(before.pitch_rate, -20, 2.0f);

  rig.head.recenter();
  const Pose after = *rig.head.last_pose;
  EXPECT_NEAR(after.yaw, 0, 1e-3f);
  EXPECT_NEAR(after.pitch, before.pitch, 1e-3f);
  EXPECT_NEAR(after.roll, before.roll, 1e-3f);
  // The kept pitch of about -20 becomes the reference, so pitch minus reference_tilt is 0 and the
  // head counts as level.
  EXPECT_FLOAT_EQ(after.reference_tilt, after.pitch);
  // Recentring changes what the angles are measured from, not how the head moves, so the rates
  // must come through bit for bit.
  EXPECT_EQ(after.yaw_rate, before.yaw_rate);
  EXPECT_EQ(after.pitch_rate, before.pitch_rate);
  EXPECT_EQ(after.roll_rate, before.roll_rate);
  EXPECT_EQ(after.yaw_accel, before.yaw_accel);
  EXPECT_EQ(after.angular_speed, before.angular_speed);
  EXPECT_EQ(rig.head.tracker.level_state, vorta::fusion::kLevelDone);
  // Yaw has just jumped from 50 to 0; history from before the jump would look like a fast turn, so
  // the predictor starts empty.
  EXPECT_EQ(rig.head.tracker.yaw_predictor.count, 0u);
  EXPECT_FALSE(rig.head.anchor.yaw_filter.initialized);

  // The next pose reads the same way, and the anchoring sees a level head straight ahead.
  const auto r = rig.head.process(rig.sim.next_imu());
  ASSERT_TRUE(r);
  // A recentre asked for by the caller is not reported as an automatic one.
  EXPECT_FALSE(r->recentred);
  EXPECT_NEAR(r->pose.yaw, 0, 0.1f);
  EXPECT_NEAR(r->pose.pitch - r->pose.reference_tilt, 0, 0.1f);
  const auto shown = rig.head.anchor.step(r->pose, 1.0f / 256, 0.018f, 0.004f);
  EXPECT_NEAR(shown[0], 0, 0.1f);
  EXPECT_NEAR(shown[1], 0, 0.1f);
}

TEST(HeadTracker, RecenterOfAHeadTiltedFarSideways) {
  Rig rig;
  rig.go(2.0 + 3.5);
  rig.go(1.0, {0, 30 * kRad, 0});
  // At 60 degrees of roll the head is not upright, so recentring zeroes pitch and roll as well as
  // yaw instead of keeping them.
  rig.go(1.0, {0, 0, 60 * kRad});
  ASSERT_NEAR(rig.head.last_pose->roll, 60, 1.0f);
  rig.head.recenter();
  const Pose& p = *rig.head.last_pose;
  EXPECT_NEAR(p.yaw, 0, 1e-3f);
  EXPECT_NEAR(p.pitch, 0, 1e-3f);
  EXPECT_NEAR(p.roll, 0, 1e-3f);
  EXPECT_EQ(p.reference_tilt, 0);
}

TEST(HeadTracker, RecenterBeforeTheFirstPose) {
  HeadTracker fresh(vorta::anchor::Mode::Hold, 8.0f);
  // With no pose to rewrite, recentring still settles the levelling state and makes up no pose.
  fresh.recenter();
  EXPECT_FALSE(fresh.last_pose.has_value());
  EXPECT_EQ(fresh.tracker.level_state, vorta::fusion::kLevelDone);
  EXPECT_EQ(fresh.tracker.yaw_only, 1);
}

TEST(HeadTracker, ApplyCalibration) {
  const std::vector<std::array<double, 4>> curve{{20, 0.001, 0.002, 0.003}, {40, 0.1, 0.2, 0.3}};
  // Rounds through float and back: 0.1 is not the same number as float and as double, and the
  // bases are compared exactly. The temperatures 20 and 40 need no rounding.
  const auto narrowed = [](double v) { return static_cast<double>(static_cast<float>(v)); };
  struct Case {
    const char* what;
    std::optional<std::array<double, 3>> bias;
    std::optional<vorta::config::Quat> mount;
    std::optional<std::vector<std::array<double, 4>>> curve;
    vorta::bias::Base want;
  };
  // When both are given, the temperature curve wins over the constant bias.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, std::nullopt, vorta::bias::Base::none()},
      {"bias only", std::array<double, 3>{0.1, -0.2, 0.3}, std::nullopt, std::nullopt,
       vorta::bias::Base::constant_vector({narrowed(0.1), narrowed(-0.2), narrowed(0.3)})},
      {"bias and curve", std::array<double, 3>{0.1, -0.2, 0.3}, vorta::config::Quat{0, 1, 0, 0}, curve,
       vorta::bias::Base::temperature_curve({{20, narrowed(0.001), narrowed(0.002), narrowed(0.003)},
                                             {40, narrowed(0.1), narrowed(0.2), narrowed(0.3)}})},
  };
  for (const auto& c : cases) {
    HeadTracker head(vorta::anchor::Mode::Hold, 8.0f);
    Calibration cal;
    cal.fx = cal.fy = 1000;
    cal.gyro_bias = c.bias;
    cal.mount_q = c.mount;
    cal.temp_curve = c.curve;
    head.apply_calibration(cal);
    EXPECT_EQ(head.tracker.bias.base(), c.want) << c.what;
    EXPECT_EQ(head.tracker.mount, c.mount.value_or(vorta::fusion::kIdentity)) << c.what;
    // Set even when the calibration has no mount; the identity then stands in for it.
    EXPECT_EQ(head.tracker.mount_set, 1) << c.what;
  }
}

TEST(HeadTracker, CalibrationAfterStartUpRereadsPitchAgainstGravity) {
  // Started pitched 15°: that reads as straight ahead until a mount arrives, then pitch reads against gravity.
  Rig rig(SimConfig{.start = about(0, 15)});
  rig.go(2.5);
  ASSERT_NEAR(rig.head.last_pose->pitch, 0, 0.1f);
  Calibration cal;
  cal.fx = cal.fy = 1000;
  rig.head.apply_calibration(cal);
  // 26 samples, enough for the new poses to show the 15 degrees while yaw stays where it was.
  rig.go(0.1);
  EXPECT_NEAR(rig.head.last_pose->pitch, 15, 0.2f);
  EXPECT_NEAR(rig.head.last_pose->reference_tilt, 15, 0.2f);
  EXPECT_NEAR(rig.head.last_pose->yaw, 0, 0.2f);
}

}  // namespace
