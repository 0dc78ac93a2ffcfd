#include "vorta/spatial.hpp"
#include "vorta/testing/optics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace {

using namespace vorta::spatial;
using vorta::testing::flat_optics;
using vorta::testing::space_optics;
using vorta::workspace::Optics;
using vorta::workspace::Workspace;

Workspace with_tiles(std::initializer_list<std::uint32_t> ids, float yaw, float pitch, float width, float height) {
  Workspace ws;
  for (std::uint32_t id : ids) {
    ws.set_custom_pos(id, yaw, pitch);
    ws.set_custom_size(id, width, height);
  }
  return ws;
}

ResolvedFrame resolve(const Workspace& ws, const Optics& o, const std::vector<std::uint32_t>& ids,
                      std::optional<std::uint32_t> preferred, Point cursor, HeadAngles head = {},
                      std::optional<HeadAngles> head_view = std::nullopt) {
  return resolve_frame(ws, o, ids, preferred, 1920, 1080, cursor.x, cursor.y, 24, 130, 186, head,
                       head_view.value_or(head));
}

Point centre(const Quad& q) {
  return Point{(q[0].x + q[1].x + q[2].x + q[3].x) / 4.0f, (q[0].y + q[1].y + q[2].y + q[3].y) / 4.0f};
}

TEST(SpatialProjection, ConventionsOfTheViewMatrix) {
  // Where the centre of a tile lands, relative to the view centre, for a pinhole with F 2000.
  const float f = 2000;
  struct Case {
    HeadAngles head;
    float tile_yaw, tile_pitch;
    Point expected;
  } cases[] = {
      {{0, 0, 0}, 0.3f, 0, {f * std::tan(0.3f), 0}},   // a tile to the right is drawn right
      {{0, 0, 0}, 0, 0.2f, {0, -f * std::tan(0.2f)}},  // a tile above is drawn above (y down)
      {{0.3f, 0, 0}, 0, 0, {-f * std::tan(0.3f), 0}},  // turning the head right moves it left
      {{0, 0.2f, 0}, 0, 0, {0, f * std::tan(0.2f)}},   // looking up moves it down
      {{0, 0, std::numbers::pi_v<float> / 2}, 0.3f, 0, {0, -f * std::tan(0.3f)}},  // rolled a quarter: right becomes up
  };
  for (const Case& c : cases) {
    const auto r =
        spatial_window_rect(false, c.head.yaw, c.head.pitch, c.head.roll, c.tile_yaw, c.tile_pitch, 0, 0, 0, 0, f, 1);
    EXPECT_NEAR(r[0].x, c.expected.x, 0.05f) << c.tile_yaw << " " << c.head.yaw;
    EXPECT_NEAR(r[0].y, c.expected.y, 0.05f) << c.tile_pitch << " " << c.head.pitch;
  }

  // The rectangle's corners come in the order (left, top), (right, top), (left, bottom), (right, bottom).
  const auto r = spatial_window_rect(false, 0, 0, 0, 0, 0, -10, -5, 10, 5, f, 1);
  EXPECT_EQ(r[0], (Point{-10, -5}));
  EXPECT_EQ(r[1], (Point{10, -5}));
  EXPECT_EQ(r[2], (Point{-10, 5}));
  EXPECT_EQ(r[3], (Point{10, 5}));

  // Curvature 0 keeps a tile parallel to the view plane (every point at the same depth, width 200 / cos); a tile
  // turned to face the wearer spreads over the tangent's slope (about 200 / cos^2).
  const auto parallel = spatial_window_rect(false, 0, 0, 0, 0.5f, 0, -100, 0, 100, 0, f, 0);
  const auto facing = spatial_window_rect(false, 0, 0, 0, 0.5f, 0, -100, 0, 100, 0, f, 1);
  const float c = std::cos(0.5f);
  EXPECT_NEAR((parallel[1].x - parallel[0].x) / 200.0f, 1.0f / c, 1e-4f);
  EXPECT_NEAR((facing[1].x - facing[0].x) / 200.0f, 1.0f / (c * c), 2e-3f);
}

