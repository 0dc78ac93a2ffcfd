#pragma once
// Placing displays to follow the spatial layout, switching a display to its native mode, and putting back
// the configuration found before the first change. RandR under one server grab per change, serialised with the
// display module's other configuration changes, whose recorded configuration these share.

#include <cstdint>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "quon_os/x11/display.hpp"

namespace quon_os::display {

// The displays of `list`, in its order, with its built-in and ours flags.
std::vector<Online> online(Display* d);

// Applies arrange_layout to the server under one grab and prints "[quon][arrange] N monitores: T ms" (timed on
// `clock`) on standard error. Nothing when the spans are empty or of different lengths. False when RandR refused.
bool arrange(Display* d, std::span<const uint32_t> ids, std::span<const int32_t> xs, std::span<const int32_t> ys,
             base::Clock& clock);

// Switches the display to its native mode: the size of the widest of the output's preferred modes, at the rate
// of that size (among all the output's modes) strictly closest to `refresh` (0 or less: the current rate). True when
// the display is in that mode afterwards; no change when it already is (same size, rate within 0.5 Hz).
bool use_native(Display* d, uint32_t display, double refresh);

// `restore_modes`: puts back the physical outputs' configuration recorded before the first change made by
// `arrange`, `use_native` or a mode change, and forgets it; our own outputs stay on. Nothing when none was
// recorded.
void restore(Display* d);

}  // namespace quon_os::display
