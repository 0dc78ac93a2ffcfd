#pragma once
// Rate and acceleration of one head angle: a least-squares quadratic over its last 24 samples.
#include <array>
#include <cstdint>

namespace vorta::predict {

// A degrees angle wrapped into [−180, 180]; a non-finite angle becomes 0.
float wrap(float a);

struct VelAccel {
  float velocity = 0;      // degrees per second at the newest sample
  float acceleration = 0;  // degrees per second squared
};

struct AxisPredictor {
  static constexpr std::size_t kSize = 24;

  std::array<double, kSize> times{};   // seconds (ring)
  std::array<double, kSize> values{};  // unwrapped degrees (ring)
  std::uint64_t count = 0;             // samples held, 0..24
  std::uint64_t next = 0;              // ring slot written next
  float unwrapped = 0;                 // last unwrapped angle
  float last_raw = 0;                  // last angle as given
  bool has_sample = false;

  void push(double t, float angle);
  // (0, 0) with fewer than 6 samples or a degenerate fit.
  VelAccel vel_accel() const;
  // Forgets the samples (the rings keep their contents, no longer counted).
  void clear();
};

}  // namespace vorta::predict
