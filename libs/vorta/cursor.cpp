/*
 * Projects a world-fixed cursor into the view and turns a corner drag into a tile's new size and
 * centre. The free-layout functions measure the drag in angles and place the centre with
 * free_centre; the canvas functions first flatten the directions to pixels with canvas, then
 * return through canvas_result. Both routes keep the anchor corner fixed by deriving the centre
 * from the size after it has been limited. Only screen_leashed changes state: it rewrites the
 * cursor's yaw and pitch when the cursor leaves the view.
 */
#include "vorta/cursor.hpp"

#include <cmath>
#include <numbers>

#include "base/num.hpp"

namespace vorta::cursor {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kMinWidth = 360.0f;   // times u
constexpr float kMinHeight = 220.0f;  // times u

// Puts the centre half the tile's angular size away from the anchor: sideways towards the free
// corner, and down because the anchor is a top corner. With z = 1, width 800 and focal 1000, hx =
// atan(0.4) = 0.38, so a right anchor at yaw 0.5 gives a centre at 0.12.
ResizeResult free_centre(bool anchor_right, Direction anchor, float z, float focal, float width, float height) {
  const float hx = std::atan(z * width / 2.0f / focal);
  const float hy = std::atan(z * height / 2.0f / focal);
  return ResizeResult{width, height, anchor_right ? anchor.yaw - hx : anchor.yaw + hx, anchor.pitch - hy};
}

// Anchor and cursor in pixels from the view centre (y upward) and the room the tile has from the anchor.
struct Canvas {
  float ax, ay, cx, cy;
  float wmax, hmax;
  float sign;
};

Canvas canvas(bool anchor_right, Direction cursor, Direction anchor, float focal, float canvas_width, float view_height,
              float ui_scale, float bottom_band) {
  Canvas c;
  // The clamp stays short of π/2, where the tangent would blow up and change sign.
  c.ax = std::tan(base::clamp(anchor.yaw, -1.5f, 1.5f)) * focal;
  c.ay = std::tan(base::clamp(anchor.pitch, -1.5f, 1.5f)) * focal;
  c.cx = std::tan(base::clamp(cursor.yaw, -1.5f, 1.5f)) * focal;
  c.cy = std::tan(base::clamp(cursor.pitch, -1.5f, 1.5f)) * focal;
  const float g = 12.0f * ui_scale;
  // Room runs from the anchor to the canvas edge on the tile's side, less the gap. For a 1920
  // canvas, ax = 400 and u = 1, a right anchor has 960 + 400 − 12 = 1348 and a left one 548. It
  // can be negative, so callers raise it to the minimum size.
  c.wmax = anchor_right ? canvas_width / 2.0f + c.ax - g : canvas_width / 2.0f - g - c.ax;
  c.hmax = view_height / 2.0f + c.ay - (70.0f * ui_scale + base::fmax(bottom_band, 0.0f) + g);
  c.sign = anchor_right ? 1.0f : -1.0f;
  return c;
}

// Takes the size as displayed, finds the centre on the flat plane, and only then divides by the
// zoom to get the size at zoom 1.
ResizeResult canvas_result(const Canvas& c, float zoom, float focal, float width, float height) {
  const float x = c.ax - c.sign * width / 2.0f;
  const float y = c.ay - height / 2.0f;
  const float z = base::fmax(zoom, 0.001f);
  return ResizeResult{width / z, height / z, std::atan(x / focal), std::atan(y / focal)};
}

}  // namespace

ScreenPoint WorldCursor::screen_leashed(const HeadAngles& head, float width, float height, float focal) {
  // Wraps the difference into [−π, π), so a cursor just across the ±π seam takes the short way
  // round.
  const float dyaw = base::rem_euclid(yaw - head.yaw + kPi, 2.0f * kPi) - kPi;
  const float dpitch = head.pitch - pitch;
  const float tx = std::tan(base::clamp(dyaw, -1.2f, 1.2f));
  const float ty = std::tan(base::clamp(dpitch, -1.2f, 1.2f));
  const float sn = std::sin(head.roll);
  const float cs = std::cos(head.roll);
  const float cx = width / 2.0f;
  const float cy = height / 2.0f;
  const float x = cx + cs * tx * focal + sn * ty * focal;
  const float y = cy - sn * tx * focal + cs * ty * focal;
  const float xc = base::clamp_or_keep(x, 0.0f, width - 1.0f);
  const float yc = base::clamp_or_keep(y, 0.0f, height - 1.0f);
  if (xc == x && yc == y) return ScreenPoint{x, y, false};

  const float dx = xc - cx;
  const float dy = yc - cy;
  // Undoes the roll with the transposed rotation, so that projecting the stored direction again
  // with the same head lands on the same edge pixel.
  const float a = cs * dx - sn * dy;
  const float b = sn * dx + cs * dy;
  yaw = head.yaw + std::atan2(a, focal);
  pitch = head.pitch - std::atan2(b, focal);
  return ScreenPoint{xc, yc, true};
}

