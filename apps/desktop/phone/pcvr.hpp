#pragma once
// The PC-VR state the phone reports: kept for the UI, which is always told "unsupported" on this platform.
#include <cstdint>
#include <mutex>
#include <optional>

namespace quon_app_lib::pcvr {

// The managed PC-VR state. Initially: no phone state reported, no open request.
struct State {
  std::mutex mu;
  std::optional<uint8_t> reported;  // the PC-VR state byte the phone sent last
  bool open_requested = false;      // set by "pcvr_open_steamvr"
};

}  // namespace quon_app_lib::pcvr
