#pragma once
// Turns the angular arrangement of the monitors around the wearer into the machine's display arrangement
// (points, x to the right, y downwards): displays at about the same vertical angle form a row, rows stack
// upwards in the order of their vertical angle, and within a row displays follow their horizontal angle, kept
// edge to edge where that does not change which display they sit on. Pure computation.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quon_remote::display_layout {

// One display to place. Angles are in the unit of the glasses' spatial layout; only their order, their
// differences and their ratios to the sizes matter.
struct Placed {
  double w = 0;     // width in points
  double h = 0;     // height in points
  float yaw = 0;    // horizontal angle of the monitor's centre
  float pitch = 0;  // vertical angle of its centre, larger is higher
  float ang_w = 0;  // angular width
  float ang_h = 0;  // angular height
  uint32_t id = 0;  // the display
};

// A display that stays where it is: left edge -w/2, top 0.
struct Anchor {
  double w = 0;
  double h = 0;
};

// Where a display goes: its top-left corner in points.
struct Origin {
  uint32_t id = 0;
  double x = 0;
  double y = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// One origin per display, whole numbers: rows from the lowest up, each row from the smallest yaw to the
// largest. The lowest row closes up around its centre display, which sits on top of the anchor (its right
// edge one point right of the anchor's) or, without an anchor, centred on x = 0 with its bottom on y = 0.
std::vector<Origin> layout_on(std::span<const Placed> displays, std::optional<Anchor> anchor);

// The other displays relative to the middle of the top edge of the display `centre` (laid out without an
// anchor; the centre itself is left out); when `centre` is not among the displays, layout_on with the
// fallback anchor.
std::vector<Origin> layout_around(std::span<const Placed> displays, uint32_t centre, Anchor fallback);

}  // namespace quon_remote::display_layout