TEST(SpatialProjection, PointLevelWithThePinholeIsPassedThroughUndivided) {
  // With curvature 0 every point of a tile at yaw ty has W = cos(ty): at a quarter turn W is within 1e-6 of 0.
  const float f = 1000;
  const float ty = std::numbers::pi_v<float> / 2;
  const Mat4 m = view_matrix(0, 0, 0, ty, 0, f, 0);
  const auto r = spatial_window_rect(false, 0, 0, 0, ty, 0, -10, -5, 10, 5, f, 0);
  const Point corners[4] = {{-10, -5}, {10, -5}, {-10, 5}, {10, 5}};
  for (int i = 0; i < 4; ++i) {
    const float x = m[0] * corners[i].x + m[4] * corners[i].y + m[12];
    const float y = m[1] * corners[i].x + m[5] * corners[i].y + m[13];
    const float z = m[2] * corners[i].x + m[6] * corners[i].y + m[14];
    ASSERT_LE(std::fabs(1.0f - z / f), 1e-6f);
    EXPECT_FLOAT_EQ(r[i].x, x) << i;
    EXPECT_FLOAT_EQ(r[i].y, y) << i;
  }
  // Just off the pinhole's level the division happens and the point is thrown far out.
  const auto near = spatial_window_rect(false, 0, 0, 0, ty - 0.001f, 0, 0, 0, 0, 0, f, 0);
  EXPECT_GT(std::fabs(near[0].x), 100.0f * f);
}

TEST(SpatialProjection, ProjectThenUnprojectGivesThePointBack) {
  struct Case {
    HeadAngles head;
    float tile_yaw, tile_pitch, curvature, u, v;
  } cases[] = {
      {{0, 0, 0}, 0, 0, 1, 300, -200},
      {{0.2f, -0.1f, 0.05f}, 0.5f, 0.3f, 1, -640, 360},
      {{-0.4f, 0.3f, -0.2f}, -0.6f, 0.1f, 0, 500, 250},
      {{0.1f, 0.0f, 1.0f}, 0.3f, -0.4f, 0.5f, -100, -700},
      {{3.0f, 0.2f, 0}, -3.0f, 0.2f, 1, 800, 0},  // across the +-pi seam
  };
  const float f = 2000;
  for (const Case& c : cases) {
    const auto p = spatial_window_rect(false, c.head.yaw, c.head.pitch, c.head.roll, c.tile_yaw, c.tile_pitch, c.u, c.v,
                                       c.u, c.v, f, c.curvature);
    const auto uv = unproject_camera(c.head, c.tile_yaw, c.tile_pitch, f, c.curvature, p[0].x, p[0].y);
    ASSERT_TRUE(uv.has_value()) << c.u << " " << c.v;
    EXPECT_NEAR(uv->x, c.u, 0.05f) << c.tile_yaw;
    EXPECT_NEAR(uv->y, c.v, 0.05f) << c.tile_yaw;
  }

  // Through resolve_frame, snap correction included: the quad's corners map to the window's corners.
  const Workspace ws = with_tiles({1}, 0.31f, -0.12f, 1600, 900);
  const HeadAngles head{0.1234f, -0.0567f, 0.0891f};
  const ResolvedFrame frame = resolve(ws, space_optics(), {1}, std::nullopt, {0, 0}, head);
  const WindowFrame& w = frame.windows.at(0);
  const Point expected[4] = {{0, 0}, {w.width, 0}, {w.width, w.height}, {0, w.height}};
  for (int i = 0; i < 4; ++i) {
    const ResolvedFrame at = resolve(ws, space_optics(), {1}, std::nullopt, w.quad[i], head);
    ASSERT_TRUE(at.windows[0].mapped) << i;
    EXPECT_NEAR(at.windows[0].cursor.x, expected[i].x, 0.1f) << i;
    EXPECT_NEAR(at.windows[0].cursor.y, expected[i].y, 0.1f) << i;
  }
}

TEST(SpatialProjection, RaysParallelToThePlaneOrMeetingItBehindMapNothing) {
  // A tile a quarter turn to the side faces the wearer edge-on to a ray straight ahead.
  EXPECT_FALSE(unproject_camera({0, 0, 0}, std::numbers::pi_v<float> / 2, 0, 10, 1, 0, 0).has_value());
  // A tile behind the wearer is met only behind the pinhole.
  EXPECT_FALSE(unproject_camera({0, 0, 0}, std::numbers::pi_v<float>, 0, 2000, 1, 0, 0).has_value());
  EXPECT_TRUE(unproject_camera({0, 0, 0}, 0, 0, 2000, 1, 0, 0).has_value());
  // A NaN view position gives no point rather than a NaN one reported as mapped.
  EXPECT_FALSE(unproject_camera({0, 0, 0}, 0, 0, 2000, 1, std::numeric_limits<float>::quiet_NaN(), 0).has_value());
}

