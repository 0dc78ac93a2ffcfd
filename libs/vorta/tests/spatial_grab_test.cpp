#include "vorta/spatial_grab.hpp"
#include "vorta/testing/optics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace vorta::spatial_grab;
using vorta::testing::flat_optics;
using vorta::testing::space_optics;
using vorta::workspace::default_zoom;
using vorta::workspace::Direction;
using vorta::workspace::Optics;
using vorta::workspace::Size;
using vorta::workspace::Workspace;

Workspace one_tile(Direction pos, Size size) {
  Workspace ws;
  ws.set_custom_pos(1, pos.yaw, pos.pitch);
  ws.set_custom_size(1, size.width, size.height);
  return ws;
}

const std::vector<std::uint32_t> kIds{1};

TEST(Grab, MoveKeepsThePickUpOffsetExactly) {
  // Dyadic values keep every sum exact, so the tile moves by exactly the cursor's step.
  struct Case {
    float scale, offset_yaw, offset_pitch;
  } cases[] = {{1, 0, 0}, {2, 0.5f, -0.25f}, {0.5f, -0.125f, 0.0625f}};
  for (const Case& c : cases) {
    Workspace ws = one_tile({0.25f, 0.125f}, {1920, 1080});
    ws.scale = c.scale;
    ws.offset_yaw = c.offset_yaw;
    ws.offset_pitch = c.offset_pitch;
    const auto before = ws.angular(1, kIds, space_optics());
    const Grab g = Grab::begin(ws, space_optics(), kIds, 1, {before.yaw + 0.0625f, before.pitch - 0.03125f}, kMove);
    EXPECT_EQ(g.vector, (Direction{0.0625f, -0.03125f}));
    EXPECT_EQ(g.mode, kMove);
    g.step(ws, space_optics(), kIds, {before.yaw + 0.0625f + 0.125f, before.pitch - 0.03125f + 0.0625f}, 1.6f, 0);
    const auto after = ws.angular(1, kIds, space_optics());
    EXPECT_EQ(after.yaw, before.yaw + 0.125f) << c.scale;
    EXPECT_EQ(after.pitch, before.pitch + 0.0625f) << c.scale;
    EXPECT_EQ(after.width, before.width);  // a move leaves the size alone
  }
}

TEST(Grab, SpaceMovesStopAt150DegreesAcrossAnd70Up) {
  struct Case {
    float scale;
    Direction cursor, expected;
  } cases[] = {
      {1, {10, 10}, {2.618f, 1.222f}},
      {1, {-10, -10}, {-2.618f, -1.222f}},
      {2, {10, -10}, {2.618f / 2, -1.222f / 2}},  // the stored position is half the clamped target
  };
  for (const Case& c : cases) {
    Workspace ws = one_tile({0, 0}, {1920, 1080});
    ws.scale = c.scale;
    const Grab g = Grab::begin(ws, space_optics(), kIds, 1, {0, 0}, kMove);
    g.step(ws, space_optics(), kIds, c.cursor, 1.6f, 0);
    EXPECT_EQ(*ws.find(1)->custom_pos, c.expected) << c.cursor.yaw;
  }
}

