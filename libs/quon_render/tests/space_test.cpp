/*
 * Checks how a space places its monitors and what it keeps or drops when they or the optics
 * change. In the spatial kind a monitor gets its saved place and size or is fitted to the view; in
 * the screen kind the monitors share one row that is laid out again on each change. Displays are
 * the caller's ids, while tiles are the space's own and index its caches and stack. Tests that
 * need cached configs, views or an attached chrome first run frames through the fixture's Driver.
 */
#include "quon_render/space.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "space_fixture.hpp"

namespace {

using namespace quon_render::space;
using namespace quon_render::space::fixture;
using vorta::workspace::Size;

// Only for tiles that exist: the result of find is dereferenced unchecked. A tile without a custom
// size throws from value().
Size custom_size(const Space& sp, std::uint32_t tile) { return sp.workspace.find(tile)->custom_size.value(); }
float custom_yaw(const Space& sp, std::uint32_t tile) { return sp.workspace.find(tile)->custom_pos.value().yaw; }

TEST(SpaceOptics, ScaleFieldOfViewAndTheCachesASmallFocalChangeKeeps) {
  Space sp = make_space(true);
  EXPECT_FLOAT_EQ(sp.ui_scale, 1.6f);
  // This is 0.85 of the view's horizontal angle: 2 * atan(960 / 1400) is about 68.88 degrees, and
  // 0.85 of that is 58.546.
  EXPECT_NEAR(sp.optics.monitor_fov, 58.546f, 5e-4f);
  EXPECT_EQ(sp.optics.view_width, 1920);
  EXPECT_EQ(sp.optics.focal, 1400);
  EXPECT_EQ(sp.optics.width, 1920);
  EXPECT_EQ(sp.optics.height, 1080);
  EXPECT_EQ(sp.optics.curvature, 1.0f);
  EXPECT_EQ(sp.optics.ui_scale, 1.6f);
  EXPECT_EQ(sp.optics.flat, 0);
  EXPECT_EQ(make_space(false).optics.flat, 1);

  sp.add_monitor(10, 1920, 1080, 1, std::nullopt);
  Driver d(sp);
  // One frame fills both caches, which the calls to set_optics below then keep or drop.
  d.frame();
  ASSERT_EQ(sp.configs.size(), 1u);
  ASSERT_EQ(sp.views.size(), 1u);

  // Same size, focal within 0.5: nothing changes.
  sp.set_optics(1920, 1080, 1400.45f);
  // The stored focal length stays at 1400 and does not creep to 1400.45, so later small changes
  // are still measured from the old value.
  EXPECT_EQ(sp.optics.focal, 1400);
  EXPECT_EQ(sp.configs.size(), 1u);
  EXPECT_EQ(sp.views.size(), 1u);

  // A focal length of 0 falls back to 39.1 degrees and drops the caches.
  sp.set_optics(1920, 1080, 0);
  EXPECT_EQ(sp.optics.monitor_fov, 39.1f);
  // Only the field of view gets the fallback; the focal length is stored as given.
  EXPECT_EQ(sp.optics.focal, 0);
  EXPECT_TRUE(sp.configs.empty());
  EXPECT_TRUE(sp.views.empty());

  // A smaller view scales the interface down.
  sp.set_optics(1280, 720, 1400);
  EXPECT_FLOAT_EQ(sp.ui_scale, 1280.0f / 1920.0f * 1.6f);
  EXPECT_EQ(sp.optics.ui_scale, sp.ui_scale);
  EXPECT_EQ(sp.view_size, (std::array<float, 2>{1280, 720}));

  // The same rule when the space is made.
  EXPECT_EQ(make_space(true, kEnglish, 1920, 1080, 0).optics.monitor_fov, 39.1f);
  // A negative focal length is treated like 0.
  EXPECT_EQ(make_space(true, kEnglish, 1920, 1080, -3).optics.monitor_fov, 39.1f);
}

TEST(SpaceAdd, SpaceKindFitsEachMonitorToTheView) {
  struct Case {
    std::uint32_t width, height;
    Size size;
    float aspect;
  };
  // The monitor is made as large as the 1920 x 1080 view allows at its own aspect. The upright one
  // is limited by height, 1080 * 0.5625 = 607.5 wide; the 32:9 one by width, 1920 / 3.556 = 540
  // high.
  const Case cases[] = {
      {1280, 720, {1920, 1080}, 1280.0f / 720.0f},  // equal ratios: the width rule
      {1080, 1920, {607.5f, 1080}, 0.5625f},
      {3840, 1080, {1920, 540}, 3840.0f / 1080.0f},
      {1000, 0, {1920, 1080}, 16.0f / 9.0f},  // no height: 16 / 9
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    Space sp = make_space(true);
    const std::uint32_t tile = sp.add_monitor(7, c.width, c.height, 2, std::nullopt);
    EXPECT_EQ(tile, 1u);
    EXPECT_EQ(custom_size(sp, tile), c.size);
    EXPECT_FLOAT_EQ(sp.monitors.at(0).aspect, c.aspect);
    EXPECT_FLOAT_EQ(sp.workspace.find(tile)->aspect_lock.value(), c.aspect);
    EXPECT_EQ(sp.workspace.find(tile)->kind, vorta::workspace::TileKind::Monitor);
    // Without a saved position the monitor does not count as placed, and the row stays empty
    // because only the screen kind uses it.
    EXPECT_FALSE(sp.monitors.at(0).placed);
    EXPECT_TRUE(sp.row.empty());
    // Looked up by display id 7, not by the tile id 1.
    const auto a = sp.arrangement(7);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->size, (std::array<float, 2>{c.size.width, c.size.height}));
  }
}

