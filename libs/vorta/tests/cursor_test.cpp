#include "vorta/cursor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using namespace vorta::cursor;

constexpr float kPi = std::numbers::pi_v<float>;

TEST(ScreenLeashed, CursorInViewIsDrawnWithoutMoving) {
  WorldCursor c{0, 0};
  const ScreenPoint p = c.screen_leashed(HeadAngles{0, 0, 0}, 1920, 1080, 1000);
  EXPECT_EQ(p.x, 960.0f);
  EXPECT_EQ(p.y, 540.0f);
  EXPECT_FALSE(p.leashed);

  // Above and to the right of the gaze: x grows, y shrinks (y runs downward).
  WorldCursor d{0.1f, 0.05f};
  const ScreenPoint q = d.screen_leashed(HeadAngles{0, 0, 0}, 1920, 1080, 1000);
  EXPECT_FLOAT_EQ(q.x, 960.0f + std::tan(0.1f) * 1000.0f);
  EXPECT_FLOAT_EQ(q.y, 540.0f - std::tan(0.05f) * 1000.0f);
  EXPECT_FALSE(q.leashed);
  EXPECT_EQ(d.yaw, 0.1f);
  EXPECT_EQ(d.pitch, 0.05f);
}

TEST(ScreenLeashed, YawDifferenceWrapsAcrossTheBack) {
  // 3.0 against -3.0 is 0.283 to the left, not 6.0 to the right.
  WorldCursor c{3.0f, 0};
  const ScreenPoint p = c.screen_leashed(HeadAngles{-3.0f, 0, 0}, 1920, 1080, 1000);
  EXPECT_FALSE(p.leashed);
  EXPECT_NEAR(p.x, 960.0 + std::tan(6.0 - 2 * std::numbers::pi) * 1000.0, 0.05);
  EXPECT_LT(p.x, 960.0f);
}

TEST(ScreenLeashed, CursorOffTheViewIsPulledToTheEdgeAndCarriedAlong) {
  const float deg80 = 80.0f * kPi / 180.0f;
  WorldCursor c{0.3f + deg80, 0.1f};
  ScreenPoint p = c.screen_leashed(HeadAngles{0.3f, 0.1f, 0}, 1920, 1080, 1000);
  EXPECT_EQ(p.x, 1919.0f);
  EXPECT_EQ(p.y, 540.0f);
  EXPECT_TRUE(p.leashed);
  EXPECT_FLOAT_EQ(c.yaw, 0.3f + std::atan2(959.0f, 1000.0f));
  EXPECT_FLOAT_EQ(c.pitch, 0.1f);

  // The head turns away: the cursor stays at the edge, now relative to the new gaze.
  p = c.screen_leashed(HeadAngles{-0.2f, 0.1f, 0}, 1920, 1080, 1000);
  EXPECT_EQ(p.x, 1919.0f);
  EXPECT_TRUE(p.leashed);
  EXPECT_FLOAT_EQ(c.yaw, -0.2f + std::atan2(959.0f, 1000.0f));

  // Straight behind the wearer: the tangent stays finite and the cursor lands on the view's edge.
  WorldCursor back{kPi - 0.1f, -2.0f};
  p = back.screen_leashed(HeadAngles{0, 0, 0}, 1920, 1080, 1000);
  EXPECT_TRUE(p.leashed);
  EXPECT_EQ(p.x, 1919.0f);
  EXPECT_EQ(p.y, 1079.0f);
  EXPECT_TRUE(std::isfinite(back.yaw));
  EXPECT_TRUE(std::isfinite(back.pitch));
}

TEST(ScreenLeashed, RollTurnsTheViewAndTheLeashTurnsBack) {
  const HeadAngles rolled{0, 0, kPi / 2};
  WorldCursor near{0.2f, 0};
  const ScreenPoint p = near.screen_leashed(rolled, 1920, 1080, 1000);
  EXPECT_FALSE(p.leashed);
  EXPECT_NEAR(p.x, 960.0f, 0.01f);
  EXPECT_FLOAT_EQ(p.y, 540.0f - std::tan(0.2f) * 1000.0f);  // right of the gaze shows above the centre

  WorldCursor far{1.0f, 0};
  const ScreenPoint q = far.screen_leashed(rolled, 1920, 1080, 1000);
  EXPECT_TRUE(q.leashed);
  EXPECT_EQ(q.y, 0.0f);
  // Un-rolled, the pulled-in cursor is still to the right of the gaze, at the edge's 540 px.
  EXPECT_NEAR(far.yaw, std::atan2(540.0f, 1000.0f), 1e-4f);
  EXPECT_NEAR(far.pitch, 0.0f, 1e-4f);
}

