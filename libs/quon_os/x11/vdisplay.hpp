#pragma once
// This program's own virtual displays on $DISPLAY (the X11 side of quon_os/vdisplay.hpp), of two kinds, used alike
// through every function here:
// - a RandR output that is off, shows no monitor (no EDID), is meant for the desktop (not "non-desktop") and takes
//   a mode: the dummy driver's DUMMY1..15, the VIRTUAL outputs of some drivers. Creating one gives it a mode of
//   its own, puts it on a free CRTC right of the active displays (the screen grows) and marks it with output
//   properties (vendor 27183, its name, the owning process), by which every display list recognises it;
// - where no output can take the mode, a RandR 1.5 monitor without outputs (randr.hpp: named after the owning
//   process, its name for people on the root window) over an area right of every active display, the screen
//   grown to hold it (up to the server's largest screen) and shrunk back when it goes. The X server draws windows
//   there, window managers see a monitor, capture reads it from the root window, and the pointer may go there
//   (a CRTC tracks the pointer over the whole screen while monitors are up). It has no refresh of its own (60 Hz).
// A creation that would pass the largest screen fails ("no room") without changing anything. What processes that
// have ended left (marked outputs, monitors) is taken back by the first use in a process and by every creation.
// The scale is always 1 on X11: the HiDPI flags are accepted and ignored.
// All functions here serialise on one lock with the display module's configuration changes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "quon_os/vdisplay.hpp"

namespace quon_os::x11::vdisplay {

using quon_os::vdisplay::kMaxHeight;
using quon_os::vdisplay::kMaxWidth;

// A display of width x height at `refresh` Hz (0: 60) named `name` ("Quonix Monitor" when empty, NUL bytes
// removed): a free output when one takes the mode, else a monitor; none when the screen has no room for it or
// the server refused. Outputs and monitors left by processes that have ended are taken back first. The size is
// not capped here.
std::optional<uint32_t> create(uint32_t width, uint32_t height, bool hidpi, uint32_t refresh, std::string_view name);

// Whether an output is free to become a virtual display, or the screen has room for a 1280 x 720 monitor.
bool available();

// Gives one of ours a new single mode; false above kMaxWidth x kMaxHeight, for a size of 0 or another display.
bool set_mode(uint32_t id, uint32_t width, uint32_t height, bool hidpi, uint32_t refresh);

// 1 when the display already shows width x height, 2 when it switched to a mode of that size its output has (a
// monitor: was given that size again), 0 otherwise (no such mode, the display is off, or the server refused).
int ensure_mode(uint32_t id, uint32_t width, uint32_t height, bool hidpi);

// Switches a display off (it stays ours, with its mode; a monitor leaves the server until it is back) or back on
// right of the active ones.
bool enable(uint32_t id, bool on);

// Switches one of ours off and removes its mode and marks (a monitor: removes it and its name); other ids change
// nothing.
void destroy(uint32_t id);

// After a RandR notice: puts the pointer tracking of a CRTC back when another client's change of the screen size
// widened it (the desktop would pan with the pointer).
void keep_tracking();

}  // namespace quon_os::x11::vdisplay
