/*
 * Starts a tile drag by recording one direction, then turns each new cursor direction into a
 * custom position or size in the workspace. begin stores the pick-up offset for a move or the
 * fixed top corner for a resize, and step combines it with the cursor. The space layout works on
 * angles, the flat layout on pixels of a plane at the focal distance. A resize must be stepped in
 * the layout it began in, because the stored corner is a base direction in one and a displayed
 * direction in the other.
 */
#include "vorta/spatial_grab.hpp"

#include <cmath>

#include "base/num.hpp"
#include "vorta/cursor.hpp"

namespace vorta::spatial_grab {
namespace {

using workspace::Direction;
using workspace::Optics;
using workspace::Size;
using workspace::Tile;
using workspace::Workspace;

Size tile_size(const Workspace& ws, const Tile* t, std::uint32_t id, std::span<const std::uint32_t> ids,
               const Optics& o) {
  return t != nullptr && t->custom_size ? *t->custom_size : ws.base_tile_size(id, ids, o);
}

// The tile's own zoom, else the fallback.
float zoom_or(const Tile* t, float fallback) { return t != nullptr && t->zoom ? *t->zoom : fallback; }

cursor::Direction to_cursor(Direction d) { return cursor::Direction{d.yaw, d.pitch}; }

}  // namespace

Grab Grab::begin(const Workspace& ws, const Optics& o, std::span<const std::uint32_t> ids, std::uint32_t id,
                 Direction cursor, GrabMode mode) {
  Grab g;
  g.id = id;
  g.mode = mode;
  const Tile* t = ws.find(id);
  const float s = ws.effective_scale();
  const float f = o.focal;
  const Direction base = ws.base_tile_pos(id, ids, o);
  const Direction shown{base.yaw * s + ws.offset_yaw, base.pitch * s + ws.offset_pitch};

  if (mode == kMove) {
    // Picking up a tile shown at yaw 0.20 with the cursor at 0.25 stores 0.05; a later cursor at
    // 0.40 then puts the tile at 0.35.
    g.vector = Direction{cursor.yaw - shown.yaw, cursor.pitch - shown.pitch};
    return g;
  }
  if (mode != kResizeFromTopLeft && mode != kResizeFromTopRight) return g;

  const Size size = tile_size(ws, t, id, ids, o);
  const bool right = mode == kResizeFromTopRight;
  if (!o.flat) {
    const float z = zoom_or(t, workspace::default_zoom(o));
    // Half the tile's angular size. The workspace scale is left out of z because this corner is a
    // base direction, before scale and offset.
    const float hx = std::atan(z * size.width / 2.0f / f);
    const float hy = std::atan(z * size.height / 2.0f / f);
    g.vector = Direction{right ? base.yaw + hx : base.yaw - hx, base.pitch + hy};
    return g;
  }
  const float z = s * zoom_or(t, 1.0f);
  // The clamp stays short of a quarter turn (about 1.571), where the tangent changes sign. The
  // corner is found in pixels, y upward, and turned back into angles.
  const float x = f * std::tan(base::clamp(shown.yaw, -1.5f, 1.5f));
  const float y = f * std::tan(base::clamp(shown.pitch, -1.5f, 1.5f));
  const float half_w = z * size.width / 2.0f;
  g.vector = Direction{std::atan((right ? x + half_w : x - half_w) / f), std::atan((y + z * size.height / 2.0f) / f)};
  return g;
}

void Grab::step(Workspace& ws, const Optics& o, std::span<const std::uint32_t> ids, Direction cursor, float ui_scale,
                float band) const {
  if (mode != kMove && mode != kResizeFromTopLeft && mode != kResizeFromTopRight) return;
  const Tile* t = ws.find(id);
  const float s = ws.effective_scale();
  const float f = o.focal;
  const float u = ui_scale;

  if (mode == kMove) {
    const Direction target{cursor.yaw - vector.yaw, cursor.pitch - vector.pitch};
    if (!o.flat) {
      // Limits the displayed direction to about 150 degrees sideways and 70 up or down, before
      // offset and scale are taken out.
      const float yaw = base::clamp(target.yaw, -2.618f, 2.618f);
      const float pitch = base::clamp(target.pitch, -1.222f, 1.222f);
      ws.set_custom_pos(id, (yaw - ws.offset_yaw) / s, (pitch - ws.offset_pitch) / s);
      return;
    }
    float x = std::tan(base::clamp(target.yaw, -1.5f, 1.5f)) * f;
    float y = std::tan(base::clamp(target.pitch, -1.5f, 1.5f)) * f;
    const Size size = tile_size(ws, t, id, ids, o);
    const float z = s * zoom_or(t, 1.0f);
    const float g = 12.0f * u;
    const float top = 64.0f * u + 12.0f * u;
    const float bottom = 70.0f * u + base::fmax(band, 0.0f) + 12.0f * u;
    // Bounds for the tile's centre, with y upward, so the bottom margin belongs to lo_y. With u =
    // 1, no band, height 1080 and a tile 400 pixels tall on screen, y runs from 82 - 540 + 200 =
    // -258 to 540 - 76 - 200 = 264. A tile too big for the room makes lo exceed hi, hence
    // clamp_or_centre.
    const float lo_x = g - o.view_width / 2.0f + size.width * z / 2.0f;
    const float hi_x = o.view_width / 2.0f - g - size.width * z / 2.0f;
    const float lo_y = bottom - o.height / 2.0f + size.height * z / 2.0f;
    const float hi_y = o.height / 2.0f - top - size.height * z / 2.0f;
    x = base::clamp_or_centre(x, lo_x, hi_x);
    y = base::clamp_or_centre(y, lo_y, hi_y);
    ws.set_custom_pos(id, (std::atan(x / f) - ws.offset_yaw) / s, (std::atan(y / f) - ws.offset_pitch) / s);
    return;
  }

  const bool right = mode == kResizeFromTopRight;
  const std::optional<float> lock = t != nullptr ? t->aspect_lock : std::nullopt;
  if (!o.flat) {
    // Brings the cursor into base directions to match the stored corner; the resulting r is
    // therefore stored without conversion.
    const cursor::Direction base_cursor{(cursor.yaw - ws.offset_yaw) / s, (cursor.pitch - ws.offset_pitch) / s};
    const float z = zoom_or(t, workspace::default_zoom(o));
    const cursor::ResizeResult r =
        lock ? cursor::resize_free_locked(right, base_cursor, to_cursor(vector), z, f, o.width, o.height, u, *lock)
             : cursor::resize_free(right, base_cursor, to_cursor(vector), z, f, o.width, o.height, u);
    ws.set_custom_size(id, r.width, r.height);
    ws.set_custom_pos(id, r.yaw, r.pitch);
    return;
  }
  const float z = s * zoom_or(t, 1.0f);
  const cursor::ResizeResult r = lock ? cursor::resize_in_canvas_locked(right, to_cursor(cursor), to_cursor(vector), z,
                                                                        f, o.view_width, o.height, u, band, *lock)
                                      : cursor::resize_in_canvas(right, to_cursor(cursor), to_cursor(vector), z, f,
                                                                 o.view_width, o.height, u, band);
  ws.set_custom_size(id, r.width, r.height);
  // The flat result is a displayed direction, so offset and scale are removed here.
  ws.set_custom_pos(id, (r.yaw - ws.offset_yaw) / s, (r.pitch - ws.offset_pitch) / s);
}

}  // namespace vorta::spatial_grab
