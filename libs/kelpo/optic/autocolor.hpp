#pragma once
// One colour-learning run of the camera station. The phone's light shows known colours while the camera
// watches: the run first finds the pixels that follow the light (they turn red, green and blue with it), then
// measures the hue, saturation and value this camera sees for each of six light colours. The run never sends
// anything itself: it states the light colour (and exposure and gain, when the camera's exposure can be set)
// it wants shown, and the station turns that into asks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "kelpo/optic.hpp"
#include "kelpo/optic/contour.hpp"

namespace kelpo::optic::autocolor {

// The six light colours, in table order: magenta, cyan, yellow, red, green, blue.
inline constexpr std::array<std::array<uint8_t, 3>, 6> kLightColors{{
    {255, 0, 255},
    {0, 255, 255},
    {255, 255, 0},
    {255, 0, 0},
    {0, 255, 0},
    {0, 0, 255},
}};

// Frames taken this long (ms) or less after the asked state first matched the wanted one are not used.
inline constexpr double kSettleMs = 350.0;

struct Pending {
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Failed {
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Done {
  std::array<ColorEntry, 6> table{};
  std::optional<uint8_t> exposure;
  std::optional<uint8_t> gain;
};
using Result = std::variant<Pending, Failed, Done>;

// What the run wants the phone's light and the camera to show.
struct Wanted {
  std::array<uint8_t, 3> color{};
  std::optional<uint8_t> exposure;
  std::optional<uint8_t> gain;

  friend bool operator==(const Wanted&, const Wanted&) = default;
};

// The frame's time and what the station has last asked of the light and the camera.
struct CameraState {
  double time_ms = 0.0;
  std::array<uint8_t, 3> light{};
  uint8_t exposure = 0;
  uint8_t gain = 0;
};

struct AutoColor {
  std::optional<double> settle;      // ms: first frame at which the asked state matched the wanted one
  std::vector<uint8_t> accumulated;  // AND of the primaries' masks, one 0/1 byte per pixel
  std::vector<uint8_t> rgb;          // scratch
  std::vector<uint8_t> mask;         // scratch
  uint8_t phase = 0;                 // 0 settle, 1 primaries, 2 colours
  uint8_t color_index = 0;           // phase 2: 0..5
  size_t primary_index = 0;          // phase 1: 0 red, 1 green, 2 blue
  std::pair<size_t, size_t> mask_size{0, 0};
  std::array<ColorEntry, 6> table{};
  Result result = Pending{};
  bool measured_once = false;
  uint8_t camera_mode = 0;  // 0: no camera setting wanted; 1: exposure = level, gain = 32
  std::array<uint8_t, 3> stored_color{255, 0, 255};
  uint8_t level = 8;

  // A fresh run: with exposure control it starts by settling at exposure 8, gain 32, else at the primaries.
  static AutoColor fresh(bool exposure_control);

  // Uses one frame; answers the run's result (Pending until it ends). `pixels` and `info` as for find_sphere.
  Result feed(std::span<const uint8_t> pixels, FrameInfo info, const CameraState& state);
};

Wanted wanted_output(const AutoColor& run);

// The centres of the largest regions of a 0/1 mask (at most 32, contours of more than 3 points, largest
// first), each the area centroid of its outer border without the frame-border points.
std::vector<contour::Point> blob_centers(std::span<const uint8_t> mask, uint32_t width, uint32_t height);

}  // namespace kelpo::optic::autocolor
