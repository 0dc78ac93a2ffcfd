#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "gl_fixture.hpp"
#include "quon_render/os.hpp"
#include "quon_render/render/scene.hpp"
#include "quon_render/scene_render.hpp"

namespace {

using quon_render::gl_fixture::Offscreen;
using quon_render::gl_fixture::Picture;
using quon_render::render::scene::Rasterizer;
using quon_render::render::scene::SceneLayer;
using quon_render::render::scene::SlotCounts;
namespace sr = quon_render::scene_render;

// sRGB encoding of a linear value, as 8 bits.
int layer_encoded(float linear) {
  const float e = linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
  return static_cast<int>(std::lround(std::fmin(std::fmax(e, 0.0f), 1.0f) * 255.0f));
}

// What a straight-alpha colour at `alpha` gives over the opaque black clear.
std::array<int, 3> over_black(const sr::Rgba& c, float alpha) {
  return {layer_encoded(std::pow(c.r, 2.2f) * alpha), layer_encoded(std::pow(c.g, 2.2f) * alpha),
          layer_encoded(std::pow(c.b, 2.2f) * alpha)};
}

void expect_rgb(const Picture& p, std::uint32_t x, std::uint32_t y, std::array<int, 3> want, int tolerance = 2) {
  const auto px = p.at(x, y);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(px[i], want[i], tolerance) << "at " << x << "," << y << " channel " << i;
  }
}

// Counts the bitmaps asked for; answers through the system's rasterisers unless `fail` is set.
class CountingRasterizer final : public Rasterizer {
 public:
  std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> calls;
  bool fail = false;
  std::optional<std::vector<std::uint8_t>> text(std::string_view text, std::uint32_t w, std::uint32_t h,
                                                std::uint8_t align, double size) override {
    calls.emplace_back(std::string(text), w, h);
    if (fail) return std::nullopt;
    return quon_render::os::rasterize_text(text, w, h, align, size);
  }
  std::optional<std::vector<std::uint8_t>> icon(std::string_view name, std::uint32_t w, std::uint32_t h,
                                                double size) override {
    calls.emplace_back("icon:" + std::string(name), w, h);
    if (fail) return std::nullopt;
    return quon_render::os::rasterize_icon(name, w, h, size);
  }
};

struct LayerRig {
  std::optional<Offscreen> o;
  std::shared_ptr<CountingRasterizer> raster = std::make_shared<CountingRasterizer>();
  std::optional<SceneLayer> layer;

  LayerRig(std::uint32_t w, std::uint32_t h) {
    o = Offscreen::make(w, h);
    if (!o) return;
    auto l = SceneLayer::make(o->gpu(), raster);
    if (!l) {
      ADD_FAILURE() << l.error().message;
      return;
    }
    layer.emplace(std::move(*l));
  }
  bool ok() const { return o.has_value() && layer.has_value(); }

  SlotCounts prepare(const std::vector<sr::Draw>& draws) {
    o->gpu().make_current();
    const auto& c = o->gpu().config();
    return layer->prepare(o->gpu(), draws, static_cast<float>(c.width), static_cast<float>(c.height));
  }
  Picture frame(const std::vector<sr::Draw>& draws, const std::string& name) {
    const SlotCounts n = prepare(draws);
    EXPECT_TRUE(o->begin());
    layer->draw(n);
    return o->finish(name);
  }
};

sr::PanelDraw panel(sr::Rect r, sr::Rgba fill, float radius = 0, float border = 0, sr::Rgba stroke = {},
                    float glow = 0) {
  return sr::PanelDraw{radius, border, glow, r, fill, stroke, stroke};
}

sr::TextDraw text(std::string s, sr::Rect r, std::uint8_t align = 0, float halo = 0, sr::Rgba c = {1, 1, 1, 1},
                  float size = 20) {
  return sr::TextDraw{align, size, halo, r, c, std::move(s)};
}

