#pragma once
// Motion capture on the desktop: the per-frame work of a session's camera frames.
#include <cstdint>
#include <optional>
#include <vector>

#include "kelpo/station.hpp"
#include "kelpo/tags.hpp"
#include "quon_os/camera.hpp"
#include "vorta/mocap.hpp"

namespace quon_app_lib::mocap {

// What frame processing owns of a session, behind the session lock.
struct FrameState {
  // `now_ns`: the monotonic clock's reading at creation, which opens the first frame-rate window.
  explicit FrameState(uint64_t now_ns) : fps_since(now_ns) {}

  std::optional<kelpo::tags::Detector> detector;  // built at the first tag-mode frame
  kelpo::station::Station station;
  std::vector<uint8_t> grey;  // the last tag-mode frame in grey, reused
  bool tags_on = false;
  std::vector<kelpo::station::Ask> pending_asks;
  uint32_t sightings_sent = 0;  // counter of the next Sightings message
  uint32_t tag_frames = 0;      // counter of the next Tags message
  uint32_t fps_frames = 0;      // frames in the current window
  uint32_t fps = 0;             // frames per second of the last closed window
  uint64_t fps_since;           // start of the current window, monotonic clock nanoseconds
  bool seeing = false;          // the last frame showed at least one target
  uint8_t seeing_sent = 2;      // `seeing` last reported to the phone; 2 = not yet
};

struct FrameOutput {
  std::vector<vorta::mocap::Message> datagrams;  // Sightings, then Tags
  std::vector<kelpo::station::Ask> asks;         // taken out of pending_asks, to be carried out
  std::optional<vorta::mocap::Message> seeing;   // Seeing, to be sent reliably
};

// One camera frame through the station and, in tag mode, the tag finder. Takes no lock and touches no camera
// or link: `now_ns` is the monotonic clock's reading, `mono_us` the phone link's clock (none when it is not
// available).
FrameOutput process_frame(FrameState& state, const quon_os::camera::CameraFrame& frame, uint64_t now_ns,
                          std::optional<uint64_t> mono_us);

}  // namespace quon_app_lib::mocap