TEST(Grab, FlatMovesStopAtTheGapsAndInsets) {
  // 1920 x 1080 screen, F 1000, u 1: gap 12, top inset 76, bottom inset 82 plus the band. An 800 x 450 tile.
  const Optics o = flat_optics();
  struct Case {
    Direction cursor;
    float band;
    float x, y;  // the tile's centre in pixels from the view centre, y up
  } cases[] =
      {
          {{1.4f, 0}, 0, 960 - 12 - 400, 0},        {{-1.4f, 0}, 0, -(960 - 12 - 400), 0},
          {{0, 1.4f}, 0, 0, 540 - 76 - 225},        {{0, -1.4f}, 0, 0, 82 - 540 + 225},
          {{0, -1.4f}, 50, 0, 82 + 50 - 540 + 225},  // a band below the tile keeps it higher
          {{0, -1.4f}, -50, 0, 82 - 540 + 225},      // a negative band counts as none
      };
  for (const Case& c : cases) {
    Workspace ws = one_tile({0, 0}, {800, 450});
    const Grab g = Grab::begin(ws, o, kIds, 1, {0, 0}, kMove);
    g.step(ws, o, kIds, c.cursor, 1, c.band);
    const Direction p = *ws.find(1)->custom_pos;
    EXPECT_NEAR(std::tan(p.yaw) * o.focal, c.x, 1e-3f) << c.cursor.yaw << " " << c.band;
    EXPECT_NEAR(std::tan(p.pitch) * o.focal, c.y, 1e-3f) << c.cursor.pitch << " " << c.band;
  }

  // A tile wider than the room it has stays in the middle.
  Workspace wide = one_tile({0, 0}, {2000, 450});
  Grab::begin(wide, o, kIds, 1, {0, 0}, kMove).step(wide, o, kIds, {0.5f, 0}, 1, 0);
  EXPECT_NEAR(wide.find(1)->custom_pos->yaw, 0.0f, 1e-6f);
}

// The top corners of a tile in the space layout, as base directions.
Direction top_corner(const Workspace& ws, const Optics& o, bool right) {
  const auto* t = ws.find(1);
  const float z = t->zoom.value_or(default_zoom(o));
  const float hx = std::atan(z * t->custom_size->width / 2 / o.focal);
  const float hy = std::atan(z * t->custom_size->height / 2 / o.focal);
  return Direction{t->custom_pos->yaw + (right ? hx : -hx), t->custom_pos->pitch + hy};
}

TEST(Grab, SpaceResizeKeepsTheOppositeTopCornerAndTheLockedRatio) {
  const Optics o = space_optics();
  for (const GrabMode mode : {kResizeFromTopLeft, kResizeFromTopRight}) {
    for (const bool locked : {false, true}) {
      Workspace ws = one_tile({0.1f, 0.05f}, {1600, 900});
      if (locked) ws.set_aspect_lock(1, true, 16.0f / 9.0f);
      const bool right = mode == kResizeFromTopRight;
      const Direction corner = top_corner(ws, o, right);
      const Grab g = Grab::begin(ws, o, kIds, 1, {0, 0}, mode);
      EXPECT_NEAR(g.vector.yaw, corner.yaw, 1e-6f);
      EXPECT_NEAR(g.vector.pitch, corner.pitch, 1e-6f);

      // Drag the free bottom corner outward by a wide, flat step.
      const Direction drag{right ? corner.yaw - 0.9f : corner.yaw + 0.9f, corner.pitch - 0.3f};
      g.step(ws, o, kIds, drag, 1.6f, 0);
      const Size size = *ws.find(1)->custom_size;
      const Direction kept = top_corner(ws, o, right);
      EXPECT_NEAR(kept.yaw, corner.yaw, 1e-5f) << int(mode) << locked;
      EXPECT_NEAR(kept.pitch, corner.pitch, 1e-5f) << int(mode) << locked;
      if (locked) {
        EXPECT_NEAR(size.width / size.height, 16.0f / 9.0f, 1e-5f);
      } else {
        EXPECT_GT(size.width / size.height, 2.5f);  // width and height follow the cursor independently
      }
    }
  }

  // Dragged past the fixed corner: the smallest tile, 360 u x 220 u as drawn, not a mirrored one.
  Workspace ws = one_tile({0, 0}, {1600, 900});
  const Grab g = Grab::begin(ws, o, kIds, 1, {0, 0}, kResizeFromTopLeft);
  g.step(ws, o, kIds, {g.vector.yaw - 0.5f, g.vector.pitch + 0.5f}, 1.6f, 0);
  const float z = default_zoom(o);
  EXPECT_NEAR(ws.find(1)->custom_size->width, 360 * 1.6f / z, 1e-3f);
  EXPECT_NEAR(ws.find(1)->custom_size->height, 220 * 1.6f / z, 1e-3f);
}