TEST(SpatialProjection, WindowsFarOffTheGazeAreCulledExceptInTheFlatView) {
  Workspace ws;
  ws.set_custom_pos(1, 0.0f, 0.0f);
  ws.set_custom_pos(2, 1.40f, 0.0f);                          // 80 degrees: still drawn
  ws.set_custom_pos(3, std::numbers::pi_v<float> / 2, 0.0f);  // 90 degrees: behind the cut
  ws.set_custom_pos(4, -std::numbers::pi_v<float> / 2, 0.0f);
  ws.set_custom_pos(5, 0.0f, 1.52f);  // 87 degrees up
  const std::vector<std::uint32_t> ids{1, 2, 3, 4, 5};
  const bool culled[] = {false, false, true, true, true};

  // A cursor in the middle of the view lies on tile 1 and, for a culled tile, is never carried over.
  const ResolvedFrame frame = resolve(ws, space_optics(), ids, std::nullopt, {960, 540});
  ASSERT_EQ(frame.windows.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const WindowFrame& w = frame.windows[i];
    EXPECT_EQ(w.id, ids[i]);
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(w.quad[c] == (Point{kCulled, kCulled}), culled[i]) << ids[i];
      EXPECT_EQ(w.chrome_quad[c] == (Point{kCulled, kCulled}), culled[i]) << ids[i];
    }
    if (culled[i]) {
      EXPECT_FALSE(w.mapped || w.inside) << ids[i];
    }
  }
  EXPECT_TRUE(frame.hovered);
  EXPECT_EQ(frame.hovered_id, 1u);

  // Turning the head toward tile 3 brings it back and culls tile 4 on the other side.
  const ResolvedFrame turned =
      resolve(ws, space_optics(), ids, std::nullopt, {960, 540}, {std::numbers::pi_v<float> / 2, 0, 0});
  EXPECT_NE(turned.windows[2].quad[0].x, kCulled);
  EXPECT_EQ(turned.windows[3].quad[0].x, kCulled);
  EXPECT_TRUE(turned.windows[2].inside);
  EXPECT_EQ(turned.hovered_id, 2u);  // tile 2 (80 degrees) reaches the gaze too and comes first

  // The flat view culls nothing.
  const ResolvedFrame flat = resolve(ws, flat_optics(), ids, std::nullopt, {960, 540});
  for (const WindowFrame& w : flat.windows) {
    EXPECT_NE(w.quad[0].x, kCulled) << w.id;
    EXPECT_TRUE(w.mapped) << w.id;
  }
}

TEST(SpatialProjection, FlatViewCentresATileStraightAheadWhateverTheHead) {
  const Workspace ws = with_tiles({1}, 0, 0, 800, 450);
  for (const HeadAngles head : {HeadAngles{0, 0, 0}, HeadAngles{1.0f, 0.5f, 0.3f}}) {
    const ResolvedFrame frame = resolve(ws, flat_optics(), {1}, std::nullopt, {960, 540}, head, HeadAngles{2, 2, 2});
    const WindowFrame& w = frame.windows.at(0);
    EXPECT_EQ(w.scale, 1.0f);
    EXPECT_EQ(w.quad, (Quad{Point{560, 315}, Point{1360, 315}, Point{1360, 765}, Point{560, 765}}));
    EXPECT_EQ(w.chrome_quad, (Quad{Point{536, 185}, Point{1384, 185}, Point{1384, 951}, Point{536, 951}}));
    EXPECT_EQ(w.cursor, (Point{400, 225}));
    EXPECT_TRUE(w.inside);
  }
}

TEST(SpatialProjection, DefaultsForUnknownIdsAndEmptyLists) {
  Workspace ws;
  ws.scale = 1.5f;
  const ResolvedFrame frame = resolve(ws, space_optics(), {9}, std::nullopt, {960, 540});
  ASSERT_EQ(frame.windows.size(), 1u);
  EXPECT_EQ(frame.windows[0].width, 1920.0f);
  EXPECT_EQ(frame.windows[0].height, 1080.0f);
  EXPECT_EQ(frame.windows[0].scale, vorta::workspace::default_zoom(space_optics()) * 1.5f);
  EXPECT_TRUE(ws.tiles.empty());  // resolving reads only

  const ResolvedFrame none = resolve(ws, space_optics(), {}, std::nullopt, {960, 540});
  EXPECT_TRUE(none.windows.empty());
  EXPECT_FALSE(none.hovered);
}

