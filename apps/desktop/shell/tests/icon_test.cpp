#include "shell/icon.hpp"

#include <gtest/gtest.h>

namespace {

using quon_app_lib::icon::default_icon;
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

}  // namespace
