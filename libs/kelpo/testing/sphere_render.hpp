#pragma once
// Renders a glowing sphere into a camera frame, for the tests and benchmarks of sphere finding: each pixel is
// ray-cast 4 x 4 times through a pinhole camera (fx = fy), the sphere's colour shaded towards the rim down to
// 90 %, over a flat background; then an optional Gaussian blur and seeded noise. The ground truth is the area
// the sphere covers, in pixels, and that area's centroid.
#include <array>
#include <cstdint>
#include <vector>

#include "kelpo/optic.hpp"

namespace kelpo::testing {

struct SphereScene {
  std::array<double, 3> centre{0.0, 0.0, -0.5};  // metres: x right, y up, z towards the viewer
  double radius = 0.0225;
  double fx = 600.0;
  double cx = 640.0;
  double cy = 360.0;
  uint32_t width = 1280;
  uint32_t height = 720;
  uint8_t format = 2;  // 0 GRBG Bayer, 1 RGB, 2 RGBA
  std::array<uint8_t, 3> color{255, 0, 255};
  std::array<uint8_t, 3> background{24, 28, 32};
  double blur_sigma = 0.0;  // pixels; 0 = sharp
  int noise = 0;            // uniform in -noise..+noise levels per channel
  uint64_t seed = 1;
};

struct Rendered {
  std::vector<uint8_t> pixels;
  optic::FrameInfo info;
  double area = 0.0;  // covered pixels (fractions count)
  double centroid_x = 0.0;
  double centroid_y = 0.0;
};

Rendered render_sphere(const SphereScene& scene);

// The camera model of the scene (fy = fx).
inline optic::CameraModel camera_of(const SphereScene& s) {
  return {static_cast<float>(s.fx), static_cast<float>(s.fx), static_cast<float>(s.cx), static_cast<float>(s.cy)};
}

}  // namespace kelpo::testing