TEST(SpatialProjection, HoverGoesToThePreferredWindowElseTheFirstInOrder) {
  const Workspace ws = with_tiles({1, 2, 3}, 0.05f, 0.02f, 1200, 700);
  Workspace apart = ws;
  apart.set_custom_pos(3, -1.0f, 0.0f);  // not under the cursor
  struct Case {
    const Workspace* ws;
    std::vector<std::uint32_t> ids;
    std::optional<std::uint32_t> preferred;
    std::uint32_t expected;
  } cases[] = {
      {&ws, {1, 2, 3}, std::nullopt, 1},
      {&ws, {2, 1, 3}, std::nullopt, 2},
      {&ws, {1, 2, 3}, 2, 2},
      {&ws, {1, 2, 3}, 7, 1},     // a preferred id not in the list
      {&apart, {3, 2, 1}, 3, 2},  // the preferred window is not under the cursor
  };
  for (const Case& c : cases) {
    const ResolvedFrame frame = resolve(*c.ws, space_optics(), c.ids, c.preferred, {1000, 560});
    EXPECT_TRUE(frame.hovered);
    EXPECT_EQ(frame.hovered_id, c.expected) << c.ids[0] << " " << c.preferred.value_or(0);
  }
}

TEST(SpatialProjection, TheNoCursorSentinelHoversNothing) {
  const Workspace ws = with_tiles({1, 2}, 0, 0, 1920, 1080);
  for (const Optics& o : {space_optics(), flat_optics()}) {
    const ResolvedFrame frame = resolve(ws, o, {1, 2}, 1u, {kNoCursor, kNoCursor});
    EXPECT_FALSE(frame.hovered);
    for (const WindowFrame& w : frame.windows) EXPECT_FALSE(w.inside);
  }
}

TEST(SpatialProjection, QuadsMoveByWholePixelsWhileTheirShapeFollowsTheExactProjection) {
  const Workspace ws = with_tiles({1}, 0.1f, 0.05f, 1600, 900);
  const Optics o = space_optics();
  const float z = vorta::workspace::default_zoom(o);
  std::optional<Point> first;
  for (int i = 0; i <= 40; ++i) {
    const HeadAngles head{i * 1e-5f, -i * 0.7e-5f, 0.0f};  // steps of a fiftieth of a pixel
    const WindowFrame w = resolve(ws, o, {1}, std::nullopt, {0, 0}, head).windows.at(0);
    const Point c = centre(w.quad);
    EXPECT_NEAR(c.x - 960.0f, std::round(c.x - 960.0f), 1e-3f) << i;
    EXPECT_NEAR(c.y - 540.0f, std::round(c.y - 540.0f), 1e-3f) << i;
    if (!first) first = c;
    EXPECT_LE(std::fabs(c.x - first->x), 1.001f) << i;
    EXPECT_LE(std::fabs(c.y - first->y), 1.001f) << i;
    const auto exact = spatial_window_rect(false, head.yaw, head.pitch, 0, 0.1f, 0.05f, -800 * z, -450 * z, 800 * z,
                                           450 * z, o.focal, o.curvature);
    EXPECT_NEAR(w.quad[1].x - w.quad[0].x, exact[1].x - exact[0].x, 1e-3f) << i;
    EXPECT_NEAR(w.quad[2].y - w.quad[1].y, exact[3].y - exact[1].y, 1e-3f) << i;
  }

  // `head` places the quad, `head_view` shapes it: changing only the latter keeps the snapped centre.
  const HeadAngles head{0.02f, 0.01f, 0};
  const Point placed = centre(resolve(ws, o, {1}, std::nullopt, {0, 0}, head).windows[0].quad);
  const WindowFrame shaped = resolve(ws, o, {1}, std::nullopt, {0, 0}, head, HeadAngles{0.05f, 0.01f, 0.1f}).windows[0];
  EXPECT_NEAR(centre(shaped.quad).x, placed.x, 1e-3f);
  EXPECT_NEAR(centre(shaped.quad).y, placed.y, 1e-3f);
  EXPECT_NE(shaped.quad[0].y, shaped.quad[1].y);  // rolled by head_view
}

TEST(SpatialProjection, MatrixProductIsColumnMajorAB) {
  Mat4 a{};
  Mat4 b{};
  for (int i = 0; i < 16; ++i) {
    a[i] = static_cast<float>(i + 1);
    b[i] = static_cast<float>(16 - i);
  }
  const Mat4 c = mat4_mul(a, b);
  // Row 1, column 2: sum over k of a(1, k) * b(k, 2).
  float expected = 0;
  for (int k = 0; k < 4; ++k) expected += a[k * 4 + 1] * b[2 * 4 + k];
  EXPECT_EQ(c[2 * 4 + 1], expected);
  EXPECT_NE(c, mat4_mul(b, a));
}

}  // namespace
