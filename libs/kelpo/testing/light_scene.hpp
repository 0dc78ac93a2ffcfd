#pragma once
// A scene for the closed loop of colour learning: targets that glow in the colour the station last asked of the
// phone's light, spheres of a fixed colour, both as bright as the last exposure asked makes them, over a
// background that follows neither. Camera frames are RGBA, rendered through sphere_render and kept per
// (light, exposure) so that long runs stay cheap.
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <tuple>
#include <vector>

#include "kelpo/optic.hpp"
#include "kelpo/station.hpp"
#include "kelpo/testing/tag_render.hpp"

namespace kelpo::testing {

struct ColoredSphere {
  std::array<double, 3> centre{};  // metres
  std::array<uint8_t, 3> color{};
};

class LightScene {
 public:
  uint32_t width = 640;
  uint32_t height = 480;
  double fx = 500.0;                       // cx, cy at the frame's centre
  std::vector<std::array<double, 3>> lit;  // targets glowing in the light's colour
  std::vector<ColoredSphere> spheres;      // glowing in their own colour
  std::vector<TagDraw> tags;               // drawn in grey over everything else, whatever the light and exposure
  std::array<uint8_t, 3> background{24, 28, 32};
  double full_exposure = 32.0;  // the exposure at which a glow shows its full colour; less is darker
  int noise = 2;
  uint64_t seed = 1;

  // The state the asks have set.
  std::array<uint8_t, 3> light{};
  uint8_t exposure = 0;
  uint8_t gain = 0;

  // Light and LightOff asks set the light; Camera asks set the exposure and gain.
  void apply(std::span<const station::Ask> asks);

  // The frame for the current state.
  const std::vector<uint8_t>& frame();
  optic::FrameInfo info() const { return {width, height, 2}; }
  optic::CameraModel camera() const {
    return {static_cast<float>(fx), static_cast<float>(fx), static_cast<float>(width) * 0.5f,
            static_cast<float>(height) * 0.5f};
  }

  // Where sphere i of `spheres` is drawn: the centroid of the area it covers, pixels.
  std::array<double, 2> sphere_centre(size_t i) const;

 private:
  std::map<std::tuple<std::array<uint8_t, 3>, uint8_t>, std::vector<uint8_t>> cache_;
  std::vector<uint8_t> tags_grey_;  // the tags drawn at the first frame
};

}  // namespace kelpo::testing
