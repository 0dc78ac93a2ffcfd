#pragma once
// The glasses' factory calibration document (JSON, read from the glasses over USB or the network) turned into
// records. Pure functions; the text is outside input and is read with limits: at most 1 MiB, at most 127
// levels of nested arrays and objects, numbers within the range of f64. Keys of an object are visited in
// ascending byte order; a key given twice keeps its last value.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorta/profiles.hpp"

namespace vorta::config {

// The largest calibration text accepted: neither the network fetch (1 MiB) nor the HID reader (1,000,000
// bytes) hands over more.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxDepth = 127;

// Quaternions are stored (w, x, y, z); the document writes them [x, y, z, w].
using Quat = std::array<float, 4>;

struct Calibration {
  double fx = 0;  // display focal lengths, display pixels
  double fy = 0;
  std::optional<std::array<double, 2>> resolution;  // width, height
  std::optional<Quat> mount_q;                      // the left display's orientation: the head tracker's mount
  std::optional<double> ipd;                        // metres, 0.04 … 0.08
  std::optional<std::array<double, 3>> gyro_bias;   // rad/s
  // (temperature °C, bias x, y, z rad/s), ascending in temperature; at least one point when present.
  std::optional<std::vector<std::array<double, 4>>> temp_curve;
  std::optional<Quat> base_q_imu;
  std::optional<Quat> accel_q_gyro;
  std::optional<std::string> fsn;  // serial number, trimmed, never empty

  friend bool operator==(const Calibration&, const Calibration&) = default;
};

struct ParsedCalibration {
  std::optional<Calibration> calibration;  // present when the display object and its intrinsics are good
  std::string summary;                     // one line saying what was found
};

// Reads the calibration with the key names of the glasses' profile.
ParsedCalibration parse_calibration(std::string_view text, const profiles::Profile& profile);

struct Camera {
  std::array<double, 2> fc{};          // focal lengths
  std::array<double, 2> cc{};          // principal point
  std::array<double, 2> resolution{};  // width, height
  std::array<double, 5> kc{};          // distortion coefficients; missing ones are 0

  friend bool operator==(const Camera&, const Camera&) = default;
};

// Reads the camera intrinsics under `camera_key` ("RGB_camera"), from its first "device_" entry.
std::optional<Camera> parse_camera(std::string_view text, std::string_view camera_key);

}  // namespace vorta::config
