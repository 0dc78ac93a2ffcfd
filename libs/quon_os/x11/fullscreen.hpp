#pragma once
// Putting a window into full screen on one display, and taking it out again.

#include <cstdint>
#include <string_view>

namespace quon_os::fullscreen {

// Moves and sizes the X11 window `window` to the display's rectangle, then asks the window manager for full
// screen on that monitor (EWMH _NET_WM_FULLSCREEN_MONITORS and _NET_WM_STATE_FULLSCREEN); without a window
// manager the move alone gives the picture. Remembers the window for `follow` and `exit` and prints
// "[quon] fullscreen: toggling on display …" on standard output. False when the window is 0 or the display is
// not active. x_display: the server ($DISPLAY when empty).
bool enter_on_display(unsigned long window, uint32_t display, std::string_view x_display = {});

// Puts the remembered window back over its display's rectangle when no window manager runs (one keeps a
// full-screen window on its monitor by itself): for after the displays were moved. Nothing when none is
// remembered; a window that is gone is forgotten.
void follow();

// Takes the remembered window out of full screen and forgets it; nothing when none is remembered.
void exit();

}  // namespace quon_os::fullscreen
