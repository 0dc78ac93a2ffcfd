/*
 * Turns head and tile angles into pixel quads and carries the cursor back onto each window.
 * resolve_frame runs the whole path per window: it takes size, scale and direction from the
 * workspace, projects the corners, snaps the result to the pixel grid and maps the cursor. In the
 * space layout view_matrix serves both the projection and its inverse, so the drawn shape and the
 * hit test agree; a flat view replaces it with plain tangent shifts. The hovered window is chosen
 * last, from the finished list.
 */
#include "vorta/spatial.hpp"

#include <cmath>

#include "base/geometry.hpp"
#include "base/num.hpp"

namespace vorta::spatial {
namespace {

using Vec3 = base::Vec3<float>;
using base::cross;
using base::dot;

Vec3 sub(const Vec3& a, const Vec3& b) { return Vec3{a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
float det3(const Vec3& a, const Vec3& b, const Vec3& c) { return dot(a, cross(b, c)); }

Mat4 identity() {
  Mat4 m{};
  m[0] = m[5] = m[10] = m[15] = 1.0f;
  return m;
}

Mat4 translate(float x, float y, float z) {
  Mat4 m = identity();
  m[12] = x;
  m[13] = y;
  m[14] = z;
  return m;
}

// (x, y, z) -> (x, y cos t - z sin t, y sin t + z cos t)
Mat4 rot_x(float t) {
  const float c = std::cos(t);
  const float s = std::sin(t);
  Mat4 m = identity();
  m[5] = c;
  m[9] = -s;
  m[6] = s;
  m[10] = c;
  return m;
}

// (x, y, z) -> (x cos t + z sin t, y, -x sin t + z cos t)
Mat4 rot_y(float t) {
  const float c = std::cos(t);
  const float s = std::sin(t);
  Mat4 m = identity();
  m[0] = c;
  m[8] = s;
  m[2] = -s;
  m[10] = c;
  return m;
}

// (x, y, z) -> (x cos t - y sin t, x sin t + y cos t, z)
Mat4 rot_z(float t) {
  const float c = std::cos(t);
  const float s = std::sin(t);
  Mat4 m = identity();
  m[0] = c;
  m[4] = -s;
  m[1] = s;
  m[5] = c;
  return m;
}

// A point of the tile's plane (z = 0) carried into view space.
Vec3 transform(const Mat4& m, float x, float y) {
  const float z = 0.0f;
  return Vec3{m[0] * x + m[4] * y + m[8] * z + m[12], m[1] * x + m[5] * y + m[9] * z + m[13],
              m[2] * x + m[6] * y + m[10] * z + m[14]};
}

// The pinhole at (0, 0, F) onto the plane z = 0; a point level with the pinhole is passed through.
Point project(const Vec3& p, float focal) {
  // z = 0 gives 1 and keeps the size; z = -focal gives 2 and halves it. Past the pinhole (z >
  // focal) w is negative and the point comes out mirrored.
  const float w = 1.0f - p[2] / focal;
  if (std::fabs(w) <= 1e-6f) return Point{p[0], p[1]};
  return Point{p[0] / w, p[1] / w};
}

Point mean(const std::array<Point, 4>& p) {
  return Point{(p[0].x + p[1].x + p[2].x + p[3].x) / 4.0f, (p[0].y + p[1].y + p[2].y + p[3].y) / 4.0f};
}

// (left, top), (right, top), (left, bottom), (right, bottom) moved by `by`, as top-left, top-right,
// bottom-right, bottom-left.
Quad to_quad(const std::array<Point, 4>& r, Point by) {
  auto at = [&](const Point& p) { return Point{p.x + by.x, p.y + by.y}; };
  return Quad{at(r[0]), at(r[1]), at(r[3]), at(r[2])};
}

}  // namespace

Mat4 mat4_mul(const Mat4& a, const Mat4& b) {
  Mat4 out{};
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      out[c * 4 + r] = a[0 * 4 + r] * b[c * 4 + 0] + a[1 * 4 + r] * b[c * 4 + 1] + a[2 * 4 + r] * b[c * 4 + 2] +
                       a[3 * 4 + r] * b[c * 4 + 3];
    }
  }
  return out;
}

// A local point is turned about the tile's own centre, then pushed back by focal so that the
// pinhole is the origin and the tile and head rotations orbit around the wearer; the leftmost
// translation restores the pinhole to (0, 0, F). With the head at zero and no pitch, a tile at yaw
// t has its centre at x = F sin t, which projects to F tan t.
Mat4 view_matrix(float head_yaw, float head_pitch, float head_roll, float tile_yaw, float tile_pitch, float focal,
                 float curvature) {
  // The last step applied stands leftmost.
  Mat4 m = translate(0.0f, 0.0f, focal);
  m = mat4_mul(m, rot_z(-head_roll));
  m = mat4_mul(m, rot_x(head_pitch));
  m = mat4_mul(m, rot_y(head_yaw - tile_yaw));
  m = mat4_mul(m, rot_x(-tile_pitch));
  m = mat4_mul(m, translate(0.0f, 0.0f, -focal));
  // Zero at curvature 1, so the tile faces the wearer; at 0 it is the full tile_yaw, which cancels
  // the orbit's yaw for a tile without pitch.
  m = mat4_mul(m, rot_y((1.0f - base::clamp(curvature, 0.0f, 1.0f)) * tile_yaw));
  return m;
}

std::array<Point, 4> spatial_window_rect(bool flat, float head_yaw, float head_pitch, float head_roll, float tile_yaw,
                                         float tile_pitch, float left, float top, float right, float bottom,
                                         float focal, float curvature) {
  const Point corners[4] = {{left, top}, {right, top}, {left, bottom}, {right, bottom}};
  std::array<Point, 4> out{};
  if (flat) {
    const float dx = focal * std::tan(tile_yaw);
    const float dy = focal * std::tan(tile_pitch);
    // Pitch grows upward but y downward, hence the minus.
    for (int i = 0; i < 4; ++i) out[i] = Point{corners[i].x + dx, corners[i].y - dy};
    return out;
  }
  const Mat4 m = view_matrix(head_yaw, head_pitch, head_roll, tile_yaw, tile_pitch, focal, curvature);
  for (int i = 0; i < 4; ++i) out[i] = project(transform(m, corners[i].x, corners[i].y), focal);
  return out;
}

std::optional<Point> unproject_camera(const HeadAngles& head, float tile_yaw, float tile_pitch, float focal,
                                      float curvature, float sx, float sy) {
  const Mat4 m = view_matrix(head.yaw, head.pitch, head.roll, tile_yaw, tile_pitch, focal, curvature);
  // The tile's x axis, y axis and centre in view space. The z column is left out because points of
  // the plane have z = 0.
  const Vec3 c0{m[0], m[1], m[2]};
  const Vec3 c1{m[4], m[5], m[6]};
  const Vec3 c3{m[12], m[13], m[14]};
  const Vec3 eye{0.0f, 0.0f, focal};
  // From the pinhole through (sx, sy) on the image plane, so a negative t lies behind the viewer.
  const Vec3 d{sx, sy, -focal};

  const Vec3 n = cross(c0, c1);
  const float det = dot(n, d);
  // Written so that a NaN determinant or distance also means "no point".
  if (!(std::fabs(det) >= 1e-6f)) return std::nullopt;
  const float t = dot(n, sub(c3, eye)) / det;
  if (!(t > 0.0f)) return std::nullopt;

  // u c0 + v c1 - t d = eye - c3, by Cramer's rule.
  const Vec3 rhs = sub(eye, c3);
  const Vec3 nd{-d[0], -d[1], -d[2]};
  // Equals -det, so the check above also keeps this division away from zero.
  const float den = det3(c0, c1, nd);
  return Point{det3(rhs, c1, nd) / den, det3(c0, rhs, nd) / den};
}

ResolvedFrame resolve_frame(const workspace::Workspace& ws, const workspace::Optics& optics,
                            std::span<const std::uint32_t> ids, std::optional<std::uint32_t> preferred,
                            float view_width, float view_height, float cursor_x, float cursor_y, float pad_side,
                            float pad_top, float pad_bottom, const HeadAngles& head, const HeadAngles& head_view) {
  const bool flat = optics.flat;
  const float f = optics.focal;
  const float k = optics.curvature;
  const float s = ws.effective_scale();
  const HeadAngles& drawn = flat ? head : head_view;

  ResolvedFrame out;
  out.windows.reserve(ids.size());
  for (std::uint32_t id : ids) {
    WindowFrame w;
    w.id = id;
    const workspace::Tile* tile = ws.find(id);
    const workspace::Size size =
        tile != nullptr && tile->custom_size ? *tile->custom_size : ws.base_tile_size(id, ids, optics);
    w.width = size.width;
    w.height = size.height;
    w.scale = (tile != nullptr && tile->zoom ? *tile->zoom : workspace::default_zoom(optics)) * s;
    const workspace::Direction base = ws.base_tile_pos(id, ids, optics);
    // From base to displayed direction; Grab::step inverts this with (yaw - offset) / s before it
    // stores a position.
    w.yaw = base.yaw * s + ws.offset_yaw;
    w.pitch = base.pitch * s + ws.offset_pitch;

    if (!flat) {
      // Cosine of the angle between the gaze and the window's centre; 0.087 is about 85 degrees.
      // Towards 90 degrees the projected centre runs off to infinity.
      const float cos_angle = std::sin(w.pitch) * std::sin(head.pitch) +
                              std::cos(w.pitch) * std::cos(head.pitch) * std::cos(w.yaw - head.yaw);
      if (cos_angle <= 0.087f) {
        // The entry is still pushed to keep one window per id; mapped and inside stay false, so it
        // cannot be hovered.
        w.quad.fill(Point{kCulled, kCulled});
        w.chrome_quad.fill(Point{kCulled, kCulled});
        out.windows.push_back(w);
        continue;
      }
    }

    const float hw = w.width * w.scale / 2.0f;
    const float hh = w.height * w.scale / 2.0f;
    const auto a = spatial_window_rect(flat, head.yaw, head.pitch, head.roll, w.yaw, w.pitch, -hw, -hh, hw, hh, f, k);
    const auto b =
        spatial_window_rect(flat, drawn.yaw, drawn.pitch, drawn.roll, w.yaw, w.pitch, -hw, -hh, hw, hh, f, k);
    const Point ma = mean(a);
    const Point mb = mean(b);
    // Moves the shape drawn from head_view onto the rounded centre seen from head. With ma.x =
    // 100.4, mb.x = 101.2 and a view 1920 wide, the offset is 100 + 960 - 101.2 = 958.8 and the
    // centre lands on 1060.
    const Point offset{std::round(ma.x) + view_width / 2.0f - mb.x, std::round(ma.y) + view_height / 2.0f - mb.y};
    w.quad = to_quad(b, offset);
    // Reuses the window's offset: unequal pads move the chrome's own mean, so snapping by that
    // would shift it against the window.
    const auto c = spatial_window_rect(flat, drawn.yaw, drawn.pitch, drawn.roll, w.yaw, w.pitch, -hw - pad_side,
                                       -hh - pad_top, hw + pad_side, hh + pad_bottom, f, k);
    w.chrome_quad = to_quad(c, offset);

    if (flat) {
      const float cx = view_width / 2.0f + f * std::tan(w.yaw);
      const float cy = view_height / 2.0f - f * std::tan(w.pitch);
      // With cx = 960, scale 0.5 and width 800, a cursor at 1010 gives 50 / 0.5 + 400 = 500.
      w.cursor = Point{(cursor_x - cx) / w.scale + w.width / 2.0f, (cursor_y - cy) / w.scale + w.height / 2.0f};
      w.mapped = true;
    } else if (const auto uv =
                   unproject_camera(drawn, w.yaw, w.pitch, f, k, cursor_x - offset.x, cursor_y - offset.y)) {
      w.cursor = Point{uv->x / w.scale + w.width / 2.0f, uv->y / w.scale + w.height / 2.0f};
      w.mapped = true;
    }
    w.inside = w.mapped && w.cursor.x >= 0.0f && w.cursor.x <= w.width && w.cursor.y >= 0.0f && w.cursor.y <= w.height;
    out.windows.push_back(w);
  }

  // The preferred window wins whenever the cursor is inside it, even if an earlier one overlaps;
  // otherwise the first in request order does. With 3 and 7 both under the cursor, preferring 7
  // gives 7 and no preference gives 3.
  const WindowFrame* hovered = nullptr;
  if (preferred) {
    for (const WindowFrame& w : out.windows) {
      if (w.id == *preferred) {
        if (w.inside) hovered = &w;
        break;
      }
    }
  }
  if (hovered == nullptr) {
    for (const WindowFrame& w : out.windows) {
      if (w.inside) {
        hovered = &w;
        break;
      }
    }
  }
  if (hovered != nullptr) {
    out.hovered = true;
    out.hovered_id = hovered->id;
  }
  return out;
}

}  // namespace vorta::spatial
