/*
 * Keeps a textured quad for each registered display and works out which surface pixels it can
 * touch. Placing a tile turns its corners into a homography uniform, updating copies the newest
 * frame into its texture, and drawing hands the buffer and texture to the pipeline. A display has
 * to be added and placed before an update takes its frames. The uniform is also kept in the tile,
 * so the two coverage functions can run the same mapping on the CPU.
 */
#include "quon_render/render/tiles.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "quon_compositor/quad.hpp"
#include "quon_render/os.hpp"

namespace quon_render::render::tiles {
namespace {

// How far a corner may move before the uniform is written again.
constexpr float kStillPx = 0.5f;

// The surface pixels of the box (x0, y0)-(x1, y1): two pixels wider on each side for rounding and the corners'
// mask, clipped to the sw x sh surface, each value cut to 16 bits.
quon_os::damage::Rect surface_box(double x0, double y0, double x1, double y1, double sw, double sh) {
  constexpr double kPixels = 2;
  // Both edges are clamped before the size is taken, so a box wholly off one side gets size 0. For
  // example, x from 10.3 to 20.2 gives left 8, right 23 and width 15.
  const double left = std::clamp(std::floor(x0 - kPixels), 0.0, sw),
               right = std::clamp(std::ceil(x1 + kPixels), 0.0, sw);
  const double top = std::clamp(std::floor(y0 - kPixels), 0.0, sh),
               bottom = std::clamp(std::ceil(y1 + kPixels), 0.0, sh);
  constexpr double kLimit = 65535;
  // The limit comes before the cast because converting a double that does not fit 16 bits is
  // undefined.
  return quon_os::damage::Rect{static_cast<std::uint16_t>(std::min(left, kLimit)),
                               static_cast<std::uint16_t>(std::min(top, kLimit)),
                               static_cast<std::uint16_t>(std::min(right - left, kLimit)),
                               static_cast<std::uint16_t>(std::min(bottom - top, kLimit))};
}

}  // namespace

bool small_move(const QuadPlacement& a, const QuadPlacement& b) {
  if (a.width_px != b.width_px || a.height_px != b.height_px || a.radius_px != b.radius_px || a.opacity != b.opacity) {
    return false;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    // Written as a negated <= so that a NaN coordinate counts as a move.
    if (!(std::fabs(a.corners[i].x - b.corners[i].x) <= kStillPx)) return false;
    if (!(std::fabs(a.corners[i].y - b.corners[i].y) <= kStillPx)) return false;
  }
  return true;
}

std::optional<QuadUniform> quad_uniform(const QuadPlacement& p, std::uint32_t surface_width,
                                        std::uint32_t surface_height, TextureKind kind) {
  quon_compositor::quad::Quad q;
  for (std::size_t i = 0; i < 4; ++i) q[i] = {p.corners[i].x, p.corners[i].y};
  const std::optional<quon_compositor::quad::Homography> h = quon_compositor::quad::square_to_quad(q);
  if (!h) return std::nullopt;
  const bool captured = kind == TextureKind::Captured;
  QuadUniform u;
  // The matrix goes in row by row: a point (u, v) lands at x = r0·(u, v, 1) / r2·(u, v, 1), and y
  // likewise with r1. The fourth value only fills the vec4.
  u.r0 = {(*h)[0], (*h)[1], (*h)[2], 0};
  u.r1 = {(*h)[3], (*h)[4], (*h)[5], 0};
  u.r2 = {(*h)[6], (*h)[7], (*h)[8], 0};
  u.geom = {p.radius_px, p.width_px, p.height_px, p.opacity};
  u.screen = {static_cast<float>(std::max<std::uint32_t>(surface_width, 1)),
              static_cast<float>(std::max<std::uint32_t>(surface_height, 1)), captured ? 1.0f : 0.0f,
              captured ? 0.0f : 1.0f};
  return u;
}

std::optional<quon_os::damage::Rect> screen_reach(const QuadUniform& u, std::uint32_t texture_width,
                                                  std::uint32_t texture_height, const quon_os::damage::Rect& r) {
  if (r.empty() || texture_width == 0 || texture_height == 0) return quon_os::damage::Rect{};
  // One texel around the rectangle for the linear filter (surface_box adds the pixels for rounding and the mask).
  constexpr double kTexels = 1;
  // In a texture 100 wide, texels 10 to 20 become 0.09 to 0.21. At the texture's edge this goes
  // slightly outside 0 to 1, which only widens the box.
  const double u0 = (r.x - kTexels) / texture_width, u1 = (r.right() + kTexels) / texture_width;
  const double v0 = (r.y - kTexels) / texture_height, v1 = (r.bottom() + kTexels) / texture_height;
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  // Four corners are enough: w is linear in u and v, so if it is positive at the corners it is
  // positive between them, and the image stays inside their bounding box.
  for (const auto& [cu, cv] : {std::pair{u0, v0}, {u1, v0}, {u0, v1}, {u1, v1}}) {
    const double w = double{u.r2[0]} * cu + double{u.r2[1]} * cv + u.r2[2];
    // Dividing by a w at or below zero would mirror the point or send it to infinity; the negated
    // test also catches NaN.
    if (!(w > 1e-9)) return std::nullopt;
    const double x = (double{u.r0[0]} * cu + double{u.r0[1]} * cv + u.r0[2]) / w;
    const double y = (double{u.r1[0]} * cu + double{u.r1[1]} * cv + u.r1[2]) / w;
    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
  return surface_box(x0, y0, x1, y1, u.screen[0], u.screen[1]);
}

quon_os::damage::Rect quad_cover(const QuadUniform& u) {
  // The unit square's corners in homogeneous surface pixels, in order around it, cut by the view's four planes
  // (0 <= x <= width * w, 0 <= y <= height * w) as the rasteriser clips them; what is left has w > 0.
  struct H {
    double x, y, w;
  };
  // A cut through a convex polygon adds at most one corner, so four cuts take 4 corners to at most
  // 8.
  std::array<H, 10> poly{}, next{};
  std::size_t n = 0;
  // The order must run around the square, because the clipping below treats neighbours in the
  // array as edges.
  for (const auto& [cu, cv] : {std::pair{0.0, 0.0}, {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}}) {
    poly[n++] = {double{u.r0[0]} * cu + double{u.r0[1]} * cv + u.r0[2],
                 double{u.r1[0]} * cu + double{u.r1[1]} * cv + u.r1[2],
                 double{u.r2[0]} * cu + double{u.r2[1]} * cv + u.r2[2]};
  }
  const double sw = u.screen[0], sh = u.screen[1];
  // Each function is zero or more on the visible side. The bounds are multiplied by w instead of
  // dividing the point by it, so corners behind the eye can still be tested.
  const std::array<double (*)(const H&, double, double), 4> planes = {
      [](const H& p, double, double) { return p.x; },
      [](const H& p, double width, double) { return width * p.w - p.x; },
      [](const H& p, double, double) { return p.y; },
      [](const H& p, double, double height) { return height * p.w - p.y; },
  };
  for (const auto& side : planes) {
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const H& a = poly[i];
      const H& b = poly[(i + 1) % n];
      const double da = side(a, sw, sh), db = side(b, sw, sh);
      if (da >= 0) next[m++] = a;
      if ((da >= 0) != (db >= 0)) {
        // The signs differ here, so the divisor is not zero. With da = 3 and db = -1, t is 0.75:
        // the cut lies three quarters of the way from a to b.
        const double t = da / (da - db);
        next[m++] = {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.w + t * (b.w - a.w)};
      }
    }
    poly = next;
    n = m;
    if (n == 0) return {};
  }
  double x0 = sw, y0 = sh, x1 = 0, y1 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // A corner left at w = 0 is the eye itself: the quad may cover the whole view.
    if (!(poly[i].w > 1e-9))
      return {0, 0, static_cast<std::uint16_t>(std::min(sw, 65535.0)),
              static_cast<std::uint16_t>(std::min(sh, 65535.0))};
    const double x = poly[i].x / poly[i].w, y = poly[i].y / poly[i].w;
    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
  const quon_os::damage::Rect box = surface_box(x0, y0, x1, y1, sw, sh);
  return box.empty() ? quon_os::damage::Rect{} : box;
}

TileLayer::TileLayer(FrameSource source) : source_(std::move(source)) {
  if (!source_) source_ = [](std::uint32_t display) { return os::capture::latest_frame(display); };
}

void TileLayer::add(const gpu::GpuCtx& gpu, std::uint32_t display) {
  if (find(display) != nullptr) return;
  Tile t;
  t.display = display;
  GLuint b = 0;
  glGenBuffers(1, &b);
  t.uniform_buffer.reset(b);
  glBindBuffer(GL_UNIFORM_BUFFER, b);
  // Only reserves the storage that place later fills with glBufferSubData; draw refuses the tile
  // until then.
  glBufferData(GL_UNIFORM_BUFFER, sizeof(QuadUniform), nullptr, GL_DYNAMIC_DRAW);
  glBindBuffer(GL_UNIFORM_BUFFER, 0);
  if (const gpu::Device* d = gpu.device()) d->label(GL_BUFFER_KHR, b, "quad-uniform");
  tiles_.push_back(std::move(t));
}

void TileLayer::remove(std::uint32_t display) {
  std::erase_if(tiles_, [&](const Tile& t) { return t.display == display; });
}

void TileLayer::restart(std::uint32_t display) {
  // Update skips a frame whose number equals the stored one, and a restarted capture can reach
  // that number again.
  if (Tile* tile = find_mut(display)) tile->frame_number = 0;
}

const Tile* TileLayer::find(std::uint32_t display) const {
  for (const Tile& t : tiles_) {
    if (t.display == display) return &t;
  }
  return nullptr;
}

// The pointer is valid only until add or remove changes the vector.
Tile* TileLayer::find_mut(std::uint32_t display) {
  for (Tile& t : tiles_) {
    if (t.display == display) return &t;
  }
  return nullptr;
}

bool TileLayer::place(const gpu::GpuCtx& gpu, std::uint32_t display, const QuadPlacement& p) {
  Tile* tile = find_mut(display);
  if (tile == nullptr) return false;
  if (tile->placed() && !p.visible) {
    tile->placement.visible = false;  // the uniform stays as it was
    return true;
  }
  // The comparison is with the last written placement, not the last one asked for, so slow drift
  // adds up: at 0.3 px a call, the second call reaches 0.6 and is written.
  if (tile->placed() && small_move(tile->placement, p)) return false;
  if (!tile->placed() && !p.visible) return false;

  const gpu::SurfaceConfig& c = gpu.config();
  const std::optional<QuadUniform> u = quad_uniform(p, c.width, c.height, TextureKind::Captured);
  if (!u) return false;
  glBindBuffer(GL_UNIFORM_BUFFER, tile->uniform_buffer.get());
  glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof *u, &*u);
  glBindBuffer(GL_UNIFORM_BUFFER, 0);
  tile->uniform = *u;
  tile->placement = p;
  return true;
}

