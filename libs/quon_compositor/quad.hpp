#pragma once
// Plane geometry of the quads captured screens are drawn on: the homography from the unit square onto a quad,
// its inverse for one view point, and the capture size a display needs for the quad it is drawn on.
// Quads are four view-pixel corners in the order top-left, top-right, bottom-right, bottom-left; the unit
// square's (0,0), (1,0), (1,1), (0,1) map onto them in that order.
#include <array>
#include <cstdint>
#include <optional>

#include "base/geometry.hpp"

namespace quon_compositor::quad {

using Point = base::Point;

using Quad = std::array<Point, 4>;

// h0..h8 row-major: (u, v) maps to ((h0 u + h1 v + h2) / w, (h3 u + h4 v + h5) / w), w = h6 u + h7 v + h8.
using Homography = std::array<float, 9>;

// Unit-square coordinates; outside [0, 1] means outside the quad.
struct UnitPoint {
  float u = 0;
  float v = 0;
  bool operator==(const UnitPoint&) const = default;
};

struct ViewQuad {
  Quad quad;
  float wanted_width = 0;  // pixels across at which the content is shown; a wider capture gains nothing
};

struct CaptureNeed {
  std::uint32_t width = 0;   // source pixels across
  std::uint32_t height = 0;  // source pixels down
  bool visible = false;      // the quad's bounding box overlaps the view
  bool operator==(const CaptureNeed&) const = default;
};

// None for degenerate corners or a non-finite coefficient; h8 is always 1.
std::optional<Homography> square_to_quad(const Quad& q);

// The unit-square point that h maps onto view point (x, y); none when it maps to infinity.
std::optional<UnitPoint> unapply(const Homography& h, float x, float y);

// Capture size for a source of source_width x source_height pixels drawn on q in a view_width x view_height
// view. A source narrower than one pixel needs no capture: width and height 0, not visible.
CaptureNeed capture_need(const ViewQuad& q, std::uint32_t source_width, std::uint32_t source_height, float view_width,
                         float view_height);

}  // namespace quon_compositor::quad
