#include "vorta/predict.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vorta/one_euro.hpp"

namespace {

using vorta::one_euro::OneEuroAngle;
using vorta::predict::AxisPredictor;
using vorta::predict::wrap;

TEST(Wrap, IntoPlusMinus180) {
  struct Case {
    float in, want;
  };
  const Case cases[] = {
      {0, 0},
      {179.5f, 179.5f},
      {180, 180},
      {-180, -180},
      {190, -170},
      {-190, 170},
      {540, 180},
      {-540, -180},
      {725, 5},
      {-725, -5},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 0},
      {-std::numeric_limits<float>::infinity(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap(c.in), c.want) << c.in;
  const float huge = wrap(3e30f);  // no loop: answers at once, inside the range
  EXPECT_GE(huge, -180.0f);
  EXPECT_LE(huge, 180.0f);
}

TEST(AxisPredictor, FitsRateAndAcceleration) {
  struct Case {
    const char* what;
    int samples;
    double step;                // seconds between samples
    double rate, accel, angle;  // angle(t) = angle + rate·t + accel·t²/2, t from 1 s
    float want_v, want_a;
  };
  const Case cases[] = {
      {"five samples", 5, 0.01, 10, 0, 0, 0, 0},
      {"constant angle", 6, 0.01, 0, 0, 30, 0, 0},
      {"10·t degrees", 24, 0.01, 10, 0, 0, 10, 0},
      {"10·t degrees, 1 kHz", 24, 0.001, 10, 0, 0, 10, 0},
      {"accelerating", 24, 0.004, -5, 40, 3, -5 + 40 * (1 + 23 * 0.004), 40},
      {"ring wrapped", 40, 0.01, 7, 0, 0, 7, 0},
      {"same time", 6, 0.0, 10, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    AxisPredictor p;
    for (int i = 0; i < c.samples; ++i) {
      const double t = 1.0 + i * c.step;
      p.push(t, static_cast<float>(c.angle + c.rate * (t - 1) + c.accel * t * t / 2 - c.accel / 2));
    }
    const auto r = p.vel_accel();
    EXPECT_NEAR(r.velocity, c.want_v, 2e-3) << c.what;
    EXPECT_NEAR(r.acceleration, c.want_a, 0.05) << c.what;
  }
}

TEST(AxisPredictor, UnwrapsAcrossTheSeamAndClears) {
  AxisPredictor p;
  p.push(0.0, 179);
  p.push(0.01, -179);
  EXPECT_EQ(p.values[0], 179.0);
  EXPECT_EQ(p.values[1], 181.0);
  EXPECT_EQ(p.unwrapped, 181.0f);
  EXPECT_EQ(p.last_raw, -179.0f);
  // A turn through the seam reads as a steady rate, not as a jump.
  for (int i = 2; i < 10; ++i) p.push(i * 0.01, wrap(179.0f + 2.0f * i));
  EXPECT_NEAR(p.vel_accel().velocity, 200.0f, 0.1f);

  p.clear();
  EXPECT_EQ(p.count, 0u);
  EXPECT_EQ(p.next, 0u);
  EXPECT_FALSE(p.has_sample);
  p.push(1.0, -90);
  EXPECT_EQ(p.values[0], -90.0);  // starts again from the angle as given
  EXPECT_EQ(p.count, 1u);
  EXPECT_EQ(p.vel_accel().velocity, 0.0f);
}

TEST(OneEuroAngle, WrapsRestartsAndSmooths) {
  OneEuroAngle f;
  EXPECT_EQ(f.smooth_at(-190, 0.01f, 1), 170.0f);  // first call: the input, wrapped
  EXPECT_TRUE(f.initialized);

  // Across the seam: 170 -> -170 is a 20° step forward, smoothed from 170 upwards.
  const float tau = 1.0f / (1.0f * 6.2831855f);
  const float alpha = 0.01f / (tau + 0.01f);
  const float out = f.smooth_at(-170, 0.01f, 1);
  EXPECT_FLOAT_EQ(out, 170.0f + 20.0f * alpha);
  EXPECT_EQ(f.unwrapped, 190.0f);

  // A high cutoff follows at once (α capped at 1); the answer is wrapped.
  EXPECT_NEAR(f.smooth_at(-170, 0.01f, 1e6f), -170.0f, 1e-3f);

  // Gaps, non-positive and non-finite steps restart at the new input.
  for (const float dt :
       {0.25f, 0.0f, -0.01f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    f.smooth_at(10, 0.01f, 1);
    EXPECT_EQ(f.smooth_at(50, dt, 1), 50.0f) << dt;
    EXPECT_EQ(f.filtered, 50.0f) << dt;
  }
  // A NaN cutoff falls back to the floor 1e-4 Hz: the output barely moves.
  f.smooth_at(0, 0.5f, 1);
  EXPECT_NEAR(f.smooth_at(90, 0.01f, std::numeric_limits<float>::quiet_NaN()), 0.0f, 1e-3f);
}

}  // namespace
