/*
 * Fuses gyro and accelerometer samples into a head orientation and reports it as angles,
 * velocities and accelerations. Tracker::process first averages gravity for a starting
 * orientation, then integrates the bias-corrected gyro while the accelerometer pulls the tilt
 * back. Recentring leaves `orientation` alone: it changes `captured`, from which update_reference
 * derives `reference`, and display_now expresses the orientation relative to that. Hence
 * update_reference must follow a change to `captured`, `mount` or `yaw_only`. Samples have to come
 * in rising time order to produce a pose.
 */
#include "vorta/fusion.hpp"

#include <cmath>

#include "base/geometry.hpp"
#include "base/num.hpp"

namespace vorta::fusion {
namespace {

using Vec3 = base::Vec3<float>;
using base::cross;
using base::dot;

constexpr float kDeg = 57.29578f;
constexpr float kStartGain = 10.0f;
constexpr float kBoostSeconds = 3.0f;
constexpr float kAgreeLimit = 0.030154f;  // |e|² of a 10° disagreement
constexpr float kLevelCone = 35.0f;       // degrees
constexpr float kUprightCone = 45.0f;     // degrees
constexpr float kLevelWait = 3.0f;        // s
constexpr float kLevelHold = 0.6f;        // s
constexpr float kStillSpeed = 8.0f;       // degrees per second
constexpr float kMaxStep = 0.1f;          // s

Quat conj(const Quat& q) { return {q[0], -q[1], -q[2], -q[3]}; }

// Angle in degrees whose cosine is c, c clamped to [−1, 1].
float acos_deg(float c) { return std::acos(base::clamp(c, -1.0f, 1.0f)) * kDeg; }

// R(m)·(0, −1, 0): where the mount puts the sensor's nominal down.
Vec3 mount_down(const Quat& m) {
  const float w = m[0], x = m[1], y = m[2], z = m[3];
  return {-(2 * (x * y - w * z)), -(1 - 2 * (x * x + z * z)), -(2 * (y * z + w * x))};
}

// R(q)ᵀ·(0, −1, 0): the direction in which gravity should be measured in the sensor frame.
Vec3 expected_down(const Quat& q) {
  const float w = q[0], x = q[1], y = q[2], z = q[3];
  return {-(2 * (x * y + w * z)), -(1 - 2 * (x * x + z * z)), -(2 * (y * z - w * x))};
}

float pitch_deg(const Quat& q) {
  const float w = q[0], x = q[1], y = q[2], z = q[3];
  return std::asin(base::clamp(2 * (w * x - y * z), -1.0f, 1.0f)) * kDeg;
}

// Yaw, pitch, roll in degrees (yaw about y, pitch about x, roll about z).
std::array<float, 3> euler_deg(const Quat& q) {
  const float w = q[0], x = q[1], y = q[2], z = q[3];
  const float yaw = std::atan2(2 * (w * y + x * z), 1 - 2 * (x * x + y * y));
  const float roll = std::atan2(2 * (x * y + w * z), 1 - 2 * (x * x + z * z));
  return {yaw * kDeg, pitch_deg(q), roll * kDeg};
}

// The initial orientation: the rotation that turns the start-up mean acceleration onto (0, −1, 0).
Quat initial_orientation(const Vec3& mean, float n) {
  if (n <= 0.5f) return kIdentity;
  const float cos_t = base::clamp(-mean[1] / n, -1.0f, 1.0f);
  const Vec3 axis{mean[2] / n, 0.0f, -mean[0] / n};
  const float s = base::norm(axis);
  if (s > 1e-5f) {
    const float theta = std::acos(cos_t);
    const float k = std::sin(theta / 2) / s;
    return {std::cos(theta / 2), axis[0] * k, axis[1] * k, axis[2] * k};
  }
  return cos_t > 0 ? kIdentity : Quat{0, 1, 0, 0};
}

// Samples in five seconds: 5/dt saturated to i32, at least 1.
std::int64_t five_seconds(float dt) {
  const std::int32_t l = base::sat_cast<std::int32_t>(5.0f / dt);
  return l < 2 ? 1 : l;
}

}  // namespace

void Tracker::clear_predictors() {
  yaw_predictor.clear();
  pitch_predictor.clear();
  roll_predictor.clear();
}

// Without yaw_only the captured pose becomes zero on all axes. With it, only the heading is
// removed: display_now then reduces to conj(y) · orientation · mount, so pitch and roll stay
// relative to gravity, and reference_tilt records the pitch at capture. If the display's up axis
// leans more than 45° from vertical, the full reference is used instead.
void Tracker::update_reference() {
  if (!yaw_only) {
    reference = captured;
    reference_tilt = 0;
    return;
  }
  const Quat g = base::quat_mul(captured, mount);
  if (acos_deg(1 - 2 * (g[1] * g[1] + g[3] * g[3])) > kUprightCone) {
    reference = captured;
    reference_tilt = 0;
    return;
  }
  const float psi = std::atan2(2 * (g[0] * g[2] + g[1] * g[3]), 1 - 2 * (g[1] * g[1] + g[2] * g[2]));
  const Quat y{std::cos(psi / 2), 0, std::sin(psi / 2), 0};
  reference = base::quat_mul(y, conj(mount));
  reference_tilt = pitch_deg(base::quat_mul(conj(y), g));
}

// During start-up the mount is only stored; the end of start-up picks it up through mount_set.
// Later, a mount that agrees with the start-up gravity cancels a pending levelling, and the
// reference is rebuilt from the same captured pose.
void Tracker::set_mount(const Quat& m) {
  mount = m;
  mount_set = true;
  if (level_state == kLevelNeeded && gravity_valid) {
    if (acos_deg(dot(mount_down(mount), gravity)) <= kLevelCone) level_state = kLevelDone;
  }
  if (!starting) {
    yaw_only = true;
    update_reference();
  }
}

DisplayAngles Tracker::display_now() const {
  const Quat e = base::quat_mul(base::quat_mul(base::quat_mul(conj(mount), conj(reference)), orientation), mount);
  const auto a = euler_deg(e);
  return {a[0], a[1], a[2], reference_tilt};
}

std::optional<Pose> Tracker::process(const imu::IMUSample& sample) {
  const Vec3& a = sample.accel;

  // Start-up: average the accelerometer over 500 samples, then take the orientation from gravity alone.
  if (starting) {
    for (int i = 0; i < 3; ++i) start_sums[i] += a[i];
    ++start_count;
    if (start_count < kStartupSamples) return std::nullopt;
    const float count = static_cast<float>(start_count);
    const Vec3 mean{start_sums[0] / count, start_sums[1] / count, start_sums[2] / count};
    const float n = base::norm(mean);
    const Quat q0 = initial_orientation(mean, n);
    orientation = q0;
    captured = q0;
    yaw_only = mount_set;
    update_reference();
    gravity_valid = n > 0.5f;
    gravity = n > 0 ? Vec3{mean[0] / n, mean[1] / n, mean[2] / n} : Vec3{};
    gravity_magnitude = n;
    level_wait = 0;
    level_hold = 0;
    recentred = false;
    level_state = kLevelWaiting;
    starting = false;
    // Zero marks "no time base yet", so the next sample only sets the clock.
    last_time = 0;
    gain = kStartGain;
    gain_decay = (kStartGain - final_gain) / kBoostSeconds;
    boost = true;
    disagreement = 0;
    rejection_limit = 5000;
    median_count = 0;
    clear_predictors();
    return std::nullopt;
  }

  // Time step.
  const std::uint64_t t = sample.t;
  // A repeated or backward timestamp restarts the time base from the new value, so tracking
  // resumes with the next later sample.
  if (last_time == 0 || t <= last_time) {
    last_time = t;
    return std::nullopt;
  }
  // Subtracting as integers first keeps the precision: at 1000 s in nanoseconds, neighbouring
  // floats are about 65 µs apart.
  const float dt = static_cast<float>(t - last_time) / 1e9f;
  last_time = t;
  // After a gap the step is dropped and not integrated; last_time has already moved on, so the
  // next sample is measured from here.
  if (dt <= 0 || dt > kMaxStep) return std::nullopt;

  // Median of three per gyro axis; the first two readings pass unchanged.
  Vec3 g;
  for (int i = 0; i < 3; ++i) {
    const float x = sample.gyro[i];
    auto& ring = median_ring[i];
    if (median_count < 2) {
      ring[median_count] = x;
      g[i] = x;
    } else {
      const float p1 = ring[0], p2 = ring[1];
      // Median by min and max: with 1 and 5 stored and a spike of 100, max(1, 100) = 100 is cut to
      // 5. The ring keeps raw readings, so a spike drops out after two more samples.
      g[i] = base::fmin(base::fmax(p1, p2), base::fmax(base::fmin(p1, p2), x));
      ring[0] = p2;
      ring[1] = x;
    }
  }
  // Advanced after the loop so that all three axes use the same slot.
  if (median_count < 2) ++median_count;

  // Bias.
  const Vec3 b = bias.step(g, a, sample.temp, dt);
  Vec3 w{g[0] - b[0], g[1] - b[1], g[2] - b[2]};
  // Taken before the accelerometer correction is added, so that correction doesn't count as head
  // motion.
  const float speed = base::norm(w) * kDeg;

  // Gain boost.
  bool boosting = false;
  if (boost) {
    gain = gain - gain_decay * dt;
    if (gain < final_gain) {
      gain = final_gain;
      boost = false;
    } else {
      boosting = true;
    }
  }

  // Accelerometer correction with the rejection rule.
  const float a_len = base::norm(a);
  Vec3 a_hat{};
  if (a_len > 1e-4f) {
    a_hat = {a[0] / a_len, a[1] / a_len, a[2] / a_len};
    const Vec3 d = expected_down(orientation);
    // The rotation axis from measured to expected gravity, as long as the sine of the angle. Past
    // 90° the sine shrinks again, so the vector is normalised to keep the pull at full strength.
    Vec3 e = cross(a_hat, d);
    const float e_len = base::norm(e);
    if (dot(a_hat, d) < 0 && e_len > 1e-6f) e = {e[0] / e_len, e[1] / e_len, e[2] / e_len};
    const std::int64_t l = five_seconds(dt);
    const bool agree = dot(e, e) <= kAgreeLimit || boosting;
    // C and H stay within [0, L] ∪ {5000}; the sums run in 64 bits so C ± 9 never overflows.
    const std::int64_t c = disagreement;
    const std::int64_t h = rejection_limit;
    bool apply = true;
    if (agree) {
      rejection_limit = static_cast<std::int32_t>(c - 9 > h ? 0 : l);
      disagreement = static_cast<std::int32_t>(base::clamp<std::int64_t>(c - 9, 0, l));
    } else if (c + 1 <= h) {
      rejection_limit = static_cast<std::int32_t>(l);
      disagreement = static_cast<std::int32_t>(base::clamp<std::int64_t>(c + 1, 0, l));
      apply = false;
    } else {
      rejection_limit = 0;
      disagreement = static_cast<std::int32_t>(base::clamp<std::int64_t>(c + 1, 0, l));
    }
    if (apply) {
      for (int i = 0; i < 3; ++i) w[i] = w[i] + gain * e[i];
    }
  }

  // Integration.
  Quat q = orientation;
  // The rate is in the sensor frame, so it multiplies from the right. The first-order step
  // lengthens the quaternion, hence the normalisation below.
  const Quat qd = base::quat_mul(q, Quat{0, w[0], w[1], w[2]});
  const float half_dt = 0.5f * dt;
  for (int i = 0; i < 4; ++i) q[i] = q[i] + half_dt * qd[i];
  const float n2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
  if (n2 > 0) {
    const float n = std::sqrt(n2);
    for (auto& v : q) v = v / n;
  }
  orientation = q;

  // Automatic levelling.
  const Vec3 v = mount_down(mount);
  if (level_state == kLevelWaiting) {
    level_wait += dt;
    if (level_wait >= kLevelWait || mount_set) {
      if (gravity_valid) {
        // Compares the start-up gravity with the mount's down. Within 35° the start pose serves as
        // the reference; otherwise a new one is captured once the head is held level.
        level_state = acos_deg(dot(v, gravity)) <= kLevelCone ? kLevelDone : kLevelNeeded;
      } else {
        level_state = kLevelDone;
      }
    }
  } else if (level_state == kLevelNeeded) {
    // Level means acceleration within 20% of the start-up magnitude, slow rotation and the right
    // direction. One failing sample restarts the 0.6 s hold.
    const bool held = a_len >= 0.8f * gravity_magnitude && a_len < 1.2f * gravity_magnitude && speed < kStillSpeed &&
                      acos_deg(dot(a_hat, v)) <= kLevelCone;
    level_hold = held ? level_hold + dt : 0.0f;
    if (level_hold >= kLevelHold) {
      captured = orientation;
      yaw_only = true;
      update_reference();
      // The angles jump with the new reference, and old samples would make that jump look like
      // velocity. This must come before the pushes below.
      clear_predictors();
      recentred = true;
      level_state = kLevelDone;
    }
  }

  // Reported orientation and prediction.
  const auto angles = display_now();
  // Double, because a float can't resolve sample intervals at large timestamps.
  const double ts = static_cast<double>(t) / 1e9;
  yaw_predictor.push(ts, angles[0]);
  pitch_predictor.push(ts, angles[1]);
  roll_predictor.push(ts, angles[2]);
  const auto yv = yaw_predictor.vel_accel();
  const auto pv = pitch_predictor.vel_accel();
  const auto rv = roll_predictor.vel_accel();
  return Pose{angles[0],       angles[1],       angles[2],       yv.velocity, pv.velocity,   rv.velocity,
              yv.acceleration, pv.acceleration, rv.acceleration, speed,       reference_tilt};
}

}  // namespace vorta::fusion
