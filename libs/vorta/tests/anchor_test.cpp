#include "vorta/anchor.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using vorta::anchor::AnchorEngine;
using vorta::anchor::AnchorPredictor;
using vorta::anchor::Angles;
using vorta::anchor::SmoothFollow;
using vorta::anchor::smoothstep;
using vorta::anchor::track_predicted;
using vorta::fusion::Pose;

// yaw, pitch, roll, their rates and accelerations, angular speed, reference tilt
Pose pose(float yaw, float pitch, float roll, float speed, std::array<float, 3> rates = {},
          std::array<float, 3> accels = {}, float tilt = 0) {
  return {yaw, pitch, roll, rates[0], rates[1], rates[2], accels[0], accels[1], accels[2], speed, tilt};
}

void expect_angles(const Angles& got, const Angles& want, float tol, const char* what) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " axis " << i;
}

TEST(Anchor, SmoothstepAndPrediction) {
  const std::pair<float, float> steps[] = {{0, 0}, {1.5f, 0}, {4.75f, 0.5f}, {8, 1}, {100, 1}};
  for (const auto& [s, want] : steps) EXPECT_FLOAT_EQ(smoothstep(s), want) << s;

  const std::array<float, 3> rates{10, -5, 2};
  const std::array<float, 3> accels{100, 0, -50};
  // At most 1.5 °/s: no prediction at all.
  expect_angles(track_predicted(30, 6, -5, rates, accels, 1.5f, 0.06f), {30, 6, -5}, 0, "slow");
  // From 8 °/s: the whole horizon for the rate, at most 25 ms for the acceleration.
  expect_angles(track_predicted(30, 6, -5, rates, accels, 8, 0.06f),
                {30 + 0.6f + 0.03125f, 6 - 0.3f, -5 + 0.12f - 0.015625f}, 1e-5f, "fast");
  expect_angles(track_predicted(179.9f, 0, 0, rates, {}, 20, 0.06f), {-179.5f, -0.3f, 0.12f}, 1e-4f, "wrapped");
}

TEST(AnchorEngine, ModeZeroIsOff) {
  AnchorEngine e(vorta::anchor::Mode::Off, 8);
  expect_angles(e.step(pose(30, 10, -5, 20, {50, 0, 0}), 0.016f, 0.018f, 0.01f), {0, 0, 0}, 0, "off");
}

TEST(AnchorEngine, HoldSmoothsAStillHeadWithoutPrediction) {
  AnchorEngine e(vorta::anchor::Mode::Hold, 8);
  // The pose claims rates, but its angular speed is 0: the smoothed speed stays 0 and nothing is predicted.
  const Pose p = pose(30, 10, -5, 0, {10, 5, 2}, {100, 0, 0}, 4);
  for (int i = 0; i < 20; ++i) expect_angles(e.step(p, 0.016f, 0.018f, 0.01f), {30, 6, -5}, 0, "still");
  EXPECT_EQ(e.speed, 0.0f);
}

TEST(AnchorEngine, HoldPredictsOverTheHorizonOnceFast) {
  struct Case {
    float lead, age, h;
  };
  const Case cases[] = {{0.018f, 0.1f, 0.06f}, {0.018f, 0.01f, 0.028f}, {0.018f, -1.0f, 0.018f}};
  for (const auto& c : cases) {
    AnchorEngine e(vorta::anchor::Mode::Hold, 8);
    const Pose p = pose(30, 10, -5, 20, {10, 5, 2}, {100, 0, -50}, 4);
    Angles out{};
    for (int i = 0; i < 60; ++i) out = e.step(p, 0.016f, c.lead, c.age);
    ASSERT_GE(e.speed, 8.0f);
    const float g2 = std::fmin(c.h, 0.025f);
    expect_angles(out, {30 + 10 * c.h + 50 * g2 * g2, 6 + 5 * c.h, -5 + 2 * c.h - 25 * g2 * g2}, 1e-4f, "fast");
  }
}

TEST(AnchorEngine, FilterResetStartsFromTheNextPose) {
  AnchorEngine e(vorta::anchor::Mode::Hold, 8);
  for (int i = 0; i < 10; ++i) e.step(pose(0, 0, 0, 0), 0.016f, 0.018f, 0.0f);
  const float smoothed = e.step(pose(40, 0, 0, 0), 0.016f, 0.018f, 0.0f)[0];
  EXPECT_GT(smoothed, 0.0f);
  EXPECT_LT(smoothed, 20.0f);

  e.step(pose(0, 0, 0, 30), 0.016f, 0.018f, 0.0f);
  e.filter_reset();
  EXPECT_EQ(e.speed, 0.0f);
  EXPECT_EQ(e.mode, vorta::anchor::Mode::Hold);
  expect_angles(e.step(pose(40, 3, 2, 0), 0.016f, 0.018f, 0.0f), {40, 3, 2}, 0, "after reset");
}

