#pragma once
// Projection between the head pose and the tiles of the workspace: every tile becomes a pixel quad in the
// glasses' view for one frame, and the pointer's view position is carried back onto each tile.
//
// Angles are radians, yaw to the right and pitch upward. A tile's local frame has its origin at the tile's
// centre, x to the right, y downward and z toward the wearer, in view pixels. F is the focal length in view
// pixels, k the curvature (1: tiles turned to face the wearer, 0: tiles parallel to the straight-ahead view
// plane). Everything here is a pure function of its arguments.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/geometry.hpp"
#include "vorta/cursor.hpp"
#include "vorta/workspace.hpp"

namespace vorta::spatial {

using HeadAngles = cursor::HeadAngles;

using Point = base::Point;

// Top-left, top-right, bottom-right, bottom-left.
using Quad = std::array<Point, 4>;

// Column-major: element (row r, column c) is m[c * 4 + r].
using Mat4 = std::array<float, 16>;

// The coordinate every point of a window behind the wearer gets.
inline constexpr float kCulled = -100000.0f;
// The cursor position meaning "no cursor".
inline constexpr float kNoCursor = -1000000.0f;

// One window's geometry for one frame.
struct WindowFrame {
  bool inside = false;  // the cursor lies on the window
  bool mapped = false;  // the cursor could be carried onto the window's plane
  Point cursor;         // window pixels from its top-left corner, not clamped; only when mapped
  std::uint32_t id = 0;
  float width = 0;  // window pixels (custom size, else the base tile size)
  float height = 0;
  float scale = 0;  // view pixels per window pixel at the straight-ahead distance
  float yaw = 0;    // direction of the centre after the workspace scale and offset
  float pitch = 0;
  Quad quad{};         // view pixels from the top-left corner
  Quad chrome_quad{};  // the window grown by the chrome pads, projected the same way
};

struct ResolvedFrame {
  std::vector<WindowFrame> windows;  // one per requested id, in request order
  bool hovered = false;
  std::uint32_t hovered_id = 0;  // meaningful only when hovered
};

// A * B.
Mat4 mat4_mul(const Mat4& a, const Mat4& b);

// Carries a tile-local point into view space (pinhole at (0, 0, F), image plane z = 0).
Mat4 view_matrix(float head_yaw, float head_pitch, float head_roll, float tile_yaw, float tile_pitch, float focal,
                 float curvature);

// The rectangle (left, top, right, bottom) of the tile's plane in view pixels from the view centre, in the order
// (left, top), (right, top), (left, bottom), (right, bottom). A flat view ignores the head and z.
std::array<Point, 4> spatial_window_rect(bool flat, float head_yaw, float head_pitch, float head_roll, float tile_yaw,
                                         float tile_pitch, float left, float top, float right, float bottom,
                                         float focal, float curvature);

// The point (u, v) of the tile's local plane seen at view position (sx, sy) from the view centre; none when the
// ray is parallel to the plane or meets it behind the viewer.
std::optional<Point> unproject_camera(const HeadAngles& head, float tile_yaw, float tile_pitch, float focal,
                                      float curvature, float sx, float sy);

// Every window of ids for one frame. The cursor is in view pixels from the top-left corner (kNoCursor for both
// without one). `head` decides visibility and the pixel snap, `head_view` the drawn shape and the cursor mapping
// (a flat view uses `head` for both). The pads grow the window into its chrome quad.
ResolvedFrame resolve_frame(const workspace::Workspace& ws, const workspace::Optics& optics,
                            std::span<const std::uint32_t> ids, std::optional<std::uint32_t> preferred,
                            float view_width, float view_height, float cursor_x, float cursor_y, float pad_side,
                            float pad_top, float pad_bottom, const HeadAngles& head, const HeadAngles& head_view);

}  // namespace vorta::spatial
