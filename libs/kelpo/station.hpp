#pragma once
// The camera side of motion capture. Fed every camera frame, it either runs a colour-learning run (asking the
// phone's light and the camera's exposure for what the run wants shown) or, once the target colours are known,
// finds the two coloured spheres and produces the sightings frame for the phone. Independently, in tag mode
// it steps the camera's exposure until tags are visible and not saturated. The station never talks to the
// camera or the phone: it answers asks that the application carries out. Plain data, no lock of its own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kelpo/optic.hpp"
#include "kelpo/optic/autocolor.hpp"

namespace kelpo::station {

using optic::ColorEntry;
using optic::FrameInfo;

// A focal length in pixels with the frame size it was measured at.
struct Focal {
  float focal = 0.0f;
  uint32_t width = 0;
  uint32_t height = 0;

  friend bool operator==(const Focal&, const Focal&) = default;
};

// What the station remembers of one camera.
struct Memory {
  std::optional<std::array<ColorEntry, 6>> colors;  // learned; entries 0 and 1 are the two targets
  std::optional<Focal> focal;
  std::optional<std::array<float, 2>> tilt;  // passed through into every sightings frame
  uint8_t exposure = 0;                      // at the end of the last successful learning run
  uint8_t gain = 0;
};

// Five bytes: the kind, then R, G, B (Light), exposure, gain, 0 (Camera) or 0, 0, 0 (LightOff), then 1 for
// the light's kinds and 0 for Camera.
struct Ask {
  enum Kind : uint8_t { LightOff = 0, Light = 1, Camera = 2 };
  std::array<uint8_t, 5> bytes{};

  uint8_t kind() const { return bytes[0]; }

  static Ask light_off() { return {{LightOff, 0, 0, 0, 1}}; }
  static Ask light(std::array<uint8_t, 3> c) { return {{Light, c[0], c[1], c[2], 1}}; }
  static Ask camera(uint8_t exposure, uint8_t gain) { return {{Camera, exposure, gain, 0, 0}}; }

  friend bool operator==(const Ask&, const Ask&) = default;
};

// One sphere found in a frame.
struct Spot {
  float x = 0.0f;  // centre, pixels
  float y = 0.0f;
  float axis_a = 0.0f;  // semi-axes, pixels
  float axis_b = 0.0f;
  float angle = 0.0f;  // radians
  uint8_t index = 0;   // the target (colour entry), 0 or 1
};

struct FrameResult {
  std::vector<Spot> spots;
  std::vector<Ask> asks;
  std::optional<std::vector<uint8_t>> sightings;  // an encoded sightings::Frame
};

// Tag mode's exposure when no colours are known, and its gain then.
inline constexpr uint8_t kTagExposure = 120;
inline constexpr uint8_t kTagGain = 20;

struct Station {
  std::optional<optic::autocolor::AutoColor> learning;  // absent: tracking mode
  std::optional<std::vector<uint8_t>> exposures;        // tag mode's candidates; absent: tag mode off
  size_t exposure_index = 0;
  uint8_t hold = 0;    // frames still to skip after an exposure change
  uint8_t misses = 0;  // tag-mode frames in a row without a tag
  Memory memory;
  std::optional<std::pair<uint32_t, uint32_t>> frame_size;
  bool exposure_control = false;  // the camera's exposure can be set
  bool learn_failed = false;
  std::array<uint8_t, 3> light{};  // last asked of the phone's light; black = off
  uint8_t exposure = 0;            // last asked of the camera
  uint8_t gain = 0;

  Station() = default;
  // A station for a camera opened with what was remembered of it.
  explicit Station(Memory remembered) : memory(std::move(remembered)), exposure(memory.exposure), gain(memory.gain) {}

  // `time_ms` is the frame's capture time. Learning mode answers asks only; tracking mode answers spots and
  // sightings, or nothing without a usable focal or without colours.
  FrameResult frame(std::span<const uint8_t> pixels, FrameInfo info, double time_ms);

  // Switches tag mode; nothing without exposure control or when already in the requested state.
  std::vector<Ask> target(bool on);
  // Reports one tag-mode frame: the number of tags found and whether any tag's box held a saturated pixel.
  std::vector<Ask> target_seen(size_t tags, bool saturated);
  // Forgets the colours and starts a learning run (only with a usable focal and after a first frame).
  std::vector<Ask> calibrate();

 private:
  std::vector<Ask> asks_for(const optic::autocolor::Wanted& wanted);
  uint8_t tag_gain() const { return memory.colors ? gain : kTagGain; }
  // A focal that gives a finite camera model: a width of 0 does not.
  std::optional<Focal> usable_focal() const;
};

}  // namespace kelpo::station
