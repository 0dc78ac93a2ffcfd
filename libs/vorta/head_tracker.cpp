/*
 * Joins the sensor fusion to the display anchoring and keeps the last pose in step with both.
 * Samples pass through the tracker, and a recentre, automatic or requested, also resets the
 * anchoring filters.
 */
#include "vorta/head_tracker.hpp"

#include <array>
#include <vector>

namespace vorta::head_tracker {

HeadTracker::HeadTracker(anchor::Mode mode, float follow_time_constant) : anchor(mode, follow_time_constant) {
  anchor.predictor.dead_zone = 0.3f;
  anchor.predictor.dead_zone_roll = 0.3f;
  anchor.predictor.moving = true;
}

std::optional<Processed> HeadTracker::process(const imu::IMUSample& sample) {
  const auto p = tracker.process(sample);
  if (!p) return std::nullopt;
  // Read only once a pose exists, so a recentre flagged on a sample without one is reported with
  // the next pose.
  const bool recentred = tracker.recentred;
  tracker.recentred = false;
  if (recentred) anchor.filter_reset();
  last_pose = *p;
  return Processed{*p, recentred};
}

void HeadTracker::recenter() {
  // The capture and the yaw-only flag must be in place before update_reference, which works from
  // them.
  tracker.captured = tracker.orientation;
  tracker.yaw_only = true;
  tracker.update_reference();
  tracker.clear_predictors();
  tracker.level_state = fusion::kLevelDone;
  anchor.filter_reset();
  // Only the angles are amended; rates and accelerations keep the values of the last sample.
  if (last_pose) {
    const auto now = tracker.display_now();
    last_pose->yaw = now[0];
    last_pose->pitch = now[1];
    last_pose->roll = now[2];
    last_pose->reference_tilt = now[3];
  }
}

void HeadTracker::apply_calibration(const config::Calibration& calibration) {
  if (calibration.gyro_bias) {
    std::array<double, 3> b;
    // Narrowing to float first rounds the bias to f32 precision.
    for (int i = 0; i < 3; ++i) b[i] = static_cast<double>(static_cast<float>((*calibration.gyro_bias)[i]));
    tracker.bias.rebase(bias::Base::constant_vector(b), 0.01);
  }
  tracker.set_mount(calibration.mount_q.value_or(fusion::kIdentity));
  if (calibration.temp_curve && !calibration.temp_curve->empty()) {
    std::vector<std::array<float, 4>> points;
    points.reserve(calibration.temp_curve->size());
    for (const auto& p : *calibration.temp_curve) {
      points.push_back(
          {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]), static_cast<float>(p[3])});
    }
    tracker.bias.set_base_curve(points);
  }
}

}  // namespace vorta::head_tracker