TEST(ResizeFree, FollowsTheCursorWithinMinimumAndMaximum) {
  // Anchor top left at (-0.2, 0.1); zoom 0.5, F 1000, limits (1920, 1080), u 1.
  const ResizeResult r = resize_free(false, {0.2f, -0.1f}, {-0.2f, 0.1f}, 0.5f, 1000, 1920, 1080, 1);
  EXPECT_FLOAT_EQ(r.width, 2000.0f * std::tan(0.2f) / 0.5f);
  EXPECT_FLOAT_EQ(r.height, 440.0f);  // 2000 tan(0.1) / 0.5 = 401 is below 220 u / z
  EXPECT_NEAR(r.yaw, 0.0f, 1e-6f);    // the centre sits halfway to the cursor
  EXPECT_FLOAT_EQ(r.pitch, 0.1f - std::atan(0.5f * 440.0f / 2.0f / 1000.0f));

  // Mirrored with the anchor on the right.
  const ResizeResult m = resize_free(true, {-0.2f, -0.1f}, {0.2f, 0.1f}, 0.5f, 1000, 1920, 1080, 1);
  EXPECT_EQ(m.width, r.width);
  EXPECT_EQ(m.height, r.height);
  EXPECT_NEAR(m.yaw, 0.0f, 1e-6f);

  // Far past the view: twice the half limits.
  const ResizeResult big = resize_free(false, {2.9f, -2.9f}, {0, 0}, 1, 1000, 1920, 1080, 1);
  EXPECT_EQ(big.width, 3840.0f);
  EXPECT_EQ(big.height, 2160.0f);
}

TEST(ResizeFree, DraggingPastTheAnchorGivesTheMinimumNotAMirror) {
  for (bool anchor_right : {false, true}) {
    const float past = anchor_right ? 0.3f : -0.3f;
    const ResizeResult r = resize_free(anchor_right, {past, 0.4f}, {0, 0}, 2, 1000, 1920, 1080, 1.6f);
    EXPECT_FLOAT_EQ(r.width, 360.0f * 1.6f / 2.0f);
    EXPECT_FLOAT_EQ(r.height, 220.0f * 1.6f / 2.0f);
    // The tile still extends away from the anchor, towards the far side.
    EXPECT_EQ(r.yaw > 0.0f, !anchor_right);
    EXPECT_LT(r.pitch, 0.0f);
  }
}

TEST(ResizeFree, LockedKeepsTheRatioAndTheLargerWantedSizeWins) {
  const float ratio = 16.0f / 9.0f;
  struct Case {
    Direction cursor;
    float width;  // expected, from max(fw, fh * ratio)
  };
  const float fw_wide = 2000.0f * std::tan(0.4f);   // cursor 0.8 right, 0.2 down
  const float fh_tall = 2000.0f * std::tan(0.35f);  // cursor 0.2 right, 0.7 down
  const Case cases[] = {
      {{0.8f, -0.2f}, fw_wide},
      {{0.2f, -0.7f}, fh_tall * ratio},
  };
  for (const auto& c : cases) {
    const ResizeResult r = resize_free_locked(false, c.cursor, {0, 0}, 1, 1000, 1920, 1080, 1, ratio);
    EXPECT_FLOAT_EQ(r.width, c.width);
    EXPECT_EQ(r.height, r.width / ratio);
    EXPECT_FLOAT_EQ(r.pitch, -std::atan(r.height / 2.0f / 1000.0f));
  }
  // The upper bound is the smaller of the two limits in widths: min(3840, 2160 * 16/9) = 3840.
  const ResizeResult big = resize_free_locked(false, {2.9f, -2.9f}, {0, 0}, 1, 1000, 1920, 1080, 1, ratio);
  EXPECT_FLOAT_EQ(big.width, 3840.0f);
  EXPECT_FLOAT_EQ(big.height, 2160.0f);
  // Past the anchor: the lower bound max(360 u, 220 u r).
  const ResizeResult small = resize_free_locked(false, {-1, 1}, {0, 0}, 1, 1000, 1920, 1080, 1, ratio);
  EXPECT_FLOAT_EQ(small.width, 220.0f * ratio);
  EXPECT_FLOAT_EQ(small.height, small.width / ratio);
}

