#include "quon_compositor/quad.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

using namespace quon_compositor::quad;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Where h sends the unit-square point (u, v), in double.
Point forward(const Homography& h, double u, double v) {
  const double w = h[6] * u + h[7] * v + h[8];
  return Point{static_cast<float>((h[0] * u + h[1] * v + h[2]) / w),
               static_cast<float>((h[3] * u + h[4] * v + h[5]) / w)};
}

TEST(SquareToQuad, AxisAlignedRectangleIsAffine) {
  const auto h = square_to_quad({Point{10, 20}, Point{110, 20}, Point{110, 70}, Point{10, 70}});
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (Homography{100, 0, 10, 0, 50, 20, 0, 0, 1}));
  EXPECT_EQ(unapply(*h, 60, 45), (UnitPoint{0.5f, 0.5f}));
  EXPECT_EQ(unapply(*h, 10, 20), (UnitPoint{0.0f, 0.0f}));
  EXPECT_EQ(unapply(*h, 110, 70), (UnitPoint{1.0f, 1.0f}));
}

TEST(SquareToQuad, PerspectiveQuadMapsTheCorners) {
  const Quad q{Point{100, 100}, Point{400, 80}, Point{420, 300}, Point{90, 260}};
  const auto h = square_to_quad(q);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)[8], 1.0f);
  EXPECT_NE((*h)[6], 0.0f);
  const double corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int i = 0; i < 4; ++i) {
    const Point p = forward(*h, corners[i][0], corners[i][1]);
    EXPECT_NEAR(p.x, q[i].x, 1e-3) << i;
    EXPECT_NEAR(p.y, q[i].y, 1e-3) << i;
  }
}

TEST(SquareToQuad, DegenerateCornersGiveNothing) {
  const Quad cases[] = {
      {Point{0, 0}, Point{100, 0}, Point{100, 50}, Point{100, 100}},             // p1, p2, p3 on one line
      {Point{0, 0}, Point{100, 0}, Point{50, 80}, Point{50, 80}},                // bottom corners coincide
      {Point{5, 5}, Point{5, 5}, Point{9, 9}, Point{5, 5}},                      // three corners coincide
      {Point{0, 0}, Point{kNaN, 0}, Point{10, 10}, Point{0, 10}},                // NaN corner
      {Point{-3e38f, 0}, Point{3e38f, 0}, Point{3e38f, 10}, Point{-3e38f, 10}},  // width beyond f32
  };
  for (const auto& q : cases) {
    EXPECT_FALSE(square_to_quad(q)) << q[0].x << "," << q[1].x << "," << q[2].x << "," << q[3].x;
  }
}

TEST(SquareToQuad, FourCoincidentCornersCollapseToAPointThatCannotBeInverted) {
  // p0 - p1 + p2 - p3 is zero, so this takes the affine branch: every point maps onto (7, 9).
  const auto h = square_to_quad({Point{7, 9}, Point{7, 9}, Point{7, 9}, Point{7, 9}});
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (Homography{0, 0, 7, 0, 0, 9, 0, 0, 1}));
  EXPECT_FALSE(unapply(*h, 7, 9));
}

TEST(Unapply, PointAtInfinityGivesNothingAndOutsidePointsAreNotClamped) {
  // (u, v) -> (400 u, 400 v) / (u + 1): the line x = 400 is the image of infinity.
  const auto h = square_to_quad({Point{0, 0}, Point{200, 0}, Point{200, 200}, Point{0, 400}});
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (Homography{400, 0, 0, 0, 400, 0, 1, 0, 1}));
  EXPECT_FALSE(unapply(*h, 400, 0));
  EXPECT_FALSE(unapply(*h, 400, 123));

  struct Case {
    float x, y, u, v;
  };
  const Case cases[] = {
      {100, 100, 1.0f / 3, 1.0f / 3},
      {-50, 90, -50.0f / 450, 90.0f / 450},  // left of the quad: u < 0
      {100, 350, 1.0f / 3, 350.0f / 300},    // below its slanted bottom edge: v > 1
      {500, 0, -5, 0},                       // beyond the horizon
  };
  for (const auto& c : cases) {
    const auto p = unapply(*h, c.x, c.y);
    ASSERT_TRUE(p) << c.x << "," << c.y;
    EXPECT_FLOAT_EQ(p->u, c.u) << c.x << "," << c.y;
    EXPECT_FLOAT_EQ(p->v, c.v) << c.x << "," << c.y;
  }
}