sr::IconDraw icon(std::string name, sr::Rect r, float size) {
  return sr::IconDraw{size, 0, r, {1, 1, 1, 1}, std::move(name)};
}

// Columns and rows with any light in the picture.
struct Extent {
  int left = 1 << 30, right = -1, top = 1 << 30, bottom = -1;
  long lit = 0;
};
Extent lit_extent(const Picture& p, int threshold = 20) {
  Extent e;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const auto px = p.at(x, y);
      if (std::max({px[0], px[1], px[2]}) <= threshold) continue;
      ++e.lit;
      e.left = std::min(e.left, int(x));
      e.right = std::max(e.right, int(x));
      e.top = std::min(e.top, int(y));
      e.bottom = std::max(e.bottom, int(y));
    }
  }
  return e;
}

TEST(ScenePixels, PanelFillBorderAndGlowRing) {
  LayerRig r(200, 120);
  ASSERT_TRUE(r.ok());
  const sr::Rgba fill{1.0f, 0.5f, 0.25f, 0.8f};
  const sr::Rgba stroke{0.2f, 0.9f, 0.4f, 1.0f};
  const Picture p = r.frame({panel({40, 30, 120, 60}, fill, 10, 4, stroke, 12)}, "scene-panel");
  expect_rgb(p, 100, 60, over_black(fill, 0.8f));  // the fill
  expect_rgb(p, 42, 60, over_black(stroke, 1));    // 2.5 px inside the left edge: the border band
  expect_rgb(p, 100, 32, over_black(stroke, 1));
  // The glow ring beside the left edge: pixel 33's centre is 6.5 px out, t = 1 - 6.5/12.
  for (const float d : {1.5f, 6.5f, 10.5f}) {
    const float t = 1 - d / 12;
    const auto x = static_cast<std::uint32_t>(40 - d);
    const float a = t * t * 0.18f;
    expect_rgb(p, x, 60,
               {layer_encoded(std::pow(stroke.r, 2.2f) * a), layer_encoded(std::pow(stroke.g, 2.2f) * a),
                layer_encoded(std::pow(stroke.b, 2.2f) * a)});
  }
  expect_rgb(p, 26, 60, {0, 0, 0}, 0);  // 13.5 px out: past the glow
  // The rounded corner: the corner pixel's centre lies 3.43 px outside the rounding, in the glow.
  const float dc = std::hypot(9.5f, 9.5f) - 10;
  const float tc = 1 - dc / 12;
  const float ac = tc * tc * 0.18f;
  expect_rgb(p, 40, 30,
             {layer_encoded(std::pow(stroke.r, 2.2f) * ac), layer_encoded(std::pow(stroke.g, 2.2f) * ac),
              layer_encoded(std::pow(stroke.b, 2.2f) * ac)});
}

// Square corners and borders wider than the corner radius: the inside of the panel is the fill at its alpha.
TEST(ScenePixels, PanelInsideIsTheFillWhateverItsCorners) {
  LayerRig r(120, 60);
  ASSERT_TRUE(r.ok());
  const sr::Rgba fill{0.9f, 0.6f, 0.1f, 1};
  const sr::Rgba stroke{0.1f, 0.4f, 0.9f, 1};
  const Picture p =
      r.frame({panel({10, 10, 40, 40}, fill), panel({60, 10, 50, 40}, fill, 2, 8, stroke)}, "scene-panel-square");
  expect_rgb(p, 30, 30, over_black(fill, 1));
  expect_rgb(p, 11, 11, over_black(fill, 1));  // a square corner is filled
  expect_rgb(p, 85, 30, over_black(fill, 1));  // 15 px inside: past the 8 px border
  expect_rgb(p, 85, 14, over_black(stroke, 1));
  expect_rgb(p, 64, 30, over_black(stroke, 1));
}

