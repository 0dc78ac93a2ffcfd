#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "quon_remote/region.hpp"

namespace {

using quon_remote::region::Rect;
using quon_remote::region::Region;

std::vector<Rect> sorted(std::span<const Rect> rects) {
  std::vector<Rect> v(rects.begin(), rects.end());
  std::ranges::sort(
      v, [](const Rect& a, const Rect& b) { return std::tie(a.x, a.y, a.w, a.h) < std::tie(b.x, b.y, b.w, b.h); });
  return v;
}

TEST(Rect, UnionIsTheBoundingBoxCappedAt65535) {
  EXPECT_EQ((Rect{10, 20, 5, 5}.united(Rect{0, 30, 3, 10})), (Rect{0, 20, 15, 20}));
  EXPECT_EQ((Rect{10, 20, 5, 5}.united(Rect{})), (Rect{10, 20, 5, 5}));
  EXPECT_EQ((Rect{0, 0, 0, 9}.united(Rect{3, 4, 5, 6})), (Rect{3, 4, 5, 6}));  // empty on the left too
  EXPECT_EQ((Rect{0, 0, 10, 10}.united(Rect{65000, 65000, 65535, 65535})), (Rect{0, 0, 65535, 65535}));
}

TEST(Rect, TouchingIncludesSharedEdgesAndCorners) {
  const Rect a{0, 0, 10, 10};
  EXPECT_TRUE(a.touches(Rect{10, 0, 10, 10}));  // shared edge
  EXPECT_TRUE(a.touches(Rect{10, 10, 5, 5}));   // shared corner
  EXPECT_TRUE(a.touches(Rect{5, 5, 2, 2}));     // inside
  EXPECT_FALSE(a.touches(Rect{11, 0, 5, 5}));   // one column apart
  EXPECT_FALSE(a.touches(Rect{0, 11, 5, 5}));
  EXPECT_TRUE((Rect{65535, 0, 65535, 1}.touches(Rect{65535, 1, 1, 1})));  // edges in 32 bits
}

TEST(Rect, ContainsAndIntersection) {
  const Rect a{10, 10, 20, 20};
  EXPECT_TRUE(a.contains(a));
  EXPECT_TRUE(a.contains(Rect{10, 10, 20, 1}));
  EXPECT_FALSE(a.contains(Rect{9, 10, 2, 2}));
  EXPECT_FALSE(a.contains(Rect{29, 29, 2, 1}));
  EXPECT_EQ(a.intersection(Rect{25, 0, 100, 12}), (Rect{25, 10, 5, 2}));
  EXPECT_TRUE(a.intersection(Rect{30, 10, 5, 5}).empty());  // only an edge in common
  EXPECT_EQ(a.area(), 400u);
  EXPECT_EQ((Rect{0, 0, 65535, 65535}.area()), 4'294'836'225u);
}

TEST(Region, ARectangleInsideOneHeldChangesNothing) {
  Region r;
  r.add(Rect{0, 0, 100, 100});
  r.add(Rect{500, 500, 10, 10});
  r.add(Rect{10, 10, 20, 20});
  r.add(Rect{0, 0, 100, 100});
  r.add(Rect{3, 4, 0, 50});  // empty
  EXPECT_EQ(sorted(r.rects()), (std::vector<Rect>{{0, 0, 100, 100}, {500, 500, 10, 10}}));
}

TEST(Region, ARectangleCoveringHeldOnesReplacesThem) {
  Region r;
  r.add(Rect{10, 10, 5, 5});
  r.add(Rect{300, 10, 5, 5});
  r.add(Rect{900, 900, 5, 5});
  r.add(Rect{0, 0, 400, 100});
  EXPECT_EQ(sorted(r.rects()), (std::vector<Rect>{{0, 0, 400, 100}, {900, 900, 5, 5}}));
}

TEST(Region, TouchingRectanglesMergeWhenLittleIsWasted) {
  {
    Region r;  // a shared edge wastes nothing
    r.add(Rect{0, 0, 10, 10});
    r.add(Rect{10, 0, 10, 10});
    EXPECT_EQ(sorted(r.rects()), (std::vector<Rect>{{0, 0, 20, 10}}));
  }
  {
    Region r;  // 60 pixels apart: no contact
    r.add(Rect{0, 0, 100, 100});
    r.add(Rect{160, 0, 100, 100});
    EXPECT_EQ(r.rects().size(), 2u);
  }
  {
    Region r;  // a shared corner, but the box would waste 20,000 > 10,000 and > 4,096
    r.add(Rect{0, 0, 100, 100});
    r.add(Rect{100, 100, 100, 100});
    EXPECT_EQ(r.rects().size(), 2u);
  }
  {
    Region r;  // corner contact of small rectangles: waste 50 <= 4,096
    r.add(Rect{0, 0, 5, 5});
    r.add(Rect{5, 5, 5, 5});
    EXPECT_EQ(sorted(r.rects()), (std::vector<Rect>{{0, 0, 10, 10}}));
  }
  {
    Region r;  // an L of 200 x 40 and 40 x 200: the box wastes 25,600, more than half of 16,000 and than 4,096
    r.add(Rect{0, 0, 200, 40});
    r.add(Rect{160, 0, 40, 200});
    EXPECT_EQ(r.rects().size(), 2u);
  }
  {
    Region r;  // overlapping wide rectangles: waste 10,000 <= half of 40,000 + 40,000
    r.add(Rect{0, 0, 400, 100});
    r.add(Rect{100, 50, 400, 100});
    EXPECT_EQ(sorted(r.rects()), (std::vector<Rect>{{0, 0, 500, 150}}));
  }
}

TEST(Region, AGrownRectangleIsScannedAgain) {
  Region r;
  r.add(Rect{0, 0, 100, 10});
  r.add(Rect{50, 15, 10, 10});
  // Touches only the first (waste 900); the union then holds the second, which goes on the next scan.
  r.add(Rect{0, 10, 40, 15});
  EXPECT_EQ(sorted(r.rects()), (std::vector<Rect>{{0, 0, 100, 25}}));
}

TEST(Region, The25thRectangleMergesTheCheapestPair) {
  Region r;
  // 24 separate 10 x 10 squares 100 pixels apart; the 8th sits just below the 4th (two rows of gap).
  for (uint16_t i = 0; i < 24; ++i) {
    r.add(i == 7 ? Rect{300, 12, 10, 10} : Rect{static_cast<uint16_t>(i * 100), 0, 10, 10});
  }
  ASSERT_EQ(r.rects().size(), 24u);
  const std::vector<Rect> before(r.rects().begin(), r.rects().end());

  r.add(Rect{5000, 5000, 10, 10});
  ASSERT_EQ(r.rects().size(), 24u);
  // The pair (3, 7) wastes 20 pixels, every other pair far more: its union goes to place 3, the last
  // rectangle to place 7.
  std::vector<Rect> expected = before;
  expected[3] = Rect{300, 0, 10, 22};
  expected[7] = Rect{5000, 5000, 10, 10};
  EXPECT_EQ(std::vector<Rect>(r.rects().begin(), r.rects().end()), expected);
}

TEST(Region, AmongEquallyCheapPairsTheFirstIsMerged) {
  Region r;
  // 25 squares in a line, 100 apart: every neighbouring pair wastes 900, (0, 1) comes first.
  for (uint16_t i = 0; i < 25; ++i) r.add(Rect{static_cast<uint16_t>(i * 100), 0, 10, 10});
  ASSERT_EQ(r.rects().size(), 24u);
  EXPECT_EQ(r.rects()[0], (Rect{0, 0, 110, 10}));
  EXPECT_EQ(r.rects()[1], (Rect{2400, 0, 10, 10}));
  EXPECT_EQ(r.rects()[2], (Rect{200, 0, 10, 10}));
}

TEST(Region, TakeEmptiesTheRegion) {
  Region r;
  r.add(Rect{1, 2, 3, 4});
  EXPECT_EQ(r.take(), (std::vector<Rect>{{1, 2, 3, 4}}));
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(r.take().empty());
}

// Whatever the capture reports, the region holds at most 24 rectangles and covers every pixel reported.
TEST(Region, RandomChangesStayCoveredWithinTheCap) {
  constexpr int W = 160;
  constexpr int H = 100;
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    Region region;
    std::vector<uint8_t> added(W * H, 0);
    const int count = 20 + static_cast<int>(rng() % 200);
    const int max_side = 2 + static_cast<int>(rng() % 50);
    for (int n = 0; n < count; ++n) {
      const auto x = static_cast<uint16_t>(rng() % W);
      const auto y = static_cast<uint16_t>(rng() % H);
      const auto w = static_cast<uint16_t>(std::min<uint32_t>(rng() % max_side, W - x));
      const auto h = static_cast<uint16_t>(std::min<uint32_t>(rng() % max_side, H - y));
      region.add(Rect{x, y, w, h});
      for (int yy = y; yy < y + h; ++yy) {
        for (int xx = x; xx < x + w; ++xx) added[yy * W + xx] = 1;
      }
      ASSERT_LE(region.rects().size(), Region::MAX_RECTS) << "seed " << seed;
      std::vector<uint8_t> covered(W * H, 0);
      for (const Rect& c : region.rects()) {
        ASSERT_FALSE(c.empty());
        for (uint32_t yy = c.y; yy < std::min<uint32_t>(c.bottom(), H); ++yy) {
          for (uint32_t xx = c.x; xx < std::min<uint32_t>(c.right(), W); ++xx) covered[yy * W + xx] = 1;
        }
      }
      for (int i = 0; i < W * H; ++i) {
        ASSERT_TRUE(!added[i] || covered[i]) << "seed " << seed << " pixel " << i % W << "," << i / W;
      }
    }
  }
}

}  // namespace