bool TileLayer::update(const gpu::GpuCtx& gpu, const quad_pipe::QuadPipe&) {
  bool fresh = false;
  for (Tile& tile : tiles_) tile.fresh.clear();
  for (Tile& tile : tiles_) {
    if (!tile.placed()) continue;
    std::optional<std::pair<std::uint64_t, port::FrameRef>> newest = source_(tile.display);
    if (!newest || !newest->second || newest->first == tile.frame_number) continue;
    // The stored number stays as it was on failure, so the next update tries again.
    if (!upload(gpu, tile, *newest->second)) continue;  // the frame is let go with `newest`
    // This must follow the upload, which compares the new frame with tile.current to find what
    // changed.
    tile.previous = std::move(tile.current);
    tile.current = std::move(newest->second);
    tile.frame_number = newest->first;
    fresh = true;
  }
  return fresh;
}

bool TileLayer::upload(const gpu::GpuCtx& gpu, Tile& tile, const port::Frame& f) {
  const gpu::Device* device = gpu.device();
  // Without a device the limit is 0, so no frame is accepted.
  const std::uint32_t max = device != nullptr ? static_cast<std::uint32_t>(std::max(device->max_texture_size(), 0)) : 0;
  if (f.width == 0 || f.height == 0 || f.width > max || f.height > max || f.data == nullptr) return false;
  // GL counts the row length in pixels, so the stride must be whole 4-byte pixels: at width 100, a
  // stride of 416 gives 104, while 410 is refused.
  if (f.stride % 4 != 0 || f.stride / 4 < f.width) return false;

  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(f.stride / 4));
  if (!tile.texture || tile.texture_width != f.width || tile.texture_height != f.height) {
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);  // one level: complete under a mipmap filter
    glTexImage2D(GL_TEXTURE_2D, 0, GL_BGRA_EXT, static_cast<GLsizei>(f.width), static_cast<GLsizei>(f.height), 0,
                 GL_BGRA_EXT, GL_UNSIGNED_BYTE, f.data);
    if (device != nullptr) device->label(GL_TEXTURE, t, "tile-surface");
    tile.texture.reset(t);
    tile.texture_width = f.width;
    tile.texture_height = f.height;
    counts_.uploads += 1;
    counts_.bytes += std::uint64_t{f.width} * f.height * 4;
    tile.fresh = quon_os::damage::Damage::all().to_copy(f.width, f.height);
  } else {
    // The texture holds the current frame: what changed after it, when both come from one capture.
    const port::Frame* held = tile.current.get();
    // If either frame lacks a history, nothing tells what changed and the whole frame counts as
    // changed.
    const quon_os::damage::Damage changed = f.history && held != nullptr && held->history
                                                ? f.history->since(held->history->stream(), held->history->newest())
                                                : quon_os::damage::Damage::all();
    glBindTexture(GL_TEXTURE_2D, tile.texture.get());
    tile.fresh = changed.to_copy(f.width, f.height);
    for (const quon_os::damage::Rect& r : tile.fresh) {
      // With a stride of 416, the rectangle at x 10, y 2 starts at byte 2 * 416 + 10 * 4 = 872;
      // the row length set above steps over the rest of each row.
      const std::uint8_t* first = f.data + std::size_t{r.y} * f.stride + std::size_t{r.x} * 4;
      glTexSubImage2D(GL_TEXTURE_2D, 0, r.x, r.y, r.w, r.h, GL_BGRA_EXT, GL_UNSIGNED_BYTE, first);
      counts_.uploads += 1;
      counts_.bytes += r.area() * 4;
    }
  }
  counts_.frames += 1;
  // The row length is context state and would skew later uploads if left set.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  return true;
}

bool TileLayer::draw(const quad_pipe::QuadPipe& pipe, std::uint32_t display, bool over_clear) const {
  const Tile* t = find(display);
  // A placed tile may still be waiting for its first frame, and a hidden one keeps its texture, so
  // both are checked.
  if (t == nullptr || !t->placed() || !t->texture) return false;
  pipe.draw(t->uniform_buffer.get(), t->texture.get(), over_clear);
  return true;
}

}  // namespace quon_render::render::tiles
