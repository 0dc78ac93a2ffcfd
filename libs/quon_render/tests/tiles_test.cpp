#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "gl_fixture.hpp"
#include "quon_compositor/quad.hpp"
#include "quon_os/damage.hpp"
#include "quon_render/render/tiles.hpp"
#include "quon_render/testing/fake_ports.hpp"

namespace {

using quon_render::QuadPlacement;
using quon_render::SurfacePoint;
using quon_render::gl_fixture::Offscreen;
using quon_render::gl_fixture::Picture;
using quon_render::port::FrameRef;
using quon_render::render::tiles::TileLayer;
using quon_render::testing::PaintedScreen;
using quon_render::testing::pattern_frame;

// The newest frames the tiles see, set by the test.
struct Frames {
  std::map<std::uint32_t, std::pair<std::uint64_t, FrameRef>> newest;
  void set(std::uint32_t display, FrameRef f) {
    auto& n = newest[display];
    n = {n.first + 1, std::move(f)};
  }
  quon_render::render::tiles::FrameSource source() {
    return [this](std::uint32_t d) -> std::optional<std::pair<std::uint64_t, FrameRef>> {
      const auto it = newest.find(d);
      if (it == newest.end()) return std::nullopt;
      return it->second;
    };
  }
};

QuadPlacement quad(std::array<SurfacePoint, 4> corners, float width, float height, float radius = 0,
                   float opacity = 1) {
  QuadPlacement p;
  p.visible = true;
  p.corners = corners;
  p.width_px = width;
  p.height_px = height;
  p.radius_px = radius;
  p.opacity = opacity;
  return p;
}

QuadPlacement rect(float x, float y, float w, float h, float radius = 0, float opacity = 1) {
  return quad({SurfacePoint{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}, w, h, radius, opacity);
}

FrameRef solid(std::uint32_t w, std::uint32_t h, std::uint8_t grey) {
  return pattern_frame(w, h, 0, [&](std::uint32_t, std::uint32_t) {
    return std::array<std::uint8_t, 4>{grey, grey, grey, 255};
  });
}

// One frame drawn through one tile: place, update, draw (blended, or without blending over the clear), read back.
// `cover`, when given, receives quon_render::render::tiles::quad_cover of the tile's uniform.
Picture draw_one(Offscreen& o, Frames& frames, const QuadPlacement& p, const std::string& name, bool over_clear = false,
                 quon_os::damage::Rect* cover = nullptr) {
  TileLayer tiles(frames.source());
  o.gpu().make_current();
  tiles.add(o.gpu(), 1);
  EXPECT_TRUE(tiles.place(o.gpu(), 1, p));
  EXPECT_TRUE(tiles.update(o.gpu(), o.pipe()));
  EXPECT_TRUE(o.begin());
  EXPECT_TRUE(tiles.draw(o.pipe(), 1, over_clear));
  if (cover != nullptr) *cover = quon_render::render::tiles::quad_cover(tiles.find(1)->uniform);
  return o.finish(name);
}

// Signed distance of (x, y) inside the quad's edges (positive inside, for corners in clockwise screen order).
float inside_by(const std::array<SurfacePoint, 4>& c, float x, float y) {
  float d = 1e9f;
  for (std::size_t i = 0; i < 4; ++i) {
    const SurfacePoint a = c[i];
    const SurfacePoint b = c[(i + 1) % 4];
    const float ex = b.x - a.x;
    const float ey = b.y - a.y;
    const float len = std::hypot(ex, ey);
    d = std::fmin(d, ((x - a.x) * ey - (y - a.y) * ex) / len * -1.0f);
  }
  return d;
}

TEST(TilePixels, PerspectiveQuadShowsTheTexelUnapplyGives) {
  auto o = Offscreen::make(512, 512);
  ASSERT_TRUE(o.has_value());
  Frames frames;
  // x in R, y in G: B, G, R, A bytes.
  frames.set(1, pattern_frame(256, 256, 0, [](std::uint32_t x, std::uint32_t y) {
               return std::array<std::uint8_t, 4>{0, static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x), 255};
             }));
  const std::array<SurfacePoint, 4> c{SurfacePoint{70, 40}, {460, 110}, {430, 380}, {50, 480}};
  const Picture pic = draw_one(*o, frames, quad(c, 400, 400), "tile-perspective");

  quon_compositor::quad::Quad q;
  for (std::size_t i = 0; i < 4; ++i) q[i] = {c[i].x, c[i].y};
  const auto h = quon_compositor::quad::square_to_quad(q);
  ASSERT_TRUE(h.has_value());
  int checked = 0;
  int wrong = 0;
  for (std::uint32_t y = 0; y < pic.height; y += 3) {
    for (std::uint32_t x = 0; x < pic.width; x += 3) {
      const float cx = static_cast<float>(x) + 0.5f;
      const float cy = static_cast<float>(y) + 0.5f;
      if (inside_by(c, cx, cy) < 2.0f) continue;
      const auto uv = quon_compositor::quad::unapply(*h, cx, cy);
      ASSERT_TRUE(uv.has_value());
      // Linear filtering of a linear ramp: the texel coordinate, clamped at the edge texels.
      const float r = std::fmin(std::fmax(uv->u * 256.0f - 0.5f, 0.0f), 255.0f);
      const float g = std::fmin(std::fmax(uv->v * 256.0f - 0.5f, 0.0f), 255.0f);
      const auto px = pic.at(x, y);
      ++checked;
      if (std::fabs(px[0] - r) > 1.5f || std::fabs(px[1] - g) > 1.5f || px[2] != 0 || px[3] != 255) {
        if (++wrong < 5)
          ADD_FAILURE() << "at " << x << "," << y << ": " << px[0] << "," << px[1] << " want " << r << "," << g;
      }
    }
  }
  EXPECT_GT(checked, 10000);
  EXPECT_EQ(wrong, 0);
  // p0 shows the frame's top-left, p2 its bottom-right.
  const auto near_p0 = pic.at(72, 44);
  EXPECT_LT(near_p0[0], 8);
  EXPECT_LT(near_p0[1], 8);
  const auto near_p2 = pic.at(426, 376);
  EXPECT_GT(near_p2[0], 245);
  EXPECT_GT(near_p2[1], 245);
  // Outside the quad: the clear colour.
  EXPECT_EQ(pic.at(5, 5), (std::array<int, 4>{0, 0, 0, 255}));
}

TEST(TilePixels, GreyIsDecodedOnceAndPaddedRowsAreSkipped) {
  auto o = Offscreen::make(100, 50);
  ASSERT_TRUE(o.has_value());
  {
    Frames frames;
    frames.set(1, solid(100, 50, 128));
    const Picture pic = draw_one(*o, frames, rect(0, 0, 100, 50), "tile-grey");
    for (const auto& [x, y] : {std::pair{50u, 25u}, {1u, 1u}, {98u, 48u}}) {
      EXPECT_NEAR(pic.at(x, y)[0], 128, 1);  // not ~188: decoded once
      EXPECT_NEAR(pic.at(x, y)[2], 128, 1);
    }
  }
  // Rows of 100 pixels, 432 bytes apart, the padding full of white: drawn one to one, every pixel comes back.
  Frames frames;
  FrameRef padded = quon_render::port::make_frame(100, 50, 432);
  std::uint8_t* px = quon_render::port::frame_pixels(padded);
  std::fill(px, px + 432 * 50, 255);
  for (std::uint32_t y = 0; y < 50; ++y) {
    for (std::uint32_t x = 0; x < 100; ++x) {
      std::uint8_t* p = px + y * 432 + x * 4;
      p[0] = 40;                                // B
      p[1] = static_cast<std::uint8_t>(y * 5);  // G
      p[2] = static_cast<std::uint8_t>(x * 2);  // R
      p[3] = 255;
    }
  }
  frames.set(1, padded);
  const Picture pic = draw_one(*o, frames, rect(0, 0, 100, 50), "tile-padded");
  int wrong = 0;
  for (std::uint32_t y = 0; y < 50; ++y) {
    for (std::uint32_t x = 0; x < 100; ++x) {
      const auto p = pic.at(x, y);
      if (std::abs(p[0] - static_cast<int>(x * 2)) > 1 || std::abs(p[1] - static_cast<int>(y * 5)) > 1 ||
          std::abs(p[2] - 40) > 1) {
        ++wrong;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// sRGB encoding of a linear value, as 8 bits.
int encoded(float linear) {
  const float e = linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
  return static_cast<int>(std::lround(e * 255.0f));
}

TEST(TilePixels, RoundedCornersAndOpacity) {
  auto o = Offscreen::make(200, 200);
  ASSERT_TRUE(o.has_value());
  Frames frames;
  frames.set(1, solid(64, 64, 255));

  {
    // Radius 20 on a 160 x 160 quad from (20, 20); its top edge a quarter pixel below a pixel row.
    const Picture pic = draw_one(
        *o, frames, quad({SurfacePoint{20, 20.25f}, {180, 20.25f}, {180, 180.25f}, {20, 180.25f}}, 160, 160, 20),
        "tile-corner");
    EXPECT_EQ(pic.at(20, 20)[0], 0);  // the corner pixel stays black
    EXPECT_EQ(pic.at(21, 21)[0], 0);
    EXPECT_EQ(pic.at(40, 40)[0], 255);  // at (r, r): opaque
    EXPECT_EQ(pic.at(100, 100)[0], 255);
    // The straight top edge: the pixel centre 0.25 px inside is 0.75 covered, the row above empty.
    EXPECT_EQ(pic.at(100, 19)[0], 0);
    EXPECT_NEAR(pic.at(100, 20)[0], encoded(0.75f), 3);
    EXPECT_EQ(pic.at(100, 21)[0], 255);
    // Along the diagonal through the rounded corner, at most two pixels are partly covered.
    int partial = 0;
    for (std::uint32_t i = 20; i < 40; ++i) {
      const int v = pic.at(i, i)[0];
      if (v > 0 && v < 255) ++partial;
    }
    EXPECT_GE(partial, 1);
    EXPECT_LE(partial, 2);
  }
  {
    // A radius beyond half the short side is limited to it: a 160 x 80 stadium.
    const Picture pic = draw_one(*o, frames, rect(20, 60, 160, 80, 500), "tile-stadium");
    EXPECT_EQ(pic.at(60, 100)[0], 255);  // the left cap's centre
    EXPECT_EQ(pic.at(21, 100)[0], 255);  // the left end of the middle row
    EXPECT_EQ(pic.at(100, 61)[0], 255);  // the middle of the top edge
    EXPECT_EQ(pic.at(24, 64)[0], 0);     // outside the cap, inside the rectangle
  }
  {
    const Picture pic = draw_one(*o, frames, rect(20, 20, 160, 160, 0, 0.5f), "tile-half-opacity");
    EXPECT_NEAR(pic.at(100, 100)[0], encoded(0.5f), 1);  // 188: half the light, blended in linear space
    EXPECT_EQ(pic.at(100, 100)[3], 255);
    EXPECT_NEAR(pic.at(20, 20)[0], encoded(0.5f), 1);  // radius 0: the corner pixel is drawn
  }
}

// A tile drawn without blending over the clear's opaque black gives the picture blending gives, byte for byte:
// perspective, rounded corners, opacity, and captured frames whose fourth byte is 0 (as X leaves it).
TEST(TilePixels, OverTheClearGivesTheBlendedPictureToTheBit) {
  auto o = Offscreen::make(200, 160);
  ASSERT_TRUE(o.has_value());
  const std::array<SurfacePoint, 4> corners{
      SurfacePoint{14.3f, 20.6f}, {181.2f, 9.8f}, {170.7f, 150.1f}, {25.4f, 133.9f}};
  struct Case {
    float radius, opacity;
    std::uint8_t alpha;
  };
  for (const Case c : {Case{12, 1, 255}, Case{12, 0.6f, 255}, Case{30, 1, 0}, Case{0, 0.35f, 0}}) {
    Frames frames;
    frames.set(1, pattern_frame(97, 61, 0, [&](std::uint32_t x, std::uint32_t y) {
                 return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x * 37 + y),
                                                    static_cast<std::uint8_t>(y * 11),
                                                    static_cast<std::uint8_t>((x ^ y) * 5), c.alpha};
               }));
    const QuadPlacement p = quad(corners, 160, 120, c.radius, c.opacity);
    const Picture blended = draw_one(*o, frames, p, "");
    const Picture over = draw_one(*o, frames, p, "", true);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < blended.rgba.size(); ++i) differing += blended.rgba[i] != over.rgba[i] ? 1 : 0;
    EXPECT_EQ(differing, 0u) << "radius " << c.radius << " opacity " << c.opacity << " alpha " << int{c.alpha};
    EXPECT_EQ(over.at(100, 80)[3], 255);
  }
}

// quad_cover holds every pixel a tile draws and little more, also when the quad leaves the view or part of it
// lies behind the eye (a placement whose corners make a concave quadrilateral: the homography's w changes sign
// inside the square, and what is in front reaches the edge of the view).
TEST(TileCover, HoldsEveryPixelTheQuadDraws) {
  auto o = Offscreen::make(240, 180);
  ASSERT_TRUE(o.has_value());
  Frames frames;
  frames.set(1, solid(32, 32, 255));
  struct Case {
    const char* name;
    std::array<SurfacePoint, 4> corners;
    bool drawn;
  };
  const Case cases[] = {
      {"in view", {SurfacePoint{30.5f, 20.2f}, {200.7f, 35.1f}, {190.3f, 150.8f}, {40.1f, 160.4f}}, true},
      {"past the right and bottom", {SurfacePoint{150, 100}, {400, 110}, {390, 300}, {140, 260}}, true},
      {"partly behind the eye", {SurfacePoint{60, 40}, {180, 50}, {110, 90}, {70, 150}}, true},
      {"beyond the left", {SurfacePoint{-300, 20}, {-100, 20}, {-100, 120}, {-300, 120}}, false},
  };
  for (const Case& c : cases) {
    quon_os::damage::Rect cover;
    const Picture pic = draw_one(*o, frames, quad(c.corners, 100, 80), "", false, &cover);
    std::uint32_t x0 = pic.width, y0 = pic.height, x1 = 0, y1 = 0;
    std::size_t outside = 0;
    for (std::uint32_t y = 0; y < pic.height; ++y) {
      for (std::uint32_t x = 0; x < pic.width; ++x) {
        if (pic.at(x, y)[0] == 0) continue;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
        const bool in = x >= cover.x && x < cover.right() && y >= cover.y && y < cover.bottom();
        outside += in ? 0 : 1;
      }
    }
    EXPECT_EQ(outside, 0u) << c.name;
    if (!c.drawn) {
      EXPECT_EQ(x1, 0u) << c.name;
      EXPECT_TRUE(cover.empty()) << c.name;
      continue;
    }
    ASSERT_GT(x1, 0u) << c.name;
    // No more than the two pixels of margin and one of rounding beyond what was drawn.
    EXPECT_LE(x0 - std::min<std::uint32_t>(x0, cover.x), 3u) << c.name;
    EXPECT_LE(y0 - std::min<std::uint32_t>(y0, cover.y), 3u) << c.name;
    EXPECT_LE(cover.right() - std::min(cover.right(), x1), 3u) << c.name;
    EXPECT_LE(cover.bottom() - std::min(cover.bottom(), y1), 3u) << c.name;
  }
}

// Orientation of both kinds of source, each with an asymmetric picture: red on top, green below, a blue left
// column. A captured frame (top row first) drawn as a tile lands upright; GL renders it into an sRGB texture
// (top row at t = 1), which drawn as a rendered texture lands upright again, and without the flip upside down.
TEST(TilePixels, CapturedAndRenderedSourcesLandUpright) {
  auto o = Offscreen::make(64, 64);
  ASSERT_TRUE(o.has_value());
  Frames frames;
  frames.set(
      1, pattern_frame(64, 64, 0, [](std::uint32_t x, std::uint32_t y) {
        if (x < 8) return std::array<std::uint8_t, 4>{255, 0, 0, 255};
        return y < 32 ? std::array<std::uint8_t, 4>{0, 0, 255, 255} : std::array<std::uint8_t, 4>{0, 255, 0, 255};
      }));
  auto upright = [](const Picture& p, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(p.at(40, 4), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(p.at(40, 60), (std::array<int, 4>{0, 255, 0, 255}));
    EXPECT_EQ(p.at(2, 30), (std::array<int, 4>{0, 0, 255, 255}));
    EXPECT_EQ(p.at(60, 30), (std::array<int, 4>{255, 0, 0, 255}));
  };
  upright(draw_one(*o, frames, rect(0, 0, 64, 64), "orientation-captured"), "captured");

  // The picture just drawn is now a GL-rendered texture: copy it into a texture of its own.
  quon_render::render::gpu::OffscreenSurface rendered;
  ASSERT_TRUE(rendered.configure(o->gpu().device(), o->gpu().config()).has_value());
  glBindFramebuffer(GL_READ_FRAMEBUFFER, o->surface().framebuffer());
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, rendered.framebuffer());
  glBlitFramebuffer(0, 0, 64, 64, 0, 0, 64, 64, GL_COLOR_BUFFER_BIT, GL_NEAREST);

  for (const bool flip : {true, false}) {
    auto u = quon_render::render::tiles::quad_uniform(rect(0, 0, 64, 64), 64, 64,
                                                      quon_render::render::tiles::TextureKind::Rendered);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->screen, (std::array<float, 4>{64, 64, 0, 1}));
    u->screen[3] = flip ? 1.0f : 0.0f;
    quon_render::render::gl::Buffer ubo;
    GLuint b = 0;
    glGenBuffers(1, &b);
    ubo.reset(b);
    glBindBuffer(GL_UNIFORM_BUFFER, b);
    glBufferData(GL_UNIFORM_BUFFER, sizeof *u, &*u, GL_STATIC_DRAW);
    ASSERT_TRUE(o->begin());
    o->pipe().draw(b, rendered.texture());
    const Picture p = o->finish(flip ? "orientation-rendered" : "orientation-rendered-unflipped");
    if (flip) {
      upright(p, "rendered");
    } else {
      EXPECT_EQ(p.at(40, 4), (std::array<int, 4>{0, 255, 0, 255}));  // upside down
    }
  }
}

TEST(TileLayer, PlaceWritesOnlyWhatChanged) {
  auto o = Offscreen::make(64, 64);
  ASSERT_TRUE(o.has_value());
  Frames frames;
  TileLayer tiles(frames.source());
  o->gpu().make_current();
  tiles.add(o->gpu(), 4);
  tiles.add(o->gpu(), 4);  // once only
  ASSERT_EQ(tiles.tiles().size(), 1u);
  EXPECT_FALSE(tiles.place(o->gpu(), 9, rect(0, 0, 10, 10)));  // no such tile

  const QuadPlacement base = rect(10, 10, 40, 30, 4, 1);
  auto moved = [&](float dx) {
    QuadPlacement p = base;
    for (auto& c : p.corners) {
      c.x += dx;
      c.y += dx;
    }
    return p;
  };
  auto with_opacity = [&](float a) {
    QuadPlacement p = base;
    p.opacity = a;
    return p;
  };
  QuadPlacement hidden = base;
  hidden.visible = false;
  QuadPlacement collinear = quad({SurfacePoint{0, 0}, {10, 10}, {20, 20}, {30, 30}}, 40, 30, 4);
  QuadPlacement one_corner = base;
  one_corner.corners[2].x += 0.6f;

  struct Step {
    const char* what;
    QuadPlacement p;
    bool changed;
  };
  const std::vector<Step> steps{
      {"first placement", base, true},
      {"every corner 0.4 px", moved(0.4f), false},
      {"one coordinate 0.6 px", one_corner, true},
      {"back", base, true},
      {"opacity 0.999", with_opacity(0.999f), true},
      {"back", base, true},
      {"hidden", hidden, true},
      {"hidden again", hidden, false},
      {"shown", base, true},
      {"collinear corners", collinear, false},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(tiles.place(o->gpu(), 4, s.p), s.changed) << s.what;
  }
  // The degenerate quad left the placement and uniform as they were.
  const auto* t = tiles.find(4);
  EXPECT_EQ(t->placement, base);
  EXPECT_EQ(t->uniform.geom, (std::array<float, 4>{4, 40, 30, 1}));
  EXPECT_EQ(t->uniform.screen, (std::array<float, 4>{64, 64, 1, 0}));
  std::array<float, 20> in_buffer{};
  glBindBuffer(GL_UNIFORM_BUFFER, t->uniform_buffer.get());
  void* mapped = glMapBufferRange(GL_UNIFORM_BUFFER, 0, 80, GL_MAP_READ_BIT);
  ASSERT_NE(mapped, nullptr);
  std::memcpy(in_buffer.data(), mapped, 80);
  glUnmapBuffer(GL_UNIFORM_BUFFER);
  EXPECT_EQ(std::memcmp(in_buffer.data(), &t->uniform, 80), 0);
}

TEST(TileLayer, UpdateTakesNewFramesOnlyAndSkipsUnusableOnes) {
  auto o = Offscreen::make(64, 64);
  ASSERT_TRUE(o.has_value());
  Frames frames;
  TileLayer tiles(frames.source());
  o->gpu().make_current();
  tiles.add(o->gpu(), 4);
  EXPECT_FALSE(tiles.update(o->gpu(), o->pipe()));  // no frame

  frames.set(4, solid(32, 16, 200));
  EXPECT_FALSE(tiles.update(o->gpu(), o->pipe()));  // not placed yet
  ASSERT_TRUE(tiles.place(o->gpu(), 4, rect(0, 0, 64, 64)));
  EXPECT_TRUE(tiles.update(o->gpu(), o->pipe()));
  EXPECT_FALSE(tiles.update(o->gpu(), o->pipe()));  // no new frame
  const auto* t = tiles.find(4);
  EXPECT_EQ(t->frame_number, 1u);
  const GLuint texture = t->texture.get();

  // The same size: the texture stays, the frames move along (current and previous kept).
  const FrameRef first = t->current;
  frames.set(4, solid(32, 16, 10));
  EXPECT_TRUE(tiles.update(o->gpu(), o->pipe()));
  EXPECT_EQ(t->texture.get(), texture);
  EXPECT_EQ(t->previous, first);
  EXPECT_EQ(t->frame_number, 2u);

  // Zero size, beyond the largest texture, rows shorter than the width: let go, the tile keeps its texture.
  const std::uint32_t too_wide = static_cast<std::uint32_t>(o->gpu().device()->max_texture_size()) + 1;
  const auto unusable = [&](int i) -> FrameRef {
    if (i == 0) return solid(0, 16, 1);
    if (i == 1) return solid(too_wide, 1, 1);
    FrameRef pixels = solid(32, 16, 10);
    auto short_rows = std::make_shared<std::pair<quon_render::port::Frame, FrameRef>>(*pixels, pixels);
    short_rows->first.stride = 64;
    return FrameRef(short_rows, &short_rows->first);
  };
  for (int i = 0; i < 3; ++i) {
    FrameRef bad = unusable(i);
    const std::weak_ptr<const quon_render::port::Frame> w = bad;
    frames.set(4, std::move(bad));
    EXPECT_FALSE(tiles.update(o->gpu(), o->pipe()));
    EXPECT_EQ(t->texture.get(), texture);
    EXPECT_EQ(t->frame_number, 2u);
    frames.newest.erase(4);
    EXPECT_TRUE(w.expired());  // the tile kept no reference to it
  }
  // A new size makes a new texture.
  frames.newest[4] = {10, solid(16, 16, 10)};
  EXPECT_TRUE(tiles.update(o->gpu(), o->pipe()));
  EXPECT_EQ(t->texture_width, 16u);
  EXPECT_EQ(t->frame_number, 10u);

  tiles.remove(4);
  EXPECT_TRUE(tiles.tiles().empty());
}

// A texture that holds an earlier frame of the same capture takes only what changed since, and ends up holding the
// new frame exactly, whether it missed frames or not; frames without a history, or of another capture, are taken
// whole; an unchanged frame moves nothing.
TEST(TileLayer, UploadsOnlyWhatChangedSinceTheFrameItHolds) {
  auto o = Offscreen::make(64, 64);
  ASSERT_TRUE(o.has_value());
  o->gpu().make_current();
  Frames frames;
  TileLayer tiles(frames.source());
  tiles.add(o->gpu(), 1);
  ASSERT_TRUE(tiles.place(o->gpu(), 1, rect(0, 0, 64, 64)));
  const std::uint32_t w = 120, h = 80, stride = 128 * 4;  // padded rows
  PaintedScreen screen(w, h, stride);
  auto held = [&] { return quon_render::gl_fixture::texture_bgra(tiles.find(1)->texture.get(), w, h); };
  auto counts = [&] { return tiles.counts(); };

  frames.set(1, screen.frame());
  ASSERT_TRUE(tiles.update(o->gpu(), o->pipe()));
  EXPECT_EQ(counts().bytes, std::uint64_t{w} * h * 4);
  EXPECT_EQ(held(), screen.packed());

  struct Step {
    std::vector<quon_os::damage::Rect> painted;  // one frame each; only the last is delivered
    std::uint64_t bytes;                         // uploaded for the delivered frame
    std::uint64_t uploads;
  };
  const Step steps[] = {
      {{{10, 20, 16, 8}}, 16 * 8 * 4, 1},                // one small change
      {{{0, 0, 1, 1}, {119, 79, 1, 1}}, 2 * 4, 2},       // a frame missed: both corners, kept apart
      {{{30, 30, 4, 4}, {34, 30, 4, 4}}, 8 * 4 * 4, 1},  // neighbours merged into one
      {{{0, 0, 100, 60}}, std::uint64_t{w} * h * 4, 1},  // most of the frame: all of it at once
      {{}, 0, 0},                                        // a new frame number, nothing changed
  };
  for (const Step& step : steps) {
    for (const auto& r : step.painted) {
      screen.paint(r, static_cast<std::uint8_t>(r.x + r.y + 1));
      if (&r != &step.painted.back()) screen.frame();  // a frame the tile never sees
    }
    const quon_render::render::tiles::UploadCounts before = counts();
    frames.set(1, screen.frame());
    ASSERT_TRUE(tiles.update(o->gpu(), o->pipe()));
    EXPECT_EQ(counts().bytes - before.bytes, step.bytes);
    EXPECT_EQ(counts().uploads - before.uploads, step.uploads);
    EXPECT_EQ(held(), screen.packed());
  }
  // The same frame number again: no upload at all.
  const quon_render::render::tiles::UploadCounts still = counts();
  EXPECT_FALSE(tiles.update(o->gpu(), o->pipe()));
  EXPECT_EQ(counts(), still);

  // Another capture's frame of the same size, and a frame without history: whole.
  PaintedScreen other(w, h, stride);
  other.paint({5, 5, 2, 2}, 7);
  for (FrameRef f : {other.frame(), solid(w, h, 33)}) {
    const std::uint64_t before = counts().bytes;
    frames.set(1, f);
    ASSERT_TRUE(tiles.update(o->gpu(), o->pipe()));
    EXPECT_EQ(counts().bytes - before, std::uint64_t{w} * h * 4);
  }
  std::vector<std::uint8_t> grey(std::size_t{w} * h * 4, 33);
  for (std::size_t i = 3; i < grey.size(); i += 4) grey[i] = 255;
  EXPECT_EQ(held(), grey);
}

}  // namespace
