#pragma once
// Cameras: what a frame handler receives.
#include <chrono>
#include <cstdint>
#include <span>

namespace quon_os::camera {

// One camera frame: rows of R, G, B, 255 packed back to back (width x height x 4 bytes), valid only during the
// handler's call, and the frame's age, the time from capture to delivery (never negative).
struct CameraFrame {
  std::chrono::nanoseconds age{0};
  std::span<const uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

}  // namespace quon_os::camera
