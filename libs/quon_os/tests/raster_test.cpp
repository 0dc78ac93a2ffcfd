// Text and icon rasterising with Pango and Cairo. The bitmaps are also written as PNG under the build tree
// (raster_out/ beside the test program) for a person to look at.
#include "quon_os/raster.hpp"

#include <gtest/gtest.h>
#include <pango/pangocairo.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/unique.hpp"
#include "quon_os/glib.hpp"
#include "quon_os/png.hpp"

namespace {

using quon_os::raster::PathOp;

struct Bitmap {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgba;
  Bitmap(uint32_t w_, uint32_t h_) : w(w_), h(h_), rgba(size_t(w_) * h_ * 4, 0xAB) {}
  uint8_t alpha(uint32_t x, uint32_t y) const { return rgba[(size_t(y) * w + x) * 4 + 3]; }
  // The box of pixels with any coverage: left, top, right, bottom (inclusive); left > right when empty.
  struct Box {
    int l, t, r, b;
  };
  Box ink() const {
    Box box{int(w), int(h), -1, -1};
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        if (alpha(x, y) > 0) {
          box.l = std::min(box.l, int(x));
          box.r = std::max(box.r, int(x));
          box.t = std::min(box.t, int(y));
          box.b = std::max(box.b, int(y));
        }
    return box;
  }
  void save(const std::string& name) const {
    auto dir = std::filesystem::canonical("/proc/self/exe").parent_path() / "raster_out";
    std::filesystem::create_directories(dir);
    auto png = quon_os::png::encode_rgba(w, h, rgba);
    ASSERT_FALSE(png.empty());
    std::ofstream(dir / (name + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  }
};

// Pango's own count of characters no font could draw, for the font and size the rasteriser uses.
int unknown_glyphs(const std::string& text, double size) {
  const quon_os::glib::Object<PangoContext> ctx{pango_font_map_create_context(pango_cairo_font_map_get_default())};
  const quon_os::glib::Object<PangoLayout> layout{pango_layout_new(ctx.get())};
  const base::Unique<PangoFontDescription, pango_font_description_free> fd{
      pango_font_description_from_string("Sans Semi-Bold")};
  pango_font_description_set_absolute_size(fd.get(), size * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), fd.get());
  pango_layout_set_text(layout.get(), text.c_str(), -1);
  return pango_layout_get_unknown_glyphs_count(layout.get());
}

TEST(Raster, LatinAndJapaneseTextIsDrawnWhiteCentredAndAligned) {
  struct Case {
    std::string text;
    int alignment;
    const char* name;
  };
  const Case cases[] = {{"Hola", 0, "hola_left"}, {"Hola", 1, "hola_centre"}, {"Hola", 2, "hola_right"},
                        {"日本語", 0, "ja_left"}, {"日本語", 7, "ja_centre"}, {"日本語", 2, "ja_right"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unknown_glyphs(c.text, 0.6 * 64), 0);
    Bitmap bmp(256, 64);
    ASSERT_TRUE(quon_os::raster::text_rasterize(c.text, bmp.w, bmp.h, c.alignment, bmp.rgba, 0));
    bmp.save(c.name);
    const auto box = bmp.ink();
    ASSERT_LE(box.l, box.r) << "nothing drawn";
    // Ink inside the bitmap, not cut at its edges, and vertically centred. The line box is what is centred;
    // the CJK font's box reaches further below its ink than above, so its ink sits up to 3 pixels low.
    EXPECT_GT(box.t, 0);
    EXPECT_LT(box.b, int(bmp.h) - 1);
    EXPECT_NEAR((box.t + box.b) / 2.0, (bmp.h - 1) / 2.0, c.text == "Hola" ? 2.0 : 3.0) << box.t << ".." << box.b;
    const double centre_x = (box.l + box.r) / 2.0;
    if (c.alignment == 0) {
      EXPECT_LT(box.l, 8);
    }
    if (c.alignment == 2) {
      EXPECT_GT(box.r, int(bmp.w) - 9);
    }
    if (c.alignment != 0 && c.alignment != 2) {
      EXPECT_NEAR(centre_x, bmp.w / 2.0, 3.0);
    }
    // White with premultiplied coverage: every pixel's colour equals its alpha.
    bool white = true;
    for (size_t i = 0; i < bmp.rgba.size(); i += 4)
      white = white && bmp.rgba[i] == bmp.rgba[i + 3] && bmp.rgba[i + 1] == bmp.rgba[i + 3] &&
              bmp.rgba[i + 2] == bmp.rgba[i + 3];
    EXPECT_TRUE(white);
  }
}

TEST(Raster, TextShrinksByTheFitLoop) {
  const std::string text = "Quonix monitor";
  const double size = 20;
  const double natural = quon_os::raster::measure_text(text, size);
  // Fits at 0.96 × width: drawn at the given size.
  const auto roomy = uint32_t(std::ceil(natural / 0.96)) + 2;
  EXPECT_DOUBLE_EQ(quon_os::raster::fit_text_size(text, roomy, 64, size), size);
  // Needs 1.5 times the width: 0.88³ ≈ 0.68 is still too wide, 0.88⁴ ≈ 0.60 fits.
  const auto tight = uint32_t(std::lround(natural / 1.5 / 0.96));
  EXPECT_NEAR(quon_os::raster::fit_text_size(text, tight, 64, size), size * std::pow(0.88, 4), 1e-9);
  // Far too wide: the tenth size is kept.
  EXPECT_NEAR(quon_os::raster::fit_text_size(text, 4, 64, size), size * std::pow(0.88, 9), 1e-9);
  // No size given: 0.6 × height.
  EXPECT_DOUBLE_EQ(quon_os::raster::fit_text_size("a", 500, 50, 1.0), 30.0);
}

TEST(Raster, MeasureGrowsWithTheText) {
  const double a = quon_os::raster::measure_text("Ho", 18);
  const double b = quon_os::raster::measure_text("Hola", 18);
  const double c = quon_os::raster::measure_text("Hola Quonix", 18);
  EXPECT_EQ(quon_os::raster::measure_text("", 18), 0);
  EXPECT_GT(a, 0);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(b, std::ceil(b));
  EXPECT_GT(quon_os::raster::measure_text("Hola", 36), b);
  EXPECT_GT(quon_os::raster::measure_text("bad \xff text", 18), 0);
  EXPECT_EQ(quon_os::raster::measure_text("Hola", std::nan("")), 0);
  std::vector<uint8_t> buf(32 * 16 * 4);
  EXPECT_TRUE(quon_os::raster::text_rasterize("Hola", 32, 16, 1, buf, 1e300));  // shrunk ten times, no overflow
}

TEST(Raster, RefusesWhatItCannotDraw) {
  std::vector<uint8_t> buf(16 * 16 * 4, 7);
  EXPECT_FALSE(quon_os::raster::text_rasterize("x", 0, 16, 0, buf, 12));
  EXPECT_FALSE(quon_os::raster::text_rasterize("x", 16, 17, 0, buf, 12));  // buffer too small
  EXPECT_FALSE(quon_os::raster::text_rasterize("bad \xc3", 16, 16, 0, buf, 12));
  EXPECT_FALSE(quon_os::raster::glyph_rasterize("M0 0 L 10 10 Z", 16, 16, buf, 0));
  EXPECT_FALSE(quon_os::raster::glyph_rasterize("M0 0 L 10 10 Z", 16, 0, buf, 10));
  EXPECT_EQ(buf, std::vector<uint8_t>(16 * 16 * 4, 7));  // untouched
}

TEST(Raster, PathParser) {
  struct Case {
    const char* path;
    std::vector<PathOp> ops;
  };
  const Case cases[] = {
      {"M10-5", {{'M', {10, -5}}}},
      {"10 20 L30 40", {{'M', {10, 20}}, {'L', {30, 40}}}},  // the first command is taken as M
      {"M1 2 3 L4 5", {{'L', {4, 5}}}},                      // a wrong count drops the command
      {"C1-2-3-4-5-6", {{'C', {1, -2, -3, -4, -5, -6}}}},
      {"M0 0L1 1Z L2 2", {{'M', {0, 0}}, {'L', {1, 1}}, {'Z', {}}, {'L', {2, 2}}}},
      {"M 1.5e1 .25", {{'M', {15, 0.25}}}},
      {"M 1.0000000000000000000000000000000009 2", {{'M', {1, 2}}}},  // 31 characters count
      {"M inf 1e999", {{'M', {0, 0}}}},                               // nothing infinite
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(quon_os::raster::parse_path(c.path), c.ops);
  }
  // Eight numbers after C: the first six make it, so it is kept.
  EXPECT_EQ(quon_os::raster::parse_path("C1 2 3 4 5 6 7 8"), (std::vector<PathOp>{{'C', {1, 2, 3, 4, 5, 6}}}));
}

TEST(Raster, TriangleFillsItsInside) {
  Bitmap bmp(64, 48);
  ASSERT_TRUE(quon_os::raster::glyph_rasterize("M10 10 L90 10 L50 90 Z", bmp.w, bmp.h, bmp.rgba, 40));
  bmp.save("triangle");
  // The 100 box becomes 40 × 40 at (12, 4): (10,10) → (16,8), (90,10) → (48,8), (50,90) → (32,40).
  EXPECT_EQ(bmp.alpha(32, 16), 255);             // inside, near the wide top edge
  EXPECT_EQ(bmp.alpha(32, 36), 255);             // inside, near the tip
  EXPECT_EQ(bmp.alpha(17, 30), 0);               // outside, beside the left edge
  EXPECT_EQ(bmp.alpha(32, 4), 0);                // above
  EXPECT_EQ(bmp.alpha(32, 44), 0);               // below the tip
  EXPECT_EQ(bmp.rgba[(16 * 64 + 32) * 4], 255);  // white
}

}  // namespace
