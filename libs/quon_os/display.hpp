#pragma once
// The machine's displays, whatever the desktop (quon_os/session.hpp chooses it): the list, places and modes, the
// main display, names, arrangement and the notice of a change. On X11 a display's id is its RandR output's XID
// and these go over the process's shared connection to $DISPLAY (quon_os/x11/display.hpp has the same functions
// for a given connection); on GNOME on Wayland the id is given per connector (quon_os/mutter/displays.hpp).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "quon_remote/msg.hpp"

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

// One active display. Sizes in points equal pixels on X11 (no scaled modes) and on Mutter at scale 1.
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

// A mode a display offers: size in points, pixel width (larger than the width for a scaled mode) and rate.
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

// An active display as the arrangement sees it.
struct Online {
  uint32_t id = 0;
  Bounds bounds;
  bool built_in = false;  // a laptop panel
  bool ours = false;      // one of the application's own virtual displays
};

struct Placement {
  uint32_t id = 0;
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// The layout: the anchor (the first built-in display, else the main display) at (0, 0); every other display
// that is neither built in nor ours to the left of everything placed so far, x = −(sum of their widths, itself
// included), y = anchor height − min(height, anchor height) / 8; then each given display i at
// (anchor width / 2 + xs[i], ys[i]). Displays not named keep their place. Then everything is shifted so the
// least x and y are 0 (neither X11 nor Mutter takes negative positions). Empty when nothing is given or there
// is no anchor.
std::vector<Placement> arrange_layout(std::span<const Online> online, uint32_t main, std::span<const uint32_t> ids,
                                      std::span<const int32_t> xs, std::span<const int32_t> ys);

// None when the display does not exist or shows nothing.
std::optional<Bounds> bounds(uint32_t id);
std::optional<Pixels> pixels(uint32_t id);

// The primary display's id, else the active one at the origin, else the first active one; 0 when none is.
uint32_t main_id();

// The active displays, the first of mirrors only, at most 16, in the desktop's order. A display without a name
// of its own is "Built-in Display" or "Display N" with its 1-based place in the list.
std::vector<DisplayInfo> list();

// The active displays that are neither built in nor ours, at most 16.
std::vector<uint32_t> external();

// The name given to one of our displays, else the monitor name in its EDID; none without one.
std::optional<std::string> name(uint32_t id);

// The current mode's refresh rate in Hz; 0 when the display shows nothing.
double refresh(uint32_t id);

// Calls `fn` (a display id, 0 for any or the whole desktop) on a thread of the platform layer after every change
// of the displays. The first call starts listening; later calls replace the function.
void on_reconfigure(std::function<void(uint32_t)> fn);

// What the phone link asks of the platform.
std::vector<quon_remote::msg::DisplayInfo> phone_displays();
// Empty for one of our own displays; at most 64.
std::vector<quon_remote::msg::DisplayMode> physical_modes(uint32_t id);
// Switches a physical display to the mode `pick_mode` chooses; false for one of our own displays. A change sets
// `display_changed`.
bool set_physical_mode(uint32_t id, uint32_t width, uint32_t height);
// Only when `display_changed` was set: clears it and restores the modes.
void restore_display_modes();
bool display_changed();
// For the backends' restores, which leave nothing to put back.
void set_display_changed(bool changed);

// Places the displays after arrange_layout and prints "[quon][arrange] N monitores: T ms" (timed on `clock`)
// on standard error. Nothing when the spans are empty or of different lengths. False when the desktop refused.
bool arrange(std::span<const uint32_t> ids, std::span<const int32_t> xs, std::span<const int32_t> ys,
             base::Clock& clock);

// Switches the display to its native mode: the size of the widest of its preferred modes, at the rate of that
// size strictly closest to `refresh` (0 or less: the current rate). True when the display is in that mode
// afterwards; no change when it already is (same size, rate within 0.5 Hz).
bool use_native(uint32_t display, double refresh);

// Puts back the physical displays' configuration recorded before the first change made by `arrange`,
// `use_native` or a mode change, and forgets it; our own displays stay on. Nothing when none was recorded.
void restore();

}  // namespace quon_os::display
