#include "shell/icon.hpp"

#include <gtest/gtest.h>

namespace {

using quon_app_lib::icon::default_icon;
using quon_app_lib::icon::draw;
using quon_app_lib::icon::kSize;

struct Px {
  int r, g, b, a;
};
Px at(const std::vector<uint8_t>& img, uint32_t x, uint32_t y) {
  const uint8_t* p = &img[(y * kSize + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(DefaultIcon, AmberTileWithTwoOutlinesAndAClearRing) {
  const auto img = default_icon();
  ASSERT_EQ(img.size(), 4096u);
  for (uint32_t i = 0; i < kSize; ++i) {
    for (auto [x, y] : {std::pair{i, 0u}, {i, kSize - 1}, {0u, i}, {kSize - 1, i}}) {
      EXPECT_LE(at(img, x, y).a, 8) << x << "," << y;
    }
  }
  // The tile's body is opaque amber where no outline passes.
  const Px body = at(img, 4, 16);
  EXPECT_EQ(body.a, 255);
  EXPECT_GT(body.r, 240);
  EXPECT_GT(body.g, 170);
  EXPECT_LT(body.b, 100);
  // The front outline (its left edge at x = 7.0) is dark; the rear one (right edge at x = 25.0) is darker than
  // amber but paler than the front one.
  const Px front = at(img, 7, 12);
  const Px rear = at(img, 24, 22);
  EXPECT_LT(front.r, 80);
  EXPECT_LT(rear.r, 200);
  EXPECT_GT(rear.r, front.r + 40);
}

TEST(BundleIcon, TheSamePictureAtEverySizeWithOnePixelEdges) {
  EXPECT_EQ(draw(32), default_icon());
  for (uint32_t side : {32u, 128u, 256u}) {
    SCOPED_TRACE(side);
    const auto img = draw(side);
    ASSERT_EQ(img.size(), size_t(side) * side * 4);
    auto px = [&](double ux, double uy) {  // the pixel at (ux, uy) of the 32-unit layout
      const auto x = static_cast<uint32_t>(ux * side / 32), y = static_cast<uint32_t>(uy * side / 32);
      const uint8_t* p = &img[(size_t(y) * side + x) * 4];
      return Px{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(px(0.5, 16).a, 0);  // the margin
    const Px body = px(4, 16);
    EXPECT_EQ(body.a, 255);
    EXPECT_GT(body.r, 240);
    EXPECT_LT(body.b, 100);
    EXPECT_LT(px(7, 12).r, 80);  // the front outline's left edge
    const Px rear = px(25, 22);  // the rear one's right edge: darker than amber, paler than the front
    EXPECT_LT(rear.r, 200);
    EXPECT_GT(rear.r, 120);
    // The rounded corners are antialiased, yet along the middle row the tile's left edge (on a pixel boundary at
    // these sizes) fades over at most two pixels: edges stay one pixel soft at every size.
    auto partial = [&](size_t from, size_t to) {
      int n = 0;
      for (size_t i = from; i < to; ++i) n += img[i * 4 + 3] > 0 && img[i * 4 + 3] < 255;
      return n;
    };
    EXPECT_GT(partial(0, size_t(side) * side), 0);
    EXPECT_LE(partial(size_t(side / 2) * side, size_t(side / 2) * side + side / 4), 2);
  }
}

}  // namespace
