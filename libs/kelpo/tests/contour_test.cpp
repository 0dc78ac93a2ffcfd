#include "kelpo/optic/contour.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

namespace {

using kelpo::optic::contour::Contour;
using kelpo::optic::contour::external_contours;
using kelpo::optic::contour::Point;

std::vector<Contour> opencv_contours(const std::vector<uint8_t>& mask, int w, int h) {
  cv::Mat m(h, w, CV_8UC1, const_cast<uint8_t*>(mask.data()));
  std::vector<std::vector<cv::Point>> found;
  cv::findContours(m.clone(), found, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  std::vector<Contour> out;
  for (const auto& c : found) {
    Contour k;
    for (const auto& p : c) k.push_back({p.x, p.y});
    out.push_back(k);
  }
  return out;
}

std::string show(const std::vector<uint8_t>& mask, int w, int h) {
  std::string s;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) s += mask[y * w + x] ? '#' : '.';
    s += '\n';
  }
  return s;
}

// Seeded masks: noise of several densities, and shapes with holes, islands in holes, lone pixels, diagonal
// touches and blobs cut by the frame's border.
std::vector<uint8_t> random_mask(std::mt19937& rng, int w, int h, int kind) {
  std::vector<uint8_t> m(static_cast<size_t>(w * h), 0);
  auto set = [&](int x, int y, uint8_t v) {
    if (x >= 0 && y >= 0 && x < w && y < h) m[y * w + x] = v;
  };
  if (kind == 0) {
    const double density = std::uniform_real_distribution<double>(0.05, 0.7)(rng);
    std::bernoulli_distribution on(density);
    for (auto& b : m) b = on(rng) ? static_cast<uint8_t>(1 + rng() % 255) : 0;
    return m;
  }
  const int shapes = 1 + static_cast<int>(rng() % 8);
  for (int s = 0; s < shapes; ++s) {
    const int cx = static_cast<int>(rng() % (w + 4)) - 2;
    const int cy = static_cast<int>(rng() % (h + 4)) - 2;
    const int r = 1 + static_cast<int>(rng() % 9);
    const int hole = static_cast<int>(rng() % (r + 1)) - 1;
    for (int y = cy - r; y <= cy + r; ++y)
      for (int x = cx - r; x <= cx + r; ++x) {
        const int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        if (d2 <= r * r) set(x, y, d2 < hole * hole ? 0 : 1);
      }
    if (rng() % 2) set(cx, cy, 1);  // an island in the hole
  }
  for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) {
    const int x = static_cast<int>(rng() % w);
    const int y = static_cast<int>(rng() % h);
    set(x, y, 1);  // a lone pixel, or a diagonal chain from it
    if (rng() % 2)
      for (int k = 1; k < 4; ++k) set(x + k, y + k, 1);
  }
  return m;
}

TEST(Contour, MatchesOpenCvExternalSimpleChain) {
  std::mt19937 rng(3307);
  for (int round = 0; round < 3000; ++round) {
    const int w = 1 + static_cast<int>(rng() % 48);
    const int h = 1 + static_cast<int>(rng() % 32);
    const auto mask = random_mask(rng, w, h, round % 3 == 0 ? 0 : 1);
    auto ours = external_contours(mask, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    auto theirs = opencv_contours(mask, w, h);
    // OpenCV lists the contours in another order: compare them as sets, each by its start point first.
    auto by_start = [](const Contour& a, const Contour& b) {
      return a[0].y != b[0].y ? a[0].y < b[0].y : a[0].x < b[0].x;
    };
    const auto scan_order = ours;
    std::sort(ours.begin(), ours.end(), by_start);
    std::sort(theirs.begin(), theirs.end(), by_start);
    ASSERT_EQ(ours, theirs) << show(mask, w, h);
    EXPECT_TRUE(std::is_sorted(scan_order.begin(), scan_order.end(), by_start));
  }
}

// Hand-checked shapes, which OpenCV traces the same way.
TEST(Contour, SmallShapes) {
  const struct {
    std::vector<uint8_t> mask;
    int w, h;
    std::vector<Contour> want;
  } cases[] = {
      {{0, 0, 0, 0, 1, 0, 0, 0, 0}, 3, 3, {{{1, 1}}}},
      {{1, 1, 1, 1}, 2, 2, {{{0, 0}, {0, 1}, {1, 1}, {1, 0}}}},
      // Two pixels touching at a corner make one region.
      {{1, 0, 0, 1}, 2, 2, {{{0, 0}, {1, 1}}}},
      // A ring and the pixel in its hole: only the ring.
      {{1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1},
       5,
       5,
       {{{0, 0}, {0, 4}, {4, 4}, {4, 0}}}},
      {{0, 0, 0, 0}, 2, 2, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(external_contours(c.mask, c.w, c.h), c.want) << show(c.mask, c.w, c.h);
    EXPECT_EQ(opencv_contours(c.mask, c.w, c.h), c.want) << show(c.mask, c.w, c.h);
  }
  EXPECT_TRUE(external_contours({}, 0, 0).empty());
}

}  // namespace
