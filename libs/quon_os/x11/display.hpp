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

#include "quon_remote/msg.hpp"

// Xlib's own declaration of the connection type, without Xlib's macros (None, Status, Success...), which
// would break other headers included after this one.
struct _XDisplay;
typedef struct _XDisplay Display;  // NOLINT: the same declaration as Xlib's

namespace quon_os::display {

struct Bounds {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const Pixels&, const Pixels&) = default;
};

// None when the output does not exist or drives no CRTC.
std::optional<Bounds> bounds(Display* d, uint32_t id);
std::optional<Pixels> pixels(Display* d, uint32_t id);

// The same over the process's shared connection to $DISPLAY (opened on first use).
std::optional<Bounds> bounds(uint32_t id);
std::optional<Pixels> pixels(uint32_t id);

// The primary output's id, else the active output at the origin, else the first active one; 0 when none is.
uint32_t main_id(Display* d);
uint32_t main_id();

// One active display. Sizes in points equal pixels here (X11 has no scaled modes).
struct DisplayInfo {
  std::string name;
  double width = 0;  // points
  double height = 0;
  uint32_t id = 0;
  uint32_t pixel_width = 0;
  uint32_t pixel_height = 0;
  uint32_t refresh = 60;  // rounded; 60 when the mode gives none
  int32_t x = 0;
  int32_t y = 0;
  bool is_main = false;
  bool is_builtin = false;
  bool is_ours = false;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// The outputs that drive a CRTC, in RandR's order (of outputs sharing a CRTC, mirrors, only the first), then our
// monitors; at most 16. A display without a name of its own is "Built-in Display" (eDP, LVDS, DSI connectors) or
// "Display N" with its 1-based place in the list.
std::vector<DisplayInfo> list(Display* d);
std::vector<DisplayInfo> list();

// The active displays that are neither built in nor ours, mirrors included, at most 16.
std::vector<uint32_t> external(Display* d);
std::vector<uint32_t> external();

// The name given to one of our displays, else the monitor name in the output's EDID; none without one.
std::optional<std::string> name(Display* d, uint32_t id);
std::optional<std::string> name(uint32_t id);

// The current mode's refresh rate in Hz; 0 when the output drives no mode.
double refresh(Display* d, uint32_t id);

// True when the output carries this program's mark (vendor 27183).
bool is_ours(Display* d, uint32_t id);

// The monitor name of an EDID block: the display descriptor of type 0xFC, up to its line feed, trailing
// blanks dropped. None for a block shorter than 128 bytes, a wrong header, no such descriptor or no
// printable name.
std::optional<std::string> edid_name(std::span<const uint8_t> edid);

// A mode an output offers: size in points, pixel width (larger than the width for a scaled mode) and rate.
struct ModeChoice {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pixel_width = 0;
  double refresh = 0;
};

// The mode to take for a wanted width: among modes within 2 % of `aspect`, the lowest |ln(w / want_width)|,
// + 0.001 for an unscaled mode, + 0.002 when `current_refresh` > 0 and the rate differs by more than 0.5 Hz;
// the first of equal costs. None when `want_width` or `want_height` is 0 or no mode fits.
std::optional<size_t> pick_mode(std::span<const ModeChoice> modes, double aspect, double current_refresh,
                                uint32_t want_width, uint32_t want_height);

// The sizes to offer: the scaled modes within 2 % of `aspect`, without repeats, at most `capacity`; only when
// there is none, the unscaled ones the same way.
std::vector<Pixels> offered_modes(std::span<const ModeChoice> modes, double aspect, size_t capacity);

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
void on_reconfigure(std::function<void(uint32_t)> fn);

// What the phone link asks of the platform, over $DISPLAY.
std::vector<quon_remote::msg::DisplayInfo> phone_displays();
// Empty for one of our own displays; at most 64.
std::vector<quon_remote::msg::DisplayMode> physical_modes(uint32_t id);
// False for one of our own displays; a change sets `display_changed`.
bool set_physical_mode(uint32_t id, uint32_t width, uint32_t height);
// Only when `display_changed` was set: clears it and restores the modes.
void restore_display_modes();
bool display_changed();

}  // namespace quon_os::display