Direction at_pixels(float x, float y) { return {std::atan(x / 1000.0f), std::atan(y / 1000.0f)}; }

TEST(ResizeInCanvas, StopsAtTheGapsAndInsets) {
  // 1920 x 1080 canvas, F 1000, u 1: gap 12, bottom inset 82. Anchor top left at (-400, 300) px.
  const Direction anchor = at_pixels(-400, 300);
  const ResizeResult r = resize_in_canvas(false, {1.4f, -1.4f}, anchor, 1, 1000, 1920, 1080, 1, 0);
  EXPECT_NEAR(r.width, 960.0f - 12.0f + 400.0f, 1e-3f);   // right edge at the right gap
  EXPECT_NEAR(r.height, 540.0f + 300.0f - 82.0f, 1e-3f);  // bottom edge at the bottom inset
  EXPECT_NEAR(std::tan(r.yaw) * 1000.0f, -400.0f + r.width / 2.0f, 1e-3f);
  EXPECT_NEAR(std::tan(r.pitch) * 1000.0f, 300.0f - r.height / 2.0f, 1e-3f);

  // A window band keeps the bottom edge higher; a combined zoom of 2 halves the stored size.
  const ResizeResult band = resize_in_canvas(false, {1.4f, -1.4f}, anchor, 2, 1000, 1920, 1080, 1, 76);
  EXPECT_NEAR(band.height, (540.0f + 300.0f - 82.0f - 76.0f) / 2.0f, 1e-3f);
  EXPECT_NEAR(band.width, r.width / 2.0f, 1e-3f);

  // Anchored on the right, the left gap stops it.
  const ResizeResult left = resize_in_canvas(true, {-1.4f, 0}, at_pixels(400, 300), 1, 1000, 1920, 1080, 1, 0);
  EXPECT_NEAR(left.width, 960.0f + 400.0f - 12.0f, 1e-3f);
  EXPECT_NEAR(std::tan(left.yaw) * 1000.0f, 400.0f - left.width / 2.0f, 1e-3f);

  // Inside the room the size follows the cursor; past the anchor it is the minimum.
  const ResizeResult mid = resize_in_canvas(false, at_pixels(200, -100), anchor, 1, 1000, 1920, 1080, 1, 0);
  EXPECT_NEAR(mid.width, 600.0f, 1e-3f);
  EXPECT_NEAR(mid.height, 400.0f, 1e-3f);
  const ResizeResult tiny = resize_in_canvas(false, at_pixels(-500, 400), anchor, 1, 1000, 1920, 1080, 1, 0);
  EXPECT_EQ(tiny.width, 360.0f);
  EXPECT_EQ(tiny.height, 220.0f);
}

TEST(ResizeInCanvas, LockedKeepsTheRatioInsideTheRoom) {
  const float ratio = 16.0f / 9.0f;
  const Direction anchor = at_pixels(-400, 300);
  // Wanted 600 wide or 400 * 16/9 = 711 in widths: the taller wish wins.
  const ResizeResult r = resize_in_canvas_locked(false, at_pixels(200, -100), anchor, 1, 1000, 1920, 1080, 1, 0, ratio);
  EXPECT_NEAR(r.width, 400.0f * ratio, 1e-2f);
  EXPECT_EQ(r.height, r.width / ratio);
  // Far away: bounded by min(room across 1348, room down 758 * 16/9 = 1347.6).
  const ResizeResult big = resize_in_canvas_locked(false, {1.4f, -1.4f}, anchor, 1, 1000, 1920, 1080, 1, 0, ratio);
  EXPECT_NEAR(big.width, 758.0f * ratio, 1e-2f);
  EXPECT_EQ(big.height, big.width / ratio);
}

}  // namespace