TEST(SpaceAdd, SpaceKindTakesTheSavedPlaceAndReportsItScaledAndPanned) {
  Space sp = make_space(true);
  const std::uint32_t a = sp.add_monitor(
      10, 1920, 1080, 1, SavedPlacement{std::array<float, 2>{0.4f, 0.1f}, std::array<float, 2>{800, 450}});
  // A saved placement with neither position nor size acts like none at all: the tile gets no
  // custom position.
  const std::uint32_t b = sp.add_monitor(11, 1920, 1080, 2, SavedPlacement{std::nullopt, std::nullopt});
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(custom_size(sp, a), (Size{800, 450}));
  EXPECT_EQ(sp.workspace.find(a)->custom_pos, (vorta::workspace::Direction{0.4f, 0.1f}));
  EXPECT_FALSE(sp.workspace.find(b)->custom_pos.has_value());
  EXPECT_EQ(sp.stack, (std::vector<std::uint32_t>{b, a}));  // new monitors go to the bottom

  // The reported yaw is scaled first and panned after: 0.4 * 2 + 0.05 = 0.85. Pitch is only
  // scaled, 0.1 * 2 = 0.2, as no pitch offset is set here. The size comes back unscaled.
  sp.workspace.scale = 2;
  sp.workspace.offset_yaw = 0.05f;
  const auto p = sp.arrangement(10);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->display, 10u);
  EXPECT_FLOAT_EQ(p->pos->at(0), 0.85f);
  EXPECT_FLOAT_EQ(p->pos->at(1), 0.2f);
  EXPECT_EQ(p->size, (std::array<float, 2>{800, 450}));

  const auto ang = sp.angular(10);
  ASSERT_TRUE(ang.has_value());
  EXPECT_FLOAT_EQ(ang->yaw, 0.85f);
  EXPECT_FALSE(sp.arrangement(99).has_value());
  EXPECT_FALSE(sp.angular(99).has_value());
}

TEST(SpaceAdd, TheFocusStaysWhereItWas) {
  Space sp = make_space(true);
  const std::uint32_t a = sp.add_monitor(10, 1920, 1080, 1, std::nullopt);
  EXPECT_EQ(sp.workspace.focus, a);  // nothing had the focus
  sp.add_monitor(11, 1920, 1080, 2, std::nullopt);
  sp.add_monitor(12, 1920, 1080, 3, std::nullopt);
  EXPECT_EQ(sp.workspace.focus, a);

  // The same rule holds in the screen kind, where each addition also lays out the row again.
  Space screen = make_space(false);
  const std::uint32_t c = screen.add_monitor(10, 1920, 1080, 1, std::nullopt);
  screen.add_monitor(11, 1920, 1080, 2, std::nullopt);
  EXPECT_EQ(screen.workspace.focus, c);
}

