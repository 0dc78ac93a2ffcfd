#pragma once
// The head tracker of one pair of glasses: the sensor fusion (with its gyro-bias filter), the IMU report
// decoder's state, the last pose and the display anchoring. Its owner keeps it under one mutex and makes every
// call with that mutex held; nothing here locks.
#include <cstdint>
#include <optional>

#include "vorta/anchor.hpp"
#include "vorta/config.hpp"
#include "vorta/fusion.hpp"
#include "vorta/hid.hpp"
#include "vorta/imu.hpp"

namespace vorta::head_tracker {

struct Processed {
  fusion::Pose pose;
  bool recentred = false;  // the tracker levelled and recentred by itself on this sample
};

struct HeadTracker {
  fusion::Tracker tracker;                 // first member
  std::optional<hid::ImuDecoder> decoder;  // none until the owner creates one for the glasses' IMU family
  std::optional<fusion::Pose> last_pose;
  anchor::AnchorEngine anchor;

  // `mode`: the anchoring mode; `follow_time_constant` in seconds.
  HeadTracker(anchor::Mode mode, float follow_time_constant);

  // One sample through the fusion; a pose becomes the last pose. After an automatic recentre the anchoring
  // filters start again from the next pose.
  std::optional<Processed> process(const imu::IMUSample& sample);

  // The wearer's recentre: the current heading becomes straight ahead (pitch and roll kept unless the head is
  // tilted more than 45° from upright), pending automatic levelling is abandoned, and the last pose is amended.
  void recenter();

  // Installs the factory calibration: a constant gyro bias, then the mount (identity when absent), then the
  // temperature curve, which replaces the constant bias. Called by the network calibration thread only.
  void apply_calibration(const config::Calibration& calibration);
};

}  // namespace vorta::head_tracker
