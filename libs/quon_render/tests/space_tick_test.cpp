#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quon_render/space.hpp"
#include "space_fixture.hpp"

namespace {

using namespace quon_render::space;
using namespace quon_render::space::fixture;
using Kind = SpaceEvent::Kind;
using vorta::chrome_state::Mode;
using vorta::workspace::Direction;

// Monitors of 640 x 360 standing side by side at the given yaws, in the order given (displays 10, 11, ...).
Space side_by_side(std::vector<float> yaws, std::uint32_t width = 1920, std::uint32_t height = 1080) {
  Space sp = make_space(true);
  std::uint32_t display = 10;
  for (float yaw : yaws) {
    sp.add_monitor(display, width, height, display - 9,
                   SavedPlacement{std::array<float, 2>{yaw, 0}, std::array<float, 2>{640, 360}});
    ++display;
  }
  return sp;
}

Direction position(const Space& sp, std::uint32_t display) {
  const auto p = sp.arrangement(display).value();
  return Direction{p.pos->at(0), p.pos->at(1)};
}

TEST(SpaceTick, CentringEasesOverFourHundredFiftyMilliseconds) {
  Space sp = side_by_side({-0.35f, 0.35f});
  Driver d(sp);
  d.frame();
  const std::vector<SpaceEvent> events = d.choose_row(2, 0);  // "Center" on the right monitor
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(sp.centring.has_value());
  const std::uint64_t start = d.now;
  EXPECT_EQ(sp.centring->start_ms, start);
  // The left monitor stands where the centre is and takes the right one's place.
  ASSERT_EQ(sp.centring->targets.size(), 2u);
  EXPECT_EQ(sp.centring->targets[0], (CenterTarget{0.35f, 0, 2, 0, 0}));
  EXPECT_EQ(sp.centring->targets[1], (CenterTarget{-0.35f, 0, 1, 0.35f, 0}));

  d.frame(kArrangeUp, 225);
  const float e = 1.0f - std::pow(0.5f, 3.2f);
  EXPECT_NEAR(e, 0.891f, 1e-3f);
  EXPECT_NEAR(position(sp, 11).yaw, 0.35f * (1.0f - e), 1e-6f);
  EXPECT_NEAR(position(sp, 10).yaw, -0.35f + 0.7f * e, 1e-6f);
  EXPECT_TRUE(sp.centring.has_value());

  d.frame(kArrangeUp, 225);  // 450 ms: at the targets, the animation over
  EXPECT_FALSE(sp.centring.has_value());
  EXPECT_FALSE(sp.workspace.centering.has_value());
  EXPECT_EQ(position(sp, 11), (Direction{0, 0}));
  EXPECT_EQ(position(sp, 10), (Direction{0.35f, 0}));
  EXPECT_EQ(sp.workspace.focus, 2u);

  // A clock that went back counts as no time: a new centring starts from its first frame.
  d.choose_row(1, 0);
  ASSERT_TRUE(sp.centring.has_value());
  const float from = position(sp, 10).yaw;
  d.now -= 100;
  d.frame(kArrangeUp, 0);
  EXPECT_EQ(position(sp, 10).yaw, from);
}

// A monitor removed while it moves leaves no tile behind in the workspace: the frames after the removal must
// not write a position for it again (a ghost tile would keep a slot of the space layout).
TEST(SpaceTick, RemovingAMovingMonitorLeavesNoGhostTile) {
  struct Case {
    const char* name;
    std::uint32_t removed;  // display
    std::uint32_t kept;
  };
  // "Center" on the right monitor (display 11) displaces the left one (display 10): remove either mid-way.
  for (const Case& c : {Case{"centred", 11, 10}, Case{"displaced", 10, 11}}) {
    SCOPED_TRACE(c.name);
    Space sp = side_by_side({-0.35f, 0.35f});
    Driver d(sp);
    d.frame();
    d.choose_row(2, 0);
    ASSERT_TRUE(sp.centring.has_value());
    d.frame(kArrangeUp, 100);
    const std::uint32_t gone = sp.monitor_of_display(c.removed)->tile;
    const std::uint32_t kept = sp.monitor_of_display(c.kept)->tile;
    sp.remove_monitor(c.removed);
    for (int i = 0; i < 3; ++i) d.frame(kArrangeUp, 200);  // past the end of the animation
    EXPECT_FALSE(sp.centring.has_value());
    EXPECT_FALSE(sp.workspace.centering.has_value());
    EXPECT_EQ(sp.workspace.find(gone), nullptr);
    EXPECT_EQ(sp.workspace.tiles.size(), 1u);
    EXPECT_NE(sp.workspace.find(kept), nullptr);
  }

  // Removed while it is being dragged, the button still held.
  Space sp = side_by_side({-0.35f, 0.35f});
  Driver d(sp);
  d.frame();
  d.frame_at(d.on_view(1, centre(d.layout(1).title)));
  d.frame(kArrangeDown);
  d.frame(kArrangeDown, 200);
  ASSERT_TRUE(d.last.moving);
  sp.remove_monitor(10);
  TickOut out = d.frame_at({900, 500}, kArrangeDown);
  EXPECT_FALSE(out.moving);
  EXPECT_FALSE(sp.drag.has_value());
  d.frame(kArrangeUp);
  EXPECT_EQ(sp.workspace.find(1), nullptr);
  EXPECT_EQ(sp.workspace.tiles.size(), 1u);
}

TEST(SpaceTick, ChromeHiddenWithoutPointerAndRebuiltWhenItReturns) {
  Space sp = make_space(true);
  for (std::uint32_t d = 10; d < 13; ++d) sp.add_monitor(d, 1920, 1080, d - 9, std::nullopt);
  Driver d(sp);

  TickOut out = d.frame();
  EXPECT_TRUE(out.pointer_active);
  EXPECT_EQ(scenes(out), 3u);
  for (const WindowOut& w : out.windows) {
    EXPECT_TRUE(w.chrome.visible);
    EXPECT_FLOAT_EQ(w.chrome.width_px, w.tile.width_px + 48.0f * 1.6f);
    EXPECT_FLOAT_EQ(w.chrome.height_px, w.tile.height_px + 316.0f * 1.6f);
    EXPECT_EQ(w.chrome.radius_px, 0.0f);
    EXPECT_FLOAT_EQ(w.tile.radius_px, w.tile.width_px * 28.0f / 1920.0f);
    EXPECT_EQ(w.tile.opacity, 1.0f);
    EXPECT_EQ(w.display, sp.monitor_of_tile(w.key)->display);
  }

  out = d.idle_frame();
  EXPECT_FALSE(out.pointer_active);
  ASSERT_EQ(out.windows.size(), 3u);
  for (const WindowOut& w : out.windows) {
    EXPECT_FALSE(w.chrome_scene.has_value());
    EXPECT_FALSE(w.chrome.visible);
  }
  EXPECT_FALSE(sp.chrome_on);

  out = d.frame();
  EXPECT_EQ(scenes(out), 3u);
}

TEST(SpaceTick, SteadyFramesBuildNoChromeScene) {
  Space sp = make_space(true);
  for (std::uint32_t d = 10; d < 13; ++d) sp.add_monitor(d, 1920, 1080, d - 9, std::nullopt);
  Driver d(sp);
  d.frame();  // the pointer rests on the front monitor: its chrome opens
  EXPECT_EQ(sp.chrome.window, 1u);
  EXPECT_EQ(d.last.pointed, 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(scenes(d.frame()), 0u) << "frame " << i;

  // The attached window's chrome follows the pointer's control; the others keep the idle view.
  d.frame_at(d.on_view(1, centre(d.layout(1).title)));
  EXPECT_EQ(scenes(d.last), 1u);
  EXPECT_TRUE(window_of(d.last, 1).chrome_scene.has_value());
}

TEST(SpaceTick, ActivatingTheBottomWindowDrawsItLast) {
  Space sp = side_by_side({-0.45f, 0, 0.45f});
  EXPECT_EQ(sp.stack, (std::vector<std::uint32_t>{3, 2, 1}));
  Driver d(sp);
  EXPECT_EQ(keys(d.frame_at({960, 80})), (std::vector<std::uint32_t>{3, 2, 1}));

  d.click(3, d.layout(3).title);
  EXPECT_EQ(sp.stack, (std::vector<std::uint32_t>{2, 1, 3}));
  EXPECT_EQ(sp.workspace.focus, 3u);
  EXPECT_EQ(keys(d.frame()), (std::vector<std::uint32_t>{2, 1, 3}));
}

TEST(SpaceTick, SpaceKindDropSwapsTwoMonitors) {
  Space sp = side_by_side({-0.35f, 0.35f});
  Driver d(sp);
  d.frame();
  const std::array<float, 2> title = d.on_view(1, centre(d.layout(1).title));
  d.frame_at(title);
  d.frame(kArrangeDown);
  d.frame(kArrangeDown, 200);  // held long enough: the move starts
  ASSERT_EQ(sp.drag.has_value(), true);
  EXPECT_EQ(sp.drag->x, -0.35f);
  EXPECT_TRUE(d.last.moving);

  // Carried onto the right monitor: it is the drop target while the drag lasts.
  const float target_x = 960.0f + 1400.0f * std::tan(0.35f);
  TickOut out = d.frame_at({target_x, title[1]}, kArrangeDown);
  EXPECT_TRUE(out.moving);
  EXPECT_EQ(out.drop_target, 11u);
  EXPECT_TRUE(out.events.empty());

  out = d.frame(kArrangeUp);
  EXPECT_EQ(kinds(out.events), (std::vector<Kind>{Kind::Moved}));
  EXPECT_FALSE(out.moving);
  EXPECT_FALSE(out.drop_target.has_value());
  EXPECT_FALSE(sp.drag.has_value());
  EXPECT_EQ(position(sp, 11), (Direction{-0.35f, 0}));
  EXPECT_EQ(position(sp, 10), (Direction{0.35f, 0}));
}

TEST(SpaceTick, ScreenKindDropSnapsBackOrSwapsInTheRow) {
  Space sp = make_space(false);
  for (std::uint32_t d = 10; d < 13; ++d) sp.add_monitor(d, 1920, 1080, d - 9, std::nullopt);
  ASSERT_EQ(sp.row, (std::vector<std::uint32_t>{2, 1, 3}));
  const Direction home = position(sp, 10);
  Driver d(sp);
  d.frame();

  // Dragged down a little, between nothing: it snaps back into its slot.
  const std::array<float, 2> title = d.on_view(1, centre(d.layout(1).title));
  d.frame_at(title);
  d.frame(kArrangeDown);
  d.frame(kArrangeDown, 200);
  d.frame_at({title[0], title[1] + 60}, kArrangeDown);
  EXPECT_NE(position(sp, 10), home);
  EXPECT_FALSE(d.last.drop_target.has_value());
  TickOut out = d.frame(kArrangeUp);
  EXPECT_EQ(kinds(out.events), (std::vector<Kind>{Kind::Moved}));
  EXPECT_EQ(position(sp, 10), home);
  EXPECT_EQ(sp.row, (std::vector<std::uint32_t>{2, 1, 3}));

  // Dropped onto its right neighbour: the two trade places in the row.
  const float right = 960.0f + 1400.0f * std::tan(position(sp, 12).yaw);
  d.frame_at(title);
  d.frame(kArrangeDown);
  d.frame(kArrangeDown, 200);
  out = d.frame_at({right, title[1]}, kArrangeDown);
  EXPECT_EQ(out.drop_target, 12u);
  out = d.frame(kArrangeUp);
  EXPECT_EQ(kinds(out.events), (std::vector<Kind>{Kind::Moved}));
  EXPECT_EQ(sp.row, (std::vector<std::uint32_t>{2, 3, 1}));
  EXPECT_GT(position(sp, 10).yaw, position(sp, 12).yaw);
}

TEST(SpaceTick, ResizeEndRelaysTheScreenRowAndEmitsMoved) {
  Space sp = make_space(false);
  sp.add_monitor(10, 1920, 1080, 1, std::nullopt);
  sp.add_monitor(11, 1920, 1080, 2, std::nullopt);
  const vorta::workspace::Size laid = sp.workspace.find(1)->custom_size.value();
  Driver d(sp);
  d.frame();
  d.hover_title(1);

  // Pull the right resize arc of tile 1 outward: the session resizes the tile while the button is held.
  const wc::ChromeLayout l = d.layout(1);
  const std::array<float, 2> corner = d.on_view(1, l.corner_right);
  d.frame_at(corner);
  d.frame(kArrangeDown);
  ASSERT_TRUE(d.last.moving);
  d.frame_at({corner[0] + 80, corner[1] + 60}, kArrangeDown);
  EXPECT_NE(sp.workspace.find(1)->custom_size, laid);

  // Letting go lays the row out again: the monitor takes its place and size in the row back.
  const TickOut out = d.frame(kArrangeUp);
  EXPECT_EQ(kinds(out.events), (std::vector<Kind>{Kind::Moved}));
  EXPECT_EQ(sp.workspace.find(1)->custom_size, laid);
}

TEST(SpaceTick, ResolutionOptionEmitsResize) {
  Space sp = side_by_side({0});
  Driver d(sp);
  d.frame();
  const std::vector<SpaceEvent> events = d.choose_resolution(1, 3);
  EXPECT_EQ(events, (std::vector<SpaceEvent>{SpaceEvent{Kind::Resize, 10, 3840, 1080}}));
  EXPECT_EQ(sp.chrome.mode, Mode::PickerOpen);  // the list stays open after a choice
}

TEST(SpaceTick, OriginalSizeFitsTheMonitorToTheView) {
  Space sp = make_space(true);
  const std::uint32_t tile =
      sp.add_monitor(10, 1080, 1920, 1, SavedPlacement{std::array<float, 2>{0, 0}, std::array<float, 2>{400, 700}});
  Driver d(sp);
  d.frame();
  const std::vector<SpaceEvent> events = d.choose_row(tile, 2);
  EXPECT_EQ(kinds(events), (std::vector<Kind>{Kind::Moved}));
  EXPECT_EQ(sp.workspace.find(tile)->custom_size, (vorta::workspace::Size{607.5f, 1080}));
  EXPECT_EQ(sp.arrangement(10)->size, (std::array<float, 2>{607.5f, 1080}));
  // The next frame draws the new size and rebuilds its chrome for it.
  const float scale = d.last.windows.at(0).tile.width_px / 400.0f;
  const TickOut next = d.frame();
  const WindowOut& w = next.windows.at(0);
  EXPECT_FLOAT_EQ(w.tile.width_px, 607.5f * scale);
  EXPECT_TRUE(w.chrome_scene.has_value());
}

TEST(SpaceTick, CloseRowAndCloseButtonEmitClose) {
  Space sp = side_by_side({-0.35f, 0.35f});
  Driver d(sp);
  d.frame();
  EXPECT_EQ(d.choose_row(2, 3), (std::vector<SpaceEvent>{SpaceEvent{Kind::Close, 11, 0, 0}}));
  d.hover_title(1);
  EXPECT_EQ(d.click(1, d.layout(1).close), (std::vector<SpaceEvent>{SpaceEvent{Kind::Close, 10, 0, 0}}));
  EXPECT_EQ(sp.monitors.size(), 2u);  // the application removes it
}

TEST(SpaceTick, ScreenKindIgnoresTheHead) {
  Space sp = make_space(false);
  sp.add_monitor(10, 1920, 1080, 1, std::nullopt);
  const PointerIn none{{0, 0}, 0, kArrangeOff};
  const TickOut still = sp.tick({0, 0, 0}, 10, none);
  const TickOut turned = sp.tick({30, -10, 5}, 20, none);
  EXPECT_EQ(still.windows.at(0).tile, turned.windows.at(0).tile);

  Space spatial = make_space(true);
  spatial.add_monitor(10, 1920, 1080, 1, std::nullopt);
  const TickOut a = spatial.tick({0, 0, 0}, 10, none);
  const TickOut b = spatial.tick({10, 0, 0}, 20, none);
  EXPECT_GT(a.windows.at(0).tile.corners[0].x, b.windows.at(0).tile.corners[0].x);  // turning right moves it left
}

}  // namespace
