#pragma once
// The pointer of the spatial workspace: a cursor fixed in the world and kept inside the view, and the
// geometry of resizing a tile by dragging one of its bottom corners while the opposite top corner stays.
// Angles in radians, yaw to the right and pitch upward. F is the focal length in view pixels, u the
// interface scale.

namespace vorta::cursor {

// Head angles in radians.
struct HeadAngles {
  float yaw = 0;
  float pitch = 0;
  float roll = 0;
};

// A direction (yaw, pitch) in radians.
struct Direction {
  float yaw = 0;
  float pitch = 0;
};

struct ScreenPoint {
  float x = 0;           // view pixels, x to the right
  float y = 0;           // view pixels, y downward
  bool leashed = false;  // the cursor was outside the view and has been pulled to its edge
};

struct ResizeResult {
  float width = 0;  // new size in view pixels at zoom 1
  float height = 0;
  float yaw = 0;  // new centre
  float pitch = 0;
};

struct WorldCursor {
  float yaw = 0;
  float pitch = 0;

  // Projects the cursor into a view of width x height pixels (each at least 1) seen with `head`. A cursor
  // that falls outside is drawn at the view's edge and moved there, so it is carried along as the head turns.
  ScreenPoint screen_leashed(const HeadAngles& head, float width, float height, float focal);
};

// Space layout. Directions are base positions; the largest size is twice the half limits, the smallest
// 360 u by 220 u (both at the tile's zoom). anchor_right: the fixed corner is the right one.
ResizeResult resize_free(bool anchor_right, Direction cursor, Direction anchor, float zoom, float focal,
                         float half_width_limit, float half_height_limit, float ui_scale);
// As resize_free, keeping width / height = ratio.
ResizeResult resize_free_locked(bool anchor_right, Direction cursor, Direction anchor, float zoom, float focal,
                                float half_width_limit, float half_height_limit, float ui_scale, float ratio);

// Flat layout: the tile stays inside the canvas (width canvas_width, height view_height) within its gaps and
// insets; bottom_band is the tile's extra band below it. Directions are displayed ones; zoom is the tile's
// zoom times the workspace scale.
ResizeResult resize_in_canvas(bool anchor_right, Direction cursor, Direction anchor, float zoom, float focal,
                              float canvas_width, float view_height, float ui_scale, float bottom_band);
ResizeResult resize_in_canvas_locked(bool anchor_right, Direction cursor, Direction anchor, float zoom, float focal,
                                     float canvas_width, float view_height, float ui_scale, float bottom_band,
                                     float ratio);

}  // namespace vorta::cursor