TEST(SpaceAdd, ScreenKindGrowsTheRowAlternatelyAndSortsPlacedMonitorsByYaw) {
  Space sp = make_space(false);
  for (std::uint32_t d = 10; d < 13; ++d) sp.add_monitor(d, 1920, 1080, d - 9, std::nullopt);
  // Tile 1 starts the row, tile 2 goes to its left and tile 3 to its right.
  EXPECT_EQ(sp.row, (std::vector<std::uint32_t>{2, 1, 3}));
  // Left to right on the screen in row order, equal heights, centred on the middle.
  EXPECT_LT(custom_yaw(sp, 2), custom_yaw(sp, 1));
  EXPECT_LT(custom_yaw(sp, 1), custom_yaw(sp, 3));
  EXPECT_NEAR(custom_yaw(sp, 1), 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(custom_yaw(sp, 2), -custom_yaw(sp, 3));
  EXPECT_EQ(custom_size(sp, 1), custom_size(sp, 2));
  EXPECT_FLOAT_EQ(custom_size(sp, 1).width, custom_size(sp, 1).height * 16.0f / 9.0f);
  // Three 16:9 monitors with two gaps of 2 m (m = 12 u) fill the view's width.
  const float m = 12.0f * sp.ui_scale;
  // The tangent of the yaw times the focal length gives the centre's distance from the middle in
  // pixels; half the width then leads to the right edge.
  const float right = std::tan(custom_yaw(sp, 3)) * 1400.0f + custom_size(sp, 3).width / 2.0f;
  // With m = 19.2 the row spans 1920 - 38.4 pixels, so its right edge lies at 940.8. The tolerance
  // absorbs the rounding of the trip through the angle.
  EXPECT_NEAR(right, (1920.0f - 2.0f * m) / 2.0f, 0.05f);
  // In the screen kind the arrangement carries no size.
  const auto a = sp.arrangement(10);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->size.has_value());
  EXPECT_FLOAT_EQ(a->pos->at(0), custom_yaw(sp, 1));

  Space placed = make_space(false);
  const float yaws[] = {0.3f, -0.2f, 0.1f};
  for (std::uint32_t i = 0; i < 3; ++i) {
    placed.add_monitor(20 + i, 1920, 1080, i + 1, SavedPlacement{std::array<float, 2>{yaws[i], 0}, std::nullopt});
    EXPECT_TRUE(placed.monitors.back().placed);
    // The saved yaw is kept unchanged on the monitor, apart from the angle that the row layout
    // gives its tile, and it is this yaw that orders the row.
    EXPECT_EQ(placed.monitors.back().yaw, yaws[i]);
  }
  EXPECT_EQ(placed.row, (std::vector<std::uint32_t>{2, 3, 1}));  // yaws -0.2, 0.1, 0.3
}

TEST(SpaceAdd, ScreenKindRowFitsTheCellHeight) {
  // One monitor is limited by the grid cell's height, not by the view's width.
  Space sp = make_space(false);
  sp.add_monitor(10, 1920, 1080, 1, std::nullopt);
  const float u = sp.ui_scale;
  // With u = 1.6 the strips above and below take 121.6 and 131.2, which leaves 827.2. At 16:9 that
  // is about 1471 wide, well within the view, so the height is what limits the monitor.
  const float cell = 1080.0f - (64.0f * u + 12.0f * u) - (70.0f * u + 12.0f * u);
  EXPECT_FLOAT_EQ(custom_size(sp, 1).height, cell);
  EXPECT_FLOAT_EQ(custom_size(sp, 1).width, cell * 16.0f / 9.0f);
}

TEST(SpaceRemove, TheBusyChromeMachineIsResetOnlyForItsOwnTile) {
  Space sp = make_space(true);
  // The two monitors are small and set apart to the left and right, so the pointer can rest on one
  // title without touching the other window.
  const std::uint32_t a =
      sp.add_monitor(10, 1920, 1080, 1, SavedPlacement{std::array<float, 2>{-0.3f, 0}, std::array<float, 2>{640, 360}});
  const std::uint32_t b =
      sp.add_monitor(11, 1920, 1080, 2, SavedPlacement{std::array<float, 2>{0.3f, 0}, std::array<float, 2>{640, 360}});
  Driver d(sp);
  // The first frame has to come before layout and on_view, which read the windows of the last
  // tick.
  d.frame();
  // Resting on the title attaches the chrome to this tile, the state that the two removals below
  // treat differently.
  d.frame_at(d.on_view(a, centre(d.layout(a).title)));
  ASSERT_EQ(sp.chrome.window, a);
  ASSERT_EQ(sp.configs.count(b), 1u);

  const vorta::workspace::Workspace before = sp.workspace;
  sp.remove_monitor(99);  // an unknown display changes nothing
  EXPECT_EQ(sp.workspace, before);
  EXPECT_EQ(sp.monitors.size(), 2u);

  // The other tile goes: its stack entry and caches are dropped, while the attached chrome stays
  // where it is.
  sp.remove_monitor(11);
  EXPECT_EQ(sp.chrome.window, a);
  EXPECT_EQ(sp.workspace.find(b), nullptr);
  EXPECT_EQ(sp.stack, (std::vector<std::uint32_t>{a}));
  EXPECT_EQ(sp.configs.count(b), 0u);
  EXPECT_EQ(sp.views.count(b), 0u);

  // Now the tile that holds the chrome goes, so the chrome must let go of it and return to idle.
  sp.remove_monitor(10);
  EXPECT_FALSE(sp.chrome.window.has_value());
  EXPECT_EQ(sp.chrome.mode, vorta::chrome_state::Mode::Idle);
  EXPECT_TRUE(sp.monitors.empty());
  EXPECT_TRUE(sp.stack.empty());

  // A new monitor never reuses a tile id.
  EXPECT_EQ(sp.add_monitor(12, 1920, 1080, 1, std::nullopt), 3u);
}

