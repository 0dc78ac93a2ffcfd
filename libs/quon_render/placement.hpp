#pragma once
// Where things land on the glasses surface, as the renderer's parts hand them to each other: a textured quad in
// surface pixels, and a monitor's place in the glasses space.
#include <array>
#include <cstdint>
#include <optional>

#include "base/geometry.hpp"

namespace quon_render {

// A point of the glasses surface in pixels, x to the right and y down.
using SurfacePoint = base::Point;

// A textured quad on the glasses surface. The unit square's corners (0,0), (1,0), (1,1), (0,1) map onto
// p0, p1, p2, p3. Width and height are the quad's own size in pixels (for the rounded-corner mask and, for
// chrome, the size of its texture).
struct QuadPlacement {
  bool visible = false;
  std::array<SurfacePoint, 4> corners{};  // p0..p3
  float width_px = 0;
  float height_px = 0;
  float radius_px = 0;  // corner radius
  float opacity = 0;    // 0 to 1
  bool operator==(const QuadPlacement&) const = default;
};

// Where one monitor is in the glasses space: its position (workspace units: yaw, pitch in radians) and, in the
// space kind, its size in view pixels.
struct Placement {
  std::uint32_t display = 0;
  std::optional<std::array<float, 2>> pos;
  std::optional<std::array<float, 2>> size;
  bool operator==(const Placement&) const = default;
};

}  // namespace quon_render