TEST(ScenePixels, ArcCutAtItsEndAngleWithItsGlow) {
  LayerRig r(200, 200);
  ASSERT_TRUE(r.ok());
  const sr::Rgba c{0.3f, 0.8f, 1.0f, 1.0f};
  // Centre (100, 100), ring radius 40, stroke 6, from +x a quarter turn clockwise (towards +y, down), glow 10.
  const sr::ArcDraw arc{40, 6, 0, std::numbers::pi_v<float> / 2, 10, {50, 50, 100, 100}, c};
  const Picture p = r.frame({arc}, "scene-arc");
  const auto at_angle = [&](float angle, float radius) {
    return std::pair{static_cast<std::uint32_t>(100 + radius * std::cos(angle)),
                     static_cast<std::uint32_t>(100 + radius * std::sin(angle))};
  };
  const float pi = std::numbers::pi_v<float>;
  for (const float a : {0.2f, pi / 4, 1.35f}) {
    const auto [x, y] = at_angle(a, 40);
    expect_rgb(p, x, y, over_black(c, 1), 3);
  }
  // Past the end angle, before the start, and the opposite side: cut, glow included.
  for (const float a : {pi / 2 + 0.12f, -0.12f, pi, 3 * pi / 2}) {
    for (const float rad : {40.0f, 48.0f}) {
      const auto [x, y] = at_angle(a, rad);
      expect_rgb(p, x, y, {0, 0, 0}, 0);
    }
  }
  // Pick a pixel whose centre is well out of the band: radius 48.
  const std::uint32_t ox = 100 + 34, oy = 100 + 34;  // centre at 48.8 px, angle pi/4
  const float ring_o = std::hypot(ox + 0.5f - 100, oy + 0.5f - 100) - 40 - 3;
  const float t = 1 - ring_o / 10;
  const float a = t * t * 0.30f;
  expect_rgb(p, ox, oy,
             {layer_encoded(std::pow(c.r, 2.2f) * a), layer_encoded(std::pow(c.g, 2.2f) * a),
              layer_encoded(std::pow(c.b, 2.2f) * a)});
  EXPECT_GT(p.at(ox, oy)[2], 0);
}

TEST(ScenePixels, TextAlignmentStaysInsideItsRectangle) {
  LayerRig r(320, 80);
  ASSERT_TRUE(r.ok());
  const sr::Rect box{20, 20, 280, 40};
  Extent e[3];
  for (std::uint8_t align = 0; align < 3; ++align) {
    const Picture p = r.frame({text("Hamburgo", box, align)}, "scene-text-" + std::to_string(align));
    e[align] = lit_extent(p);
    ASSERT_GT(e[align].lit, 100) << int(align);
    EXPECT_GE(e[align].left, 20);
    EXPECT_LE(e[align].right, 299);
    EXPECT_GE(e[align].top, 20);
    EXPECT_LE(e[align].bottom, 59);
  }
  EXPECT_LT(e[0].left, 20 + 6);            // left: starts at the left edge
  EXPECT_GT(e[2].right, 299 - 6);          // right: ends at the right edge
  const int margin_left = e[1].left - 20;  // centred: the margins match
  const int margin_right = 299 - e[1].right;
  EXPECT_NEAR(margin_left, margin_right, 3);
  EXPECT_GT(margin_left, 40);
  // Centred vertically too.
  EXPECT_NEAR(e[1].top - 20, 59 - e[1].bottom, 4);
}