TEST(AnchorEngine, FollowStartsAtThePoseThenFollowsSlowlyOrQuickly) {
  // Switching to follow (a filter reset and mode 3): the first step answers yaw, pitch relative to the
  // reference tilt, and roll.
  AnchorEngine e(vorta::anchor::Mode::Hold, 8);
  e.step(pose(5, 5, 5, 0), 0.016f, 0.018f, 0.0f);
  e.filter_reset();
  e.mode = vorta::anchor::Mode::Follow;
  expect_angles(e.step(pose(30, 10, -5, 0, {}, {}, 4), 0.016f, 0.018f, 0.0f), {30, 6, -5}, 0, "first");

  // A still head: the 8 s time constant.
  const float k = 1 - std::exp(-0.016f / 8);
  expect_angles(e.step(pose(40, 10, -5, 0, {}, {}, 4), 0.016f, 0.018f, 0.0f), {30 + 10 * k, 6, -5}, 1e-5f, "slow");

  // From 8 °/s: the 60 ms time constant, plus the prediction.
  SmoothFollow f;
  f.step(30, 0, 0, {}, {}, 20, 0.016f, 0.06f);
  const float kf = 1 - std::exp(-0.016f / 0.06f);
  const Angles out = f.step(40, 0, 0, {10, 0, 0}, {100, 0, 0}, 20, 0.016f, 0.06f);
  EXPECT_NEAR(out[0], 30 + kf * (10 + 10 * 0.06f + 0.5f * 100 * 0.025f * 0.025f), 1e-4f);
  EXPECT_EQ(f.speed, 20.0f);
}

// A predictor initialised at yaw 10 and held still until it froze.
AnchorPredictor frozen_at_ten() {
  AnchorPredictor a;
  for (int i = 0; i < 40; ++i) a.step(10, 0, 0, 0, 0, 0, 0.01f, 0.028f);
  return a;
}

TEST(AnchorPredictor, FreezesAStillHeadAndReleasesOnATurn) {
  {
    AnchorPredictor a;
    a.step(10, 0, 0, 0, 0, 0, 0.01f, 0.028f);
    EXPECT_TRUE(a.moving);
    for (int i = 0; i < 20; ++i) a.step(10, 0, 0, 0, 0, 0, 0.01f, 0.028f);
    EXPECT_TRUE(a.moving);  // 0.2 s
    for (int i = 0; i < 10; ++i) a.step(10, 0, 0, 0, 0, 0, 0.01f, 0.028f);
    EXPECT_FALSE(a.moving);  // 0.3 s
  }
  struct Case {
    const char* what;
    float turn;  // degrees of yaw, reached at `rate`
    float rate;  // °/s, also the pose's angular speed
    bool released;
  };
  const Case cases[] = {
      {"0.5 degree turn at 5 deg/s", 0.5f, 5, false},
      {"2 degree drift at 1 deg/s", 2, 1, false},
      {"2 degree turn at 5 deg/s", 2, 5, true},
  };
  for (const auto& c : cases) {
    AnchorPredictor a = frozen_at_ten();
    ASSERT_FALSE(a.moving) << c.what;
    float yaw = 10;
    Angles out{};
    const int n = static_cast<int>(std::lround(c.turn / c.rate / 0.01f));
    for (int i = 0; i < n; ++i) {
      yaw += c.rate * 0.01f;
      out = a.step(yaw, 0, 0, c.rate, 0, c.rate, 0.01f, 0.028f);
    }
    // The head stops; the pose holds for a while.
    for (int i = 0; i < 10; ++i) out = a.step(yaw, 0, 0, 0, 0, 0, 0.01f, 0.028f);
    if (c.released) {
      EXPECT_GT(out[0], 10.5f) << c.what;
      EXPECT_LE(std::fabs(out[0] - yaw), 0.5f) << c.what;
    } else {
      expect_angles(out, {10, 0, 0}, 0, c.what);
      EXPECT_FALSE(a.moving) << c.what;
    }
  }
}

TEST(AnchorPredictor, ChasesWithADeadZoneThenFreezesAgain) {
  AnchorPredictor a = frozen_at_ten();
  float yaw = 10;
  for (int i = 0; i < 60; ++i) {  // 3° of yaw at 5 °/s with a 1° roll
    yaw += 0.05f;
    a.step(yaw, 0, 1, 5, 0, 5, 0.01f, 0.028f);
  }
  EXPECT_TRUE(a.moving);
  Angles out{};
  for (int i = 0; i < 200; ++i) out = a.step(yaw, 0, 1, 0, 0, 0, 0.01f, 0.028f);
  EXPECT_FALSE(a.moving);  // still again: frozen on where the anchor stopped
  EXPECT_NEAR(out[0], yaw, 0.3f + 1e-4f);
  EXPECT_NEAR(out[2], 1.0f, 0.3f + 1e-4f);
  EXPECT_GT(std::fabs(out[2] - 1.0f), 0.29f);  // roll stops at the edge of its dead zone
  EXPECT_EQ(out, a.reference);
}

TEST(AnchorEngine, PredictorModeWorksOnPitchRelativeToTheTilt) {
  AnchorEngine e(vorta::anchor::Mode::Predictor, 8);
  expect_angles(e.step(pose(20, 15, 3, 0, {}, {}, 5), 0.01f, 0.018f, 0.0f), {20, 10, 3}, 0, "first");
  EXPECT_EQ(e.predictor.reference, (Angles{20, 10, 3}));
}

}  // namespace
