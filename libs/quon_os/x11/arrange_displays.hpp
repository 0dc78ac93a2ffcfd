#pragma once
// Placing displays to follow the spatial layout, switching a display to its native mode, and putting back
// the configuration found before the first change. RandR under one server grab per change, serialised with the
// display module's other configuration changes, whose recorded configuration these share.

#include <cstdint>
#include <span>
#include <vector>

#include "quon_os/x11/display.hpp"

namespace quon_os::display {

// An active display as the arrangement sees it.
struct Online {
  uint32_t id = 0;
  Bounds bounds;
  bool built_in = false;  // a laptop panel (connector eDP, LVDS or DSI)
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
// least x and y are 0 (X11 has no negative positions). Empty when nothing is given or there is no anchor.
std::vector<Placement> arrange_layout(std::span<const Online> online, uint32_t main, std::span<const uint32_t> ids,
                                      std::span<const int32_t> xs, std::span<const int32_t> ys);

// The displays of `list`, in its order, with its built-in and ours flags.
std::vector<Online> online(Display* d);

// Applies arrange_layout to the server under one grab and prints "[quon][arrange] N monitores: T ms" on
// standard error. Nothing when the spans are empty or of different lengths. False when RandR refused.
bool arrange(Display* d, std::span<const uint32_t> ids, std::span<const int32_t> xs, std::span<const int32_t> ys);

// Switches the display to its native mode: the size of the widest of the output's preferred modes, at the rate
// of that size (among all the output's modes) strictly closest to `refresh` (0 or less: the current rate). True when
// the display is in that mode afterwards; no change when it already is (same size, rate within 0.5 Hz).
bool use_native(Display* d, uint32_t display, double refresh);

// `restore_modes`: puts back the physical outputs' configuration recorded before the first change made by
// `arrange`, `use_native` or a mode change, and forgets it; our own outputs stay on. Nothing when none was
// recorded.
void restore(Display* d);

// The same over the process's kept connection to $DISPLAY.
bool arrange(std::span<const uint32_t> ids, std::span<const int32_t> xs, std::span<const int32_t> ys);
bool use_native(uint32_t display, double refresh);
void restore();

}  // namespace quon_os::display