TEST(Unapply, RoundTripOverRandomConvexQuads) {
  std::mt19937 rng(20240607);
  std::uniform_real_distribution<float> jitter(-120.0f, 120.0f);
  std::uniform_real_distribution<float> centre(-500.0f, 2500.0f);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int checked = 0;
  for (int n = 0; n < 500; ++n) {
    // Corners of a 600 x 400 rectangle each moved by at most 120 px stay convex and keep their order.
    const float cx = centre(rng), cy = centre(rng);
    const Quad q{
        Point{cx - 300 + jitter(rng), cy - 200 + jitter(rng)}, Point{cx + 300 + jitter(rng), cy - 200 + jitter(rng)},
        Point{cx + 300 + jitter(rng), cy + 200 + jitter(rng)}, Point{cx - 300 + jitter(rng), cy + 200 + jitter(rng)}};
    const auto h = square_to_quad(q);
    ASSERT_TRUE(h) << n;
    for (int k = 0; k < 8; ++k) {
      const double u = unit(rng), v = unit(rng);
      const Point p = forward(*h, u, v);
      const auto back = unapply(*h, p.x, p.y);
      ASSERT_TRUE(back) << n;
      EXPECT_NEAR(back->u, u, 1e-3) << n;
      EXPECT_NEAR(back->v, v, 1e-3) << n;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 4000);
}

ViewQuad rect(float x0, float y0, float x1, float y1, float wanted) {
  return ViewQuad{{Point{x0, y0}, Point{x1, y0}, Point{x1, y1}, Point{x0, y1}}, wanted};
}

TEST(CaptureNeed, SizeFollowsWantedWidthAndSourceAspect) {
  struct Case {
    float wanted;
    std::uint32_t sw, sh;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {1920, 3840, 2160, 1920, 1080},
      {0.3f, 3840, 2160, 1, 1},          // at least one pixel each way
      {5000, 3840, 2160, 3840, 2160},    // never wider than the source
      {1000.2f, 3840, 2160, 1001, 563},  // ceil, then 2160 * 1001 / 3840 = 563.06
      {1280, 2560, 1, 1280, 1},          // a source of height 1 stays at 1
      {7, 10, 1, 7, 1},
      {kNaN, 3840, 2160, 0, 1},  // a NaN width saturates to 0; the height is still raised to 1
      {-50, 1920, 1080, 1, 1},
  };
  for (const auto& c : cases) {
    const auto need = capture_need(rect(0, 0, 100, 100, c.wanted), c.sw, c.sh, 1920, 1080);
    EXPECT_EQ(need.width, c.width) << c.wanted;
    EXPECT_EQ(need.height, c.height) << c.wanted;
  }
}

TEST(CaptureNeed, VisibleWhenTheBoundingBoxOverlapsTheView) {
  struct Case {
    ViewQuad q;
    bool visible;
  };
  const Case cases[] = {
      {rect(100, 100, 500, 400, 400), true},
      {rect(-500, 100, -10, 400, 400), false},  // left of the view
      {rect(-500, 100, 0, 400, 400), false},    // touching the left edge only
      {rect(-500, 100, 0.5f, 400, 400), true},
      {rect(100, 1080, 500, 1400, 400), false},   // below the view (min y = view height)
      {rect(1920, 100, 2500, 400, 400), false},   // right of the view
      {rect(100, -400, 500, 0, 400), false},      // above the view
      {rect(-100, -100, 2500, 2000, 400), true},  // covering the whole view
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture_need(c.q, 1920, 1080, 1920, 1080).visible, c.visible)
        << c.q.quad[0].x << "," << c.q.quad[0].y << " " << c.q.quad[2].x << "," << c.q.quad[2].y;
  }
}

TEST(CaptureNeed, SourceWithoutWidthNeedsNoCapture) {
  // Width 0 leaves no range for the width clamp and divides by zero for the height.
  EXPECT_EQ(capture_need(rect(100, 100, 500, 400, 400), 0, 1080, 1920, 1080), (CaptureNeed{0, 0, false}));
  EXPECT_EQ(capture_need(rect(100, 100, 500, 400, 0.5f), 0, 0, 1920, 1080), (CaptureNeed{0, 0, false}));
}

}  // namespace
