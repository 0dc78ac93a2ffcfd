#pragma once
// This program's own virtual displays on $DISPLAY (the X11 side of quon_os/vdisplay.hpp). A virtual display is a
// RandR output that is off, shows no monitor (no EDID) and takes a mode: the dummy driver's DUMMY1..15, the
// VIRTUAL outputs of some drivers.
// Creating one gives it a mode of its own, puts it on a free CRTC right of the active displays (the screen
// grows) and marks it with output properties (vendor 27183, its name, the owning process), by which every
// display list recognises it. The scale is always 1 on X11: the HiDPI flags are accepted and ignored.
// All functions here serialise on one lock with the display module's configuration changes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "quon_os/vdisplay.hpp"

namespace quon_os::x11::vdisplay {

using quon_os::vdisplay::MAX_HEIGHT;
using quon_os::vdisplay::MAX_WIDTH;

// A display of width x height at `refresh` Hz (0: 60) named `name` ("Quonix Monitor" when empty, NUL bytes
// removed); none when no output can take it. Outputs left marked by processes that have ended are switched
// off and unmarked first. The size is not capped here.
std::optional<uint32_t> create(uint32_t width, uint32_t height, bool hidpi, uint32_t refresh, std::string_view name);

// Whether an output is free to become a virtual display.
bool available();

// Gives one of ours a new single mode; false above MAX_WIDTH x MAX_HEIGHT, for a size of 0 or another display.
bool set_mode(uint32_t id, uint32_t width, uint32_t height, bool hidpi, uint32_t refresh);

// 1 when the display already shows width x height, 2 when it switched to a mode of that size its output has,
// 0 otherwise (no such mode, the display is off, or the server refused).
int ensure_mode(uint32_t id, uint32_t width, uint32_t height, bool hidpi);

// Switches a display off (it stays ours, with its mode) or back on right of the active ones.
bool enable(uint32_t id, bool on);

// Switches one of ours off and removes its mode and marks; other ids change nothing.
void destroy(uint32_t id);

}  // namespace quon_os::x11::vdisplay
