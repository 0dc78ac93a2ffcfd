#pragma once
// Display anchoring: turns the fused head pose into the angles at which the virtual screens are drawn, once
// per displayed frame. Four modes: 0 off, 1 predictor, 2 hold, 3 follow. Degrees, degrees per second, seconds.
#include <array>
#include <cstdint>

#include "vorta/fusion.hpp"
#include "vorta/one_euro.hpp"

namespace vorta::anchor {

using Angles = std::array<float, 3>;  // yaw, pitch, roll

// u = clamp((s − 1.5) / 6.5, 0, 1); (3 − 2u)·u²: 0 up to 1.5 °/s, 1 from 8 °/s.
float smoothstep(float speed);

// Each angle pushed ahead by its rate over the horizon scaled by smoothstep(speed), and by half its
// acceleration over at most 25 ms.
Angles track_predicted(float yaw, float pitch, float roll, const std::array<float, 3>& rates,
                       const std::array<float, 3>& accels, float speed, float horizon);

struct SmoothFollow {
  float yaw = 0;
  float pitch = 0;
  float roll = 0;
  float speed = 0;   // smoothed angular speed
  float tau = 8.0f;  // slow follow time constant, seconds
  bool initialized = false;

  Angles step(float yaw_in, float pitch_in, float roll_in, const std::array<float, 3>& rates,
              const std::array<float, 3>& accels, float angular_speed, float dt, float horizon);
};

struct AnchorPredictor {
  Angles anchor{};     // shown
  Angles reference{};  // held while the head is still
  float speed = 0;
  float still_time = 0;
  float dead_zone = 0.3f;
  float dead_zone_roll = 0.3f;
  float yaw_rate = 0;
  float pitch_rate = 0;
  bool moving = true;
  bool initialized = false;

  Angles step(float yaw, float pitch, float roll, float yaw_rate_in, float pitch_rate_in, float angular_speed, float dt,
              float horizon);
};

// The anchoring modes, with their codes.
enum class Mode : std::uint8_t {
  Off = 0,
  Predictor = 1,  // AnchorPredictor
  Hold = 2,       // three one-euro angle filters and track_predicted
  Follow = 3,     // SmoothFollow
};

struct AnchorEngine {
  float speed = 0;  // Hold: angular speed through an 8 Hz low-pass
  SmoothFollow follow;
  one_euro::OneEuroAngle yaw_filter;
  one_euro::OneEuroAngle pitch_filter;
  one_euro::OneEuroAngle roll_filter;
  AnchorPredictor predictor;
  Mode mode = Mode::Off;

  AnchorEngine(Mode mode_in, float follow_time_constant);

  // The displayed angles for one frame: pose, frame interval dt, lead and age of the newest sample (s).
  Angles step(const fusion::Pose& pose, float dt, float lead, float age);

  // Every filter starts again from the next pose; the mode stays.
  void filter_reset();
};

}  // namespace vorta::anchor