TEST(Grab, FlatResizeKeepsTheTopCornerInPixelsAndStopsAtTheGap) {
  const Optics o = flat_optics();
  Workspace ws = one_tile({0, 0}, {800, 450});
  ws.scale = 1.25f;
  // Top-right corner, pixels from the view centre (y up): (400, 225) times the workspace scale.
  const Grab g = Grab::begin(ws, o, kIds, 1, {0, 0}, kResizeFromTopRight);
  EXPECT_NEAR(std::tan(g.vector.yaw) * o.focal, 500, 1e-3f);
  EXPECT_NEAR(std::tan(g.vector.pitch) * o.focal, 281.25f, 1e-3f);

  // Drag the bottom-left corner far left: the width stops at the left gap, the top-right corner stays.
  g.step(ws, o, kIds, {-1.4f, std::atan(-100.0f / o.focal)}, 1, 0);
  const auto* t = ws.find(1);
  const float z = 1.25f;
  const float left = std::tan(t->custom_pos->yaw * z) * o.focal - t->custom_size->width * z / 2;
  const float right = std::tan(t->custom_pos->yaw * z) * o.focal + t->custom_size->width * z / 2;
  const float top = std::tan(t->custom_pos->pitch * z) * o.focal + t->custom_size->height * z / 2;
  const float bottom = std::tan(t->custom_pos->pitch * z) * o.focal - t->custom_size->height * z / 2;
  EXPECT_NEAR(left, -960 + 12, 1e-2f);
  EXPECT_NEAR(right, 500, 1e-2f);
  EXPECT_NEAR(top, 281.25f, 1e-2f);
  EXPECT_NEAR(bottom, -100, 1e-2f);
}

TEST(Grab, SteppingAGrabWhoseTileWasClosedCreatesTheTileAgain) {
  for (const GrabMode mode : {kMove, kResizeFromTopLeft}) {
    Workspace ws = one_tile({0.2f, 0.1f}, {1600, 900});
    const Grab g = Grab::begin(ws, space_optics(), kIds, 1, {0.25f, 0.125f}, mode);
    ws.close_window(1);
    ASSERT_EQ(ws.find(1), nullptr);
    g.step(ws, space_optics(), kIds, {0.5f, -0.25f}, 1.6f, 0);
    const auto* t = ws.find(1);
    ASSERT_NE(t, nullptr) << int(mode);
    EXPECT_EQ(t->kind, vorta::workspace::TileKind::Implicit);
    EXPECT_FALSE(t->slot.has_value());
    ASSERT_TRUE(t->custom_pos.has_value());
    if (mode == kMove) {
      EXPECT_EQ(*t->custom_pos, (Direction{0.5f - g.vector.yaw, -0.25f - g.vector.pitch}));
      EXPECT_FALSE(t->custom_size.has_value());
    } else {
      EXPECT_TRUE(t->custom_size.has_value());
    }
  }

  // A mode that is neither a move nor a resize steps nothing.
  Workspace ws = one_tile({0.2f, 0.1f}, {1600, 900});
  const Workspace before = ws;
  Grab::begin(ws, space_optics(), kIds, 1, {0, 0}, kNoGrab).step(ws, space_optics(), kIds, {1, 1}, 1.6f, 0);
  EXPECT_EQ(ws, before);
}

TEST(Grab, FlatBoundsFromANaNViewDoNotEndTheProcess) {
  Optics o = flat_optics();
  o.view_width = std::numeric_limits<float>::quiet_NaN();
  Workspace ws = one_tile({0, 0}, {800, 450});
  Grab::begin(ws, o, kIds, 1, {0, 0}, kMove).step(ws, o, kIds, {0.1f, 0.05f}, 1, 0);
  // The horizontal bounds are NaN: the target is kept; the vertical ones still apply.
  EXPECT_NEAR(ws.find(1)->custom_pos->yaw, 0.1f, 1e-6f);
  EXPECT_NEAR(ws.find(1)->custom_pos->pitch, 0.05f, 1e-6f);
}

}  // namespace