TEST(ScenePixels, HaloIsLightAndOnlyOutsideTheGlyph) {
  LayerRig r(200, 60);
  ASSERT_TRUE(r.ok());
  const sr::Rgba red{1, 0, 0, 1};
  const sr::Rect box{10, 10, 180, 40};
  const Picture plain = r.frame({text("Halo", box, 1, 0, red, 28)}, "scene-text-plain");
  const Picture halo = r.frame({text("Halo", box, 1, 1, red, 28)}, "scene-text-halo");
  int halo_pixels = 0;
  int full = 0;
  int brightest = 0;
  for (std::uint32_t y = 0; y < 60; ++y) {
    for (std::uint32_t x = 0; x < 200; ++x) {
      const auto a = plain.at(x, y);
      const auto b = halo.at(x, y);
      EXPECT_EQ(a[1], 0);                                                      // red text alone has no green
      for (int i = 0; i < 3; ++i) ASSERT_GE(b[i] + 1, a[i]) << x << "," << y;  // never darker
      if (b[1] > 0) ++halo_pixels;
      brightest = std::max(brightest, b[1]);
      if (a[0] == 255) {  // fully covered (sRGB encoding magnifies the last 1/255 of light)
        ++full;
        EXPECT_LE(b[1], 6) << "halo inside the glyph at " << x << "," << y;
      }
    }
  }
  EXPECT_GT(halo_pixels, 50);
  EXPECT_GT(brightest, 60);  // 0.85 × 0.35 of full light beside the glyph
  EXPECT_GT(full, 20);
}

TEST(ScenePixels, LatinAndJapaneseTextGiveCoverage) {
  LayerRig r(240, 60);
  ASSERT_TRUE(r.ok());
  const char* texts[] = {"Pantalla", "日本語の画面"};
  for (int i = 0; i < 2; ++i) {
    const char* s = texts[i];
    const Picture p =
        r.frame({text(s, {0, 0, 240, 60}, 1, 0, {1, 1, 1, 1}, 24)}, "scene-text-script-" + std::to_string(i));
    EXPECT_GT(lit_extent(p).lit, 150) << s;
  }
}

TEST(ScenePixels, AGlyphIsTheRightWayUp) {
  LayerRig r(100, 100);
  ASSERT_TRUE(r.ok());
  // An "L": its foot, the widest row, is at the bottom.
  const Picture p = r.frame({text("L", {0, 0, 100, 100}, 1, 0, {1, 1, 1, 1}, 80)}, "scene-text-L");
  const Extent e = lit_extent(p, 128);
  ASSERT_GT(e.lit, 200);
  int widest_row = -1;
  int widest = 0;
  for (int y = e.top; y <= e.bottom; ++y) {
    int n = 0;
    for (int x = e.left; x <= e.right; ++x) n += p.at(x, y)[0] > 128;
    if (n > widest) widest = n, widest_row = y;
  }
  EXPECT_GT(widest_row, e.bottom - (e.bottom - e.top) / 4);
  // And the stem is on the left: the top rows are lit only in the left half.
  for (int x = (e.left + e.right) / 2 + 2; x <= e.right; ++x) EXPECT_LT(p.at(x, e.top + 2)[0], 128);
}

TEST(ScenePixels, IconsByAliasAndUnknownNamesDrawNothing) {
  LayerRig r(64, 64);
  ASSERT_TRUE(r.ok());
  const Picture by_alias = r.frame({icon("close", {0, 0, 64, 64}, 48)}, "scene-icon-close");
  const Picture by_name = r.frame({icon("xmark", {0, 0, 64, 64}, 48)}, "scene-icon-xmark");
  EXPECT_EQ(by_alias.rgba, by_name.rgba);
  EXPECT_GT(lit_extent(by_alias).lit, 100);
  const Picture unknown = r.frame({icon("no.such.icon", {0, 0, 64, 64}, 48)}, "scene-icon-unknown");
  EXPECT_EQ(lit_extent(unknown, 0).lit, 0);
}

