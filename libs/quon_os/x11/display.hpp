#pragma once
// The machine's displays as RandR shows them. A display's id is the XID of its RandR output; it is active
// while the output drives a CRTC. Its bounds are the CRTC's rectangle in the root window (one X pixel is one
// point here) and its pixels the size of the CRTC's current mode. The program's own virtual displays made as
// RandR monitors without outputs (vdisplay.hpp) are displays too: their id has the top bit set, their bounds and
// pixels are the monitor's rectangle, their refresh 60 Hz.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quon_os/display.hpp"

// Xlib's own declaration of the connection type, without Xlib's macros (None, Status, Success...), which
// would break other headers included after this one.
struct _XDisplay;
typedef struct _XDisplay Display;  // NOLINT: the same declaration as Xlib's

namespace quon_os::display {

// None when the output does not exist or drives no CRTC.
std::optional<Bounds> bounds(Display* d, uint32_t id);
std::optional<Pixels> pixels(Display* d, uint32_t id);

// The primary output's id, else the active output at the origin, else the first active one; 0 when none is.
uint32_t main_id(Display* d);

// The outputs that drive a CRTC, in RandR's order (of outputs sharing a CRTC, mirrors, only the first), then our
// monitors; at most 16. A display without a name of its own is "Built-in Display" (eDP, LVDS, DSI connectors) or
// "Display N" with its 1-based place in the list.
std::vector<DisplayInfo> list(Display* d);

// The active displays that are neither built in nor ours, mirrors included, at most 16.
std::vector<uint32_t> external(Display* d);

// The name given to one of our displays, else the monitor name in the output's EDID; none without one.
std::optional<std::string> name(Display* d, uint32_t id);

// The current mode's refresh rate in Hz; 0 when the output drives no mode.
double refresh(Display* d, uint32_t id);

// True when the output carries this program's mark (vendor 27183).
bool is_ours(Display* d, uint32_t id);

// The monitor name of an EDID block: the display descriptor of type 0xFC, up to its line feed, trailing
// blanks dropped. None for a block shorter than 128 bytes, a wrong header, no such descriptor or no
// printable name.
std::optional<std::string> edid_name(std::span<const uint8_t> edid);

// Switches a display to the mode of its output that `pick_mode` chooses (the shape of the current mode).
// Displays right of or below it move so they keep touching it. The physical outputs' configuration is
// recorded before the first change (this or `arrange`, `use_native`), for `restore_modes`.
bool set_mode(Display* d, uint32_t id, uint32_t width, uint32_t height);

// The sizes `offered_modes` gives for the display's output, at most `capacity`.
std::vector<Pixels> modes(Display* d, uint32_t id, size_t capacity);

// Puts back the recorded modes and positions of the physical outputs, undoing mode changes and arrangements
// alike, and clears `display_changed`; our own outputs stay on, moved so nothing overlaps. Nothing when no
// configuration was recorded.
void restore_modes(Display* d);

// Calls `fn` (display id, 0 for the whole screen) on a thread of its own for every RandR screen, CRTC and
// output notice of $DISPLAY. The first call starts the thread; later calls replace the function.
void on_randr_notice(std::function<void(uint32_t)> fn);

}  // namespace quon_os::display
