#pragma once
// What the camera station tells the phone about one frame in tracking mode: where each target is in 3-D, with
// the camera values the phone needs to read it. Positions are metres in the camera's frame: x to the right,
// y up, z towards the viewer (a target in front of the camera has negative z).
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kelpo::sightings {

struct Seen {
  std::optional<std::array<float, 3>> position;
  uint8_t index = 0;  // the target, 0 or 1
};

struct Frame {
  std::vector<Seen> seen;
  double focal = 0.0;  // pixels
  std::array<double, 3> fixed{0.039, 0.03, 59.0};
  double radius = static_cast<double>(0.0225f);  // metres
  std::optional<std::array<float, 2>> tilt;
  uint16_t width = 0;
  uint16_t height = 0;

  // Little-endian, f64 narrowed to f32; at most 255 entries. 35 + 14 n bytes in one allocation.
  std::vector<uint8_t> encode() const;
};

// A frame dimension as the encoding carries it: at most 65535.
inline uint16_t limit_u16(uint32_t v) { return v > 65535u ? uint16_t{65535} : static_cast<uint16_t>(v); }

}  // namespace kelpo::sightings
