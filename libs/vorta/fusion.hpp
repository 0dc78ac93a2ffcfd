#pragma once
// Sensor fusion: a quaternion complementary filter that turns the IMU samples of one pair of glasses into the
// wearer's head orientation. The median-filtered gyro, corrected by the temperature-aware bias estimate, is
// integrated every sample; the accelerometer pulls the estimate towards gravity with a gain that starts at 10
// and settles at 0.5 within three seconds, and is ignored while it disagrees with the estimate (for at most
// five seconds' worth of samples in a row). The orientation is read against a reference (start-up, recentres)
// and the sensor's mount, as yaw, pitch and roll in degrees with rates and accelerations from three axis
// predictors.
//
// World frame: y up; a sensor at rest measures gravity along the world direction (0, −1, 0). Quaternions are
// (w, x, y, z), Hamilton products, mapping sensor to world. Euler angles: yaw about y, pitch about x, roll
// about z. All orientation maths is f32.
//
// A plain single-owner value: its owner serialises every call.
#include <array>
#include <cstdint>
#include <optional>

#include "vorta/bias.hpp"
#include "vorta/imu.hpp"
#include "vorta/predict.hpp"

namespace vorta::fusion {

using Quat = std::array<float, 4>;  // w, x, y, z

inline constexpr Quat kIdentity{1, 0, 0, 0};

// The fused head pose of one sample, eleven f32 in this order.
struct Pose {
  float yaw = 0;  // degrees
  float pitch = 0;
  float roll = 0;
  float yaw_rate = 0;  // degrees per second
  float pitch_rate = 0;
  float roll_rate = 0;
  float yaw_accel = 0;  // degrees per second squared
  float pitch_accel = 0;
  float roll_accel = 0;
  float angular_speed = 0;   // length of the bias-corrected gyro, degrees per second
  float reference_tilt = 0;  // pitch kept by the last yaw-only reference update, degrees

  friend bool operator==(const Pose&, const Pose&) = default;
};

// yaw, pitch, roll (degrees) and the reference tilt, as display_now answers them.
using DisplayAngles = std::array<float, 4>;

// Level states of the automatic levelling.
enum class Level : std::uint8_t { Waiting = 0, Needed = 1, Done = 2 };

inline constexpr Level kLevelWaiting = Level::Waiting;
inline constexpr Level kLevelNeeded = Level::Needed;
inline constexpr Level kLevelDone = Level::Done;

inline constexpr std::uint32_t kStartupSamples = 500;

struct Tracker {
  bias::BiasKalman bias;  // first member

  Quat orientation = kIdentity;  // q: sensor to world
  Quat reference = kIdentity;    // r: the orientation that reads as straight ahead
  Quat captured = kIdentity;     // c: captured at the last recentre or at start-up
  Quat mount = kIdentity;        // m: how the sensor sits in the glasses
  bool yaw_only = false;         // the next reference update keeps pitch and roll
  float reference_tilt = 0;      // degrees

  bool starting = true;  // start-up averaging still running
  std::uint32_t start_count = 0;
  std::array<float, 3> start_sums{};
  bool gravity_valid = false;      // the start-up mean acceleration was longer than 0.5 m/s²
  std::array<float, 3> gravity{};  // unit start-up mean acceleration, sensor frame
  float gravity_magnitude = 0;     // m/s²
  std::uint64_t last_time = 0;     // ns; 0 = none yet

  std::array<std::array<float, 2>, 3> median_ring{};  // per axis, the two previous gyro readings
  std::uint8_t median_count = 0;

  float gain = 0;
  float gain_decay = 0;  // per second during the boost
  float final_gain = 0.5f;
  bool boost = true;
  std::int32_t disagreement = 0;        // C
  std::int32_t rejection_limit = 5000;  // H

  bool mount_set = false;
  Level level_state = kLevelWaiting;
  float level_wait = 0;    // s
  float level_hold = 0;    // s
  bool recentred = false;  // set when the tracker recentred by itself; read and cleared by its owner

  predict::AxisPredictor yaw_predictor;
  predict::AxisPredictor pitch_predictor;
  predict::AxisPredictor roll_predictor;

  // Feeds one sample. No pose during the 500-sample start-up, for the first sample after it, for a time
  // stamp that does not increase, or after a gap above 0.1 s. Allocates nothing.
  std::optional<Pose> process(const imu::IMUSample& sample);

  // The current yaw, pitch, roll and reference tilt as process reports them, without prediction; changes nothing.
  DisplayAngles display_now() const;

  // Applies the mount quaternion (w, x, y, z); after start-up the reference is updated yaw-only.
  void set_mount(const Quat& m);

  // The reference update: the whole captured orientation becomes straight ahead, or, when yaw-only and the
  // head is within 45° of upright, only its yaw (pitch and roll then read against gravity).
  void update_reference();

  void clear_predictors();
};

}  // namespace vorta::fusion