TEST(SceneLayer, OverflowDrawsWhatFitsAndIsReportedOnce) {
  LayerRig r(64, 64);
  ASSERT_TRUE(r.ok());
  std::vector<sr::Draw> draws(320, sr::Draw(panel({0, 0, 10, 10}, {1, 1, 1, 1})));
  draws.emplace_back(panel({40, 40, 10, 10}, {1, 1, 1, 1}));  // the 321st
  testing::internal::CaptureStderr();
  SlotCounts n = r.prepare(draws);
  const std::string first = testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, (SlotCounts{320, 0, 0}));
  EXPECT_EQ(first,
            "[quon][escena] no cabe: 321/320 paneles, 0/256 glifos, 0/64 arcos. Lo que sobra NO se dibuja — si ves una "
            "pieza sin fondo, es esto.\n");
  ASSERT_TRUE(r.o->begin());
  r.layer->draw(n);
  const Picture p = r.o->finish("scene-overflow");
  EXPECT_GT(p.at(5, 5)[0], 200);
  EXPECT_EQ(p.at(45, 45)[0], 0);

  // Later overflows, of any pool, write nothing.
  std::vector<sr::Draw> arcs(65, sr::Draw(sr::ArcDraw{}));
  testing::internal::CaptureStderr();
  n = r.prepare(arcs);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(n, (SlotCounts{0, 0, 64}));
}

TEST(SceneLayer, GlyphCacheByKeySizeAndSlot) {
  LayerRig r(400, 200);
  ASSERT_TRUE(r.ok());
  auto& calls = r.raster->calls;
  r.prepare({text("Uno", {0, 0, 100, 20})});
  ASSERT_EQ(calls.size(), 1u);
  r.prepare({text("Uno", {50, 70, 100, 20})});  // moved, same pixel size
  EXPECT_EQ(calls.size(), 1u);
  r.prepare({text("Uno", {50, 70, 100.9f, 20.5f})});  // the same whole pixels
  EXPECT_EQ(calls.size(), 1u);
  r.prepare({text("Uno", {50, 70, 101, 20})});  // one pixel wider
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls.back(), std::make_tuple(std::string("Uno"), 101u, 20u));
  r.prepare({text("Uno", {50, 70, 101, 20}, 2)});  // aligned otherwise
  EXPECT_EQ(calls.size(), 3u);
  r.prepare({text("Uno", {50, 70, 101, 20}, 2, 0, {1, 1, 1, 1}, 14)});  // a smaller font
  EXPECT_EQ(calls.size(), 4u);
  r.prepare({text("Vacío", {5, 5, 0, 0})});  // 0 x 0 is made at 1 x 1
  EXPECT_EQ(calls.back(), std::make_tuple(std::string("Vacío"), 1u, 1u));

  // Slots by position: with "C" gone, "D" and "E" move up a slot each and are made again.
  const auto five = [&](std::vector<std::string> names) {
    std::vector<sr::Draw> d;
    for (const auto& s : names) d.emplace_back(text(s, {0, 0, 40, 20}));
    d.emplace_back(icon("close", {0, 0, 20, 20}, 16));
    return d;
  };
  r.prepare(five({"A", "B", "C", "D", "E"}));
  calls.clear();
  r.prepare(five({"A", "B", "C", "D", "E"}));
  EXPECT_TRUE(calls.empty());
  r.prepare(five({"A", "B", "D", "E"}));
  const std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> want{
      {"D", 40, 20}, {"E", 40, 20}, {"icon:close", 20, 20}};
  EXPECT_EQ(calls, want);
}

TEST(SceneLayer, AGlyphWithoutBitmapDrawsNothing) {
  LayerRig r(100, 40);
  ASSERT_TRUE(r.ok());
  const Picture before = r.frame({text("Uno", {0, 0, 100, 40})}, "scene-glyph-before");
  EXPECT_GT(lit_extent(before).lit, 50);
  r.raster->fail = true;
  const Picture after = r.frame({text("Dos", {0, 0, 100, 40})}, "scene-glyph-failed");
  EXPECT_EQ(lit_extent(after, 0).lit, 0);  // not "Uno" again
  EXPECT_TRUE(r.layer->glyphs()[0].key.empty());
}

TEST(SceneLayer, HaloParameters) {
  using quon_render::render::scene::halo_params;
  EXPECT_EQ(halo_params(0), (std::array<float, 2>{0, 0}));
  EXPECT_EQ(halo_params(1), (std::array<float, 2>{0.85f, 8}));
}

}  // namespace
