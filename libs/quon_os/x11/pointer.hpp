#pragma once
// The pointer: where it is (the display under it, by RandR rectangles), moving it, showing and hiding it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quon_os/x11/display.hpp"

namespace quon_os::pointer {

struct On {
  uint32_t display = 0;
  double x = 0;  // 0 at the display's left edge, 1 at its right edge
  double y = 0;
  friend bool operator==(const On&, const On&) = default;
};

// The active display (RandR output, else one of our monitors) whose rectangle holds the root point, with its
// rectangle.
std::optional<std::pair<uint32_t, display::Bounds>> display_at(Display* d, int x, int y);

// The display under the pointer with the position normalised to it; none when the pointer is on no display.
std::optional<On> on(Display* d);
// Moves the pointer to (x0 + x × width, y0 + y × height) of the display; false when the display is not active.
bool warp(Display* d, uint32_t display, double x, double y);

// The same over the process's kept connection to $DISPLAY; under Mutter they answer "not possible".
std::optional<On> on();
bool warp(uint32_t display, double x, double y);
// Hides or shows the pointer everywhere (XFixes). A hide lasts while the kept connection lives.
void visible(bool show);

}  // namespace quon_os::pointer
