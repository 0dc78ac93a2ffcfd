/*
 * Computes the angles to draw at from a head pose by one of three stateful filters, chosen by the
 * engine's mode. AnchorEngine::step corrects the pitch, limits the prediction time and passes the
 * pose on. Each filter carries its state from frame to frame, so step has to run in frame order
 * with the real frame interval. A filter's first sample after a reset starts it afresh, without
 * easing in from old angles.
 */
#include "vorta/anchor.hpp"

#include <cmath>

#include "base/num.hpp"
#include "vorta/predict.hpp"

namespace vorta::anchor {
namespace {

using predict::wrap;

// Time constants in seconds, so the larger one is slower. With dt = 0.01, a jump from 0 to 10 °/s
// raises the smoothed speed by about 0.25, while a drop from 10 to 0 lowers it by about 1.1.
constexpr float kSpeedRise = 0.39788735f;  // 1/(2π·0.4)
constexpr float kSpeedFall = 0.07957747f;  // 1/(2π·2)

float speed_lowpass(float smoothed, float s, float dt) {
  const float c = s > smoothed ? kSpeedRise : kSpeedFall;
  return smoothed + (s - smoothed) * dt / (c + dt);
}

}  // namespace

float smoothstep(float speed) {
  // For example, 4.75 °/s gives u = 0.5 and a result of 0.5.
  const float u = base::clamp((speed - 1.5f) / 6.5f, 0.0f, 1.0f);
  return (3.0f - 2.0f * u) * u * u;
}

Angles track_predicted(float yaw, float pitch, float roll, const std::array<float, 3>& rates,
                       const std::array<float, 3>& accels, float speed, float horizon) {
  const float g = smoothstep(speed) * horizon;
  // The acceleration term has its own shorter limit because it grows with the square of time. At
  // full speed with a 0.04 s horizon, 100 °/s adds 4°, and 1000 °/s² adds 0.31° over 0.025 s.
  const float g2 = base::fmin(g, 0.025f);
  const Angles in{yaw, pitch, roll};
  Angles out;
  for (int i = 0; i < 3; ++i) out[i] = wrap(in[i] + rates[i] * g + 0.5f * accels[i] * g2 * g2);
  return out;
}

Angles SmoothFollow::step(float yaw_in, float pitch_in, float roll_in, const std::array<float, 3>& rates,
                          const std::array<float, 3>& accels, float angular_speed, float dt, float horizon) {
  if (!initialized) {
    yaw = yaw_in;
    pitch = pitch_in;
    roll = roll_in;
    speed = angular_speed;
    initialized = true;
    return {yaw_in, pitch_in, roll_in};
  }
  speed = speed_lowpass(speed, angular_speed, dt);
  const float w = smoothstep(speed);
  const float a1 = 1.0f - std::exp(-dt / tau);
  const float a2 = 1.0f - std::exp(-dt / 0.06f);
  // The gain slides from the slow follow to a 60 ms one as the speed rises. With tau = 8 and dt =
  // 0.01 that is from about 0.00125 to about 0.154. The same weight scales the lead, so a still
  // head gets no prediction.
  const float k = a1 + w * (a2 - a1);
  const float g = w * horizon;
  const float g2 = base::fmin(g, 0.025f);
  const Angles in{yaw_in, pitch_in, roll_in};
  float* followed[3] = {&yaw, &pitch, &roll};
  for (int i = 0; i < 3; ++i) {
    float& f = *followed[i];
    f = wrap(f + k * (wrap(in[i] - f) + rates[i] * g + 0.5f * accels[i] * g2 * g2));
  }
  return {yaw, pitch, roll};
}

Angles AnchorPredictor::step(float yaw, float pitch, float roll, float yaw_rate_in, float pitch_rate_in,
                             float angular_speed, float dt, float horizon) {
  const Angles in{yaw, pitch, roll};
  if (!initialized) {
    anchor = reference = in;
    speed = angular_speed;
    yaw_rate = yaw_rate_in;
    pitch_rate = pitch_rate_in;
    still_time = 0;
    moving = true;
    initialized = true;
    return in;
  }
  // 0.22736421 is 1/(2π·0.7), a 0.7 Hz low-pass. The still and moving decisions below use these
  // smoothed rates.
  yaw_rate += (yaw_rate_in - yaw_rate) * dt / (0.22736421f + dt);
  pitch_rate += (pitch_rate_in - pitch_rate) * dt / (0.22736421f + dt);
  speed = speed_lowpass(speed, angular_speed, dt);
  const float m = std::sqrt(yaw_rate * yaw_rate + pitch_rate * pitch_rate);

  // Two thresholds keep the state from flickering: between 1.5 and 3 °/s neither still_time nor
  // moving changes here.
  if (m < 1.5f) {
    still_time += dt;
    if (still_time >= 0.25f && moving) {
      // Holds the angle already shown, not the head's angle, so the picture does not jump when the
      // hold begins.
      reference = anchor;
      moving = false;
    }
  } else if (m > 3.0f) {
    still_time = 0;
    moving = true;
  }

  if (!moving) {
    float dev = 0;
    for (int i = 0; i < 3; ++i) dev = base::fmax(dev, std::fabs(wrap(in[i] - reference[i])));
    // A hold ends only when the head is more than 1° away and also fast enough. Slow drift stays
    // held however far it goes. After a release the code runs on, so the anchor can move in this
    // same frame.
    if ((m <= 1.5f && angular_speed <= 3.0f) || dev <= 1.0f) {
      anchor = reference;
      return reference;
    }
    moving = true;
    still_time = 0;
  }

  const float f = 1.0f - std::exp(-dt / 0.04f);
  const float rates[3] = {yaw_rate, pitch_rate, 0.0f};
  const float zones[3] = {dead_zone, dead_zone, dead_zone_roll};
  for (int i = 0; i < 3; ++i) {
    const float d = wrap(in[i] - anchor[i]);
    if (std::fabs(d) > zones[i]) {
      // The zone test uses the plain distance, and the lead is added only afterwards. The anchor
      // heads for the edge of the zone, not its centre: 1.3° away with no rate and a 0.3° zone, it
      // aims to move 1.0°. Roll gets no lead.
      const float e = i < 2 ? d + rates[i] * horizon : d;
      anchor[i] = wrap(anchor[i] + (e - std::copysign(zones[i], e)) * f);
    }
  }
  return anchor;
}

AnchorEngine::AnchorEngine(Mode mode_in, float follow_time_constant) : mode(mode_in) {
  follow.tau = follow_time_constant;
}

void AnchorEngine::filter_reset() {
  // The predictor's rates and timers need no clearing, since its first step overwrites them.
  speed = 0;
  follow.initialized = false;
  yaw_filter.initialized = false;
  pitch_filter.initialized = false;
  roll_filter.initialized = false;
  predictor.initialized = false;
}

Angles AnchorEngine::step(const fusion::Pose& pose, float dt, float lead, float age) {
  const float yaw = pose.yaw;
  const float p = pose.pitch - pose.reference_tilt;
  const float roll = pose.roll;
  const std::array<float, 3> rates{pose.yaw_rate, pose.pitch_rate, pose.roll_rate};
  const std::array<float, 3> accels{pose.yaw_accel, pose.pitch_accel, pose.roll_accel};
  const float angular_speed = pose.angular_speed;
  // A negative age counts as 0, and the sum stops at 60 ms: age 0.05 with lead 0.02 gives 0.06.
  const float h = base::fmin(base::fmax(age, 0.0f) + lead, 0.06f);
  switch (mode) {
    case Mode::Predictor:
      return predictor.step(yaw, p, roll, rates[0], rates[1], angular_speed, dt, h);
    case Mode::Hold: {
      speed = speed + (angular_speed - speed) * dt / (dt + 0.019894367f);
      // Uses the unsmoothed speed, so the filters open at once when the head moves: 1.5 up to 1
      // °/s, and 7.5 at 5 °/s.
      const float cutoff = 1.5f + 1.5f * base::fmax(angular_speed - 1.0f, 0.0f);
      const float ys = yaw_filter.smooth_at(yaw, dt, cutoff);
      const float ps = pitch_filter.smooth_at(p, dt, cutoff);
      const float rs = roll_filter.smooth_at(roll, dt, cutoff);
      return track_predicted(ys, ps, rs, rates, accels, speed, h);
    }
    case Mode::Follow:
      return follow.step(yaw, p, roll, rates, accels, angular_speed, dt, h);
    case Mode::Off:
      break;
  }
  return {0, 0, 0};
}

}  // namespace vorta::anchor