ResizeResult resize_free(bool anchor_right, Direction cursor, Direction anchor, float zoom, float focal,
                         float half_width_limit, float half_height_limit, float ui_scale) {
  const float d = base::clamp(anchor_right ? anchor.yaw - cursor.yaw : cursor.yaw - anchor.yaw, 0.0f, 3.0f);
  const float e = base::clamp(anchor.pitch - cursor.pitch, 0.0f, 3.0f);
  const float z = base::fmax(zoom, 0.001f);
  // Inverse of free_centre: an unclamped width spans exactly the angle d. A cursor dragged past
  // the anchor gives d = 0 and so the minimum size.
  const float wd = 2.0f * focal * std::tan(d / 2.0f) / z;
  const float hd = 2.0f * focal * std::tan(e / 2.0f) / z;
  const float min_w = kMinWidth * ui_scale / z;
  const float min_h = kMinHeight * ui_scale / z;
  const float max_w = base::fmax(2.0f * half_width_limit, min_w);
  const float max_h = base::fmax(2.0f * half_height_limit, min_h);
  return free_centre(anchor_right, anchor, z, focal, base::clamp_or_keep(wd, min_w, max_w),
                     base::clamp_or_keep(hd, min_h, max_h));
}

ResizeResult resize_free_locked(bool anchor_right, Direction cursor, Direction anchor, float zoom, float focal,
                                float half_width_limit, float half_height_limit, float ui_scale, float ratio) {
  const ResizeResult f =
      resize_free(anchor_right, cursor, anchor, zoom, focal, half_width_limit, half_height_limit, ui_scale);
  const float z = base::fmax(zoom, 0.001f);
  // The smallest width that meets both minimums. At ratio 16/9 with u = z = 1, the height of 220
  // needs 391, which outweighs 360.
  const float lo = base::fmax(kMinWidth * ui_scale / z, kMinHeight * ui_scale * ratio / z);
  const float hi = base::fmax(base::fmin(2.0f * half_width_limit, 2.0f * half_height_limit * ratio), lo);
  // The larger of the two demands wins, so the tile follows whichever axis was dragged further.
  const float width = base::clamp_or_keep(base::fmax(f.width, f.height * ratio), lo, hi);
  return free_centre(anchor_right, anchor, z, focal, width, width / ratio);
}

ResizeResult resize_in_canvas(bool anchor_right, Direction cursor, Direction anchor, float zoom, float focal,
                              float canvas_width, float view_height, float ui_scale, float bottom_band) {
  const Canvas c = canvas(anchor_right, cursor, anchor, focal, canvas_width, view_height, ui_scale, bottom_band);
  const float min_w = kMinWidth * ui_scale;
  const float min_h = kMinHeight * ui_scale;
  // The minimum size outranks the room, so a tile in a cramped canvas may overrun it. Sizes here
  // are displayed pixels, hence no division by zoom as in resize_free.
  const float wmax = base::fmax(c.wmax, min_w);
  const float hmax = base::fmax(c.hmax, min_h);
  const float wd = (c.ax - c.cx) * c.sign;
  const float hd = c.ay - c.cy;
  const float width = base::fmin(wmax, base::fmax(min_w, wd));
  const float height = base::fmin(hmax, base::fmax(min_h, hd));
  return canvas_result(c, zoom, focal, width, height);
}

ResizeResult resize_in_canvas_locked(bool anchor_right, Direction cursor, Direction anchor, float zoom, float focal,
                                     float canvas_width, float view_height, float ui_scale, float bottom_band,
                                     float ratio) {
  const Canvas c = canvas(anchor_right, cursor, anchor, focal, canvas_width, view_height, ui_scale, bottom_band);
  const float lo = base::fmax(kMinWidth * ui_scale, kMinHeight * ui_scale * ratio);
  // Height room is converted to width through the ratio, so one clamp on the width bounds both
  // sides.
  const float hi = base::fmax(base::fmin(c.wmax, c.hmax * ratio), lo);
  const float width = base::clamp_or_keep(base::fmax((c.ax - c.cx) * c.sign, (c.ay - c.cy) * ratio), lo, hi);
  return canvas_result(c, zoom, focal, width, width / ratio);
}

}  // namespace vorta::cursor
