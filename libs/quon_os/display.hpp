#pragma once
// The machine's displays as RandR shows them. A display's id is the XID of its RandR output; it is active
// while the output drives a CRTC. Its bounds are the CRTC's rectangle in the root window (one X pixel is one
// point here) and its pixels the size of the CRTC's current mode.

#include <cstdint>
#include <optional>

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

// The primary output's id, else the first active output's; 0 when none is active.
uint32_t main_id(Display* d);
uint32_t main_id();

}  // namespace quon_os::display
