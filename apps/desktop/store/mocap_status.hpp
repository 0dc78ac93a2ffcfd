#pragma once
// What the UI is told of a motion-capture session (phone/mocap.hpp runs the session), kept with the other status
// records the pages are shown.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quon_app_lib::mocap {

// What the UI is told of a session.
struct Status {
  std::vector<std::string> cameras;  // attached now, in the camera list's order
  std::optional<std::string> phone;
  std::optional<std::string> camera;  // the camera the session opened last
  std::string permission;             // "granted", "ask" or "denied"; empty in the status of a closed session
  std::optional<std::string> step;
  uint32_t fps = 0;
  bool fixed_exposure = false;
  bool seeing = false;
  uint8_t views = 0;

  friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace quon_app_lib::mocap
