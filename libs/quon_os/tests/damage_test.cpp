// The capture's damage bookkeeping: merged rectangles, the history by frame number, and the reach of a scaled
// change.
#include <gtest/gtest.h>
#include <libyuv/scale_argb.h>

#include <cstdint>
#include <vector>

#include "quon_os/damage.hpp"

namespace {

using quon_os::damage::Damage;
using quon_os::damage::History;
using quon_os::damage::Rect;

Damage of(std::initializer_list<Rect> rects) {
  Damage d;
  for (const Rect& r : rects) d.add(r);
  return d;
}

// Pixels of w x h covered by the rectangles.
std::vector<bool> covered(std::span<const Rect> rects, uint32_t w, uint32_t h) {
  std::vector<bool> in(size_t{w} * h, false);
  for (const Rect& r : rects) {
    for (uint32_t y = r.y; y < r.bottom() && y < h; ++y) {
      for (uint32_t x = r.x; x < r.right() && x < w; ++x) in[size_t{y} * w + x] = true;
    }
  }
  return in;
}

TEST(Damage, CopiesTheChangedRectanglesOrTheWholeFrameWhenMostChanged) {
  EXPECT_TRUE(Damage().empty());
  EXPECT_TRUE(Damage().to_copy(100, 50).empty());
  EXPECT_EQ(Damage::all().to_copy(100, 50), (std::vector<Rect>{{0, 0, 100, 50}}));
  // Clipped to the frame; what lies outside is dropped.
  EXPECT_EQ(of({{90, 40, 30, 30}, {200, 0, 5, 5}}).to_copy(100, 50), (std::vector<Rect>{{90, 40, 10, 10}}));
  // Half the frame or less stays in pieces; more is one copy of everything.
  EXPECT_EQ(of({{0, 0, 50, 50}}).to_copy(100, 50).size(), 1u);
  EXPECT_EQ(of({{0, 0, 50, 50}}).to_copy(100, 50)[0], (Rect{0, 0, 50, 50}));
  EXPECT_EQ(of({{0, 0, 51, 50}}).to_copy(100, 50), (std::vector<Rect>{{0, 0, 100, 50}}));
  // Whole absorbs everything after it.
  Damage d = of({{1, 1, 1, 1}});
  d.add(Damage::all());
  d.add(Rect{2, 2, 2, 2});
  EXPECT_TRUE(d.whole());
  EXPECT_TRUE(d.rects().empty());
}

TEST(Damage, HistoryGivesWhatChangedAfterAFrame) {
  History h;
  EXPECT_EQ(h.newest(), 0u);
  EXPECT_EQ(h.push(of({{5, 5, 1, 1}})), 1u);  // the first frame is whole whatever it says
  EXPECT_TRUE(h.since(h.stream(), 0).whole());
  h.push(of({{0, 0, 2, 2}}));
  h.push(of({{10, 10, 2, 2}}));
  h.push(Damage());  // nothing changed
  EXPECT_TRUE(h.since(h.stream(), 4).empty());
  EXPECT_TRUE(h.since(h.stream(), 3).empty());
  EXPECT_EQ(covered(h.since(h.stream(), 2).rects(), 16, 16), covered(std::vector<Rect>{{10, 10, 2, 2}}, 16, 16));
  EXPECT_EQ(covered(h.since(h.stream(), 1).rects(), 16, 16),
            covered(std::vector<Rect>{{0, 0, 2, 2}, {10, 10, 2, 2}}, 16, 16));
  // Unknown frames: newer than the newest, of another capture.
  EXPECT_TRUE(h.since(h.stream(), 5).whole());
  History other;
  EXPECT_NE(other.stream(), h.stream());
  EXPECT_TRUE(h.since(other.stream(), 2).whole());
  // A copy keeps answering for the frames it knew while the original goes on.
  const History snapshot = h;
  h.push(Damage::all());
  EXPECT_TRUE(snapshot.since(snapshot.stream(), 4).empty());
  EXPECT_TRUE(h.since(h.stream(), 4).whole());
  // Only the last kDepth frames are remembered.
  History long_one;
  for (int i = 0; i < 40; ++i) long_one.push(of({{0, 0, 1, 1}}));
  EXPECT_FALSE(long_one.since(long_one.stream(), 40 - History::kDepth).whole());
  EXPECT_TRUE(long_one.since(long_one.stream(), 40 - History::kDepth - 1).whole());
}

// Every pixel of a bilinear scale (libyuv, as the capture scales) that a changed source rectangle alters lies in
// scaled_cover of that rectangle.
TEST(Damage, ScaledCoverHoldsEveryPixelTheChangeReaches) {
  struct Case {
    uint32_t sw, sh, dw, dh;
    Rect changed;
  };
  const Case cases[] = {
      {64, 48, 64, 48, {10, 10, 5, 3}},     {64, 48, 40, 30, {10, 10, 5, 3}},    {64, 48, 40, 30, {0, 0, 1, 1}},
      {64, 48, 40, 30, {63, 47, 1, 1}},     {64, 48, 17, 13, {30, 20, 2, 2}},    {64, 48, 100, 70, {31, 1, 1, 1}},
      {192, 108, 128, 72, {60, 40, 25, 7}}, {192, 108, 33, 19, {100, 50, 6, 6}},
  };
  uint32_t seed = 3;
  auto next = [&] { return uint8_t((seed = seed * 1664525u + 1013904223u) >> 24); };
  for (const Case& c : cases) {
    std::vector<uint8_t> a(size_t{c.sw} * c.sh * 4), b;
    for (uint8_t& v : a) v = next();
    b = a;
    for (uint32_t y = c.changed.y; y < c.changed.bottom(); ++y) {
      for (uint32_t x = c.changed.x; x < c.changed.right(); ++x) {
        for (int k = 0; k < 4; ++k) b[(size_t{y} * c.sw + x) * 4 + k] ^= 0xFF;
      }
    }
    std::vector<uint8_t> sa(size_t{c.dw} * c.dh * 4), sb(sa.size());
    for (auto [src, dst] : {std::pair{&a, &sa}, std::pair{&b, &sb}}) {
      libyuv::ARGBScale(src->data(), int(c.sw * 4), int(c.sw), int(c.sh), dst->data(), int(c.dw * 4), int(c.dw),
                        int(c.dh), libyuv::kFilterBilinear);
    }
    const Rect cover = quon_os::damage::scaled_cover(c.changed, c.sw, c.sh, c.dw, c.dh);
    const std::vector<bool> in = covered(std::span(&cover, 1), c.dw, c.dh);
    size_t differing = 0;
    for (uint32_t y = 0; y < c.dh; ++y) {
      for (uint32_t x = 0; x < c.dw; ++x) {
        const size_t i = size_t{y} * c.dw + x;
        if (std::equal(sa.begin() + i * 4, sa.begin() + i * 4 + 4, sb.begin() + i * 4)) continue;
        ++differing;
        ASSERT_TRUE(in[i]) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " at " << x << "," << y;
      }
    }
    EXPECT_GT(differing, 0u);                                    // the change does reach the scaled image
    EXPECT_LT(cover.area() * 4, uint64_t{c.dw} * c.dh) << c.dw;  // and the cover stays near it
  }
  // Equal sizes: the rectangle itself.
  EXPECT_EQ(quon_os::damage::scaled_cover({3, 4, 5, 6}, 64, 48, 64, 48), (Rect{3, 4, 5, 6}));
}

}  // namespace
