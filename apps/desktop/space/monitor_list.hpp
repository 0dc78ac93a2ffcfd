#pragma once
// The UI's picture of the virtual monitors: the current kind's saved monitors (each marked when the system had no
// room to show it), the room left, the kind, and the offered sizes. Read from the monitor manager under the space lock;
// changes nothing.
#include <cstdint>
#include <string_view>

#include "quon_render/monitors.hpp"
#include "store/payloads.hpp"

namespace quon_app_lib::space {

// "standard", "ultrawide" or "vertical": the reference ratio (16/9, 21/9, 32/9, 9/16) nearest in logarithm,
// the earlier one on a tie; a side of 0 counts as 1.
std::string_view shape(uint32_t width, uint32_t height);

payloads::MonitorList monitor_list(const quon_render::monitors::Monitors& monitors);

}  // namespace quon_app_lib::space