TEST(SpaceRemove, ScreenKindClosesTheGapInTheRow) {
  Space sp = make_space(false);
  for (std::uint32_t d = 10; d < 13; ++d) sp.add_monitor(d, 1920, 1080, d - 9, std::nullopt);
  // Taken before the removal, as the remaining tiles are resized at once.
  const float wide = custom_size(sp, 1).width;
  sp.remove_monitor(10);  // tile 1, in the middle
  EXPECT_EQ(sp.row, (std::vector<std::uint32_t>{2, 3}));
  // Two monitors share the width that three had: about 921.6 each instead of 601.6, still below
  // the height limit.
  EXPECT_GT(custom_size(sp, 2).width, wide);
  EXPECT_FLOAT_EQ(custom_yaw(sp, 2), -custom_yaw(sp, 3));
}

TEST(SpaceReplace, KeepsTileKeyAndHeightAndFollowsTheNewAspect) {
  Space sp = make_space(true);
  const std::uint32_t tile = sp.add_monitor(10, 1920, 1080, 4, std::nullopt);
  // Fills the config entry, so that its absence after the replacement means something.
  sp.cached_config(tile);
  Driver d(sp);
  d.frame();
  ASSERT_EQ(sp.views.count(tile), 1u);

  sp.replace_monitor(10, 11, 1080, 1920);
  const Monitor& m = sp.monitors.at(0);
  EXPECT_EQ(m.tile, tile);
  EXPECT_EQ(m.key, 4u);
  EXPECT_EQ(m.display, 11u);
  EXPECT_EQ(m.width, 1080u);
  EXPECT_EQ(m.height, 1920u);
  EXPECT_FLOAT_EQ(m.aspect, 0.5625f);
  // The height of 1080 is kept and the width follows the new aspect: 1080 * 0.5625 = 607.5.
  EXPECT_EQ(custom_size(sp, tile), (Size{607.5f, 1080}));
  EXPECT_FLOAT_EQ(sp.workspace.find(tile)->aspect_lock.value(), 0.5625f);
  // Both caches have to go, since the tile id stays the same and would otherwise still find the
  // old monitor's entries.
  EXPECT_EQ(sp.configs.count(tile), 0u);
  EXPECT_EQ(sp.views.count(tile), 0u);

  // A height of 0 keeps the aspect; an unknown display changes nothing.
  sp.replace_monitor(11, 12, 500, 0);
  EXPECT_FLOAT_EQ(sp.monitors.at(0).aspect, 0.5625f);
  // The replacement itself still takes place; only the aspect is left as it was.
  EXPECT_EQ(sp.monitors.at(0).display, 12u);
  // Copies taken beforehand, so that the whole state can be compared and not just a few fields.
  const std::vector<Monitor> monitors = sp.monitors;
  const vorta::workspace::Workspace before = sp.workspace;
  sp.replace_monitor(99, 13, 1280, 720);
  EXPECT_EQ(sp.monitors, monitors);
  EXPECT_EQ(sp.workspace, before);
}

TEST(SpaceReplace, ScreenKindRelaysTheRowWithTheNewAspect) {
  Space sp = make_space(false);
  sp.add_monitor(10, 1920, 1080, 1, std::nullopt);
  sp.add_monitor(11, 1920, 1080, 2, std::nullopt);
  sp.replace_monitor(11, 12, 1080, 1920);
  // The upright monitor narrows to its own aspect, while the row keeps both at one common height.
  EXPECT_FLOAT_EQ(custom_size(sp, 2).width, custom_size(sp, 2).height * 0.5625f);
  EXPECT_EQ(custom_size(sp, 1).height, custom_size(sp, 2).height);
}

}  // namespace
