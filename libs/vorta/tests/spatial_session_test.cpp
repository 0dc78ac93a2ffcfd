#include "vorta/spatial_session.hpp"
#include "vorta/testing/optics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace vorta::spatial_session;
using vorta::chrome_state::ChromeEvent;
using vorta::chrome_state::ChromeMachine;
using vorta::chrome_state::EventKind;
using vorta::chrome_state::Mode;
using vorta::spatial::Point;
using vorta::spatial::WindowFrame;
using vorta::spatial_grab::kMove;
using vorta::spatial_grab::kNoGrab;
using vorta::testing::flat_optics;
using vorta::testing::space_optics;
using vorta::widgets::window_chrome::chrome_layout;
using vorta::widgets::window_chrome::ChromeLayout;
using vorta::widgets::window_chrome::kNoPicker;
using vorta::workspace::Optics;
using vorta::workspace::Workspace;

std::vector<EventKind> kinds(const std::vector<ChromeEvent>& events) {
  std::vector<EventKind> out;
  for (const ChromeEvent& e : events) out.push_back(e.kind);
  return out;
}

// The renderer's side of one space: its workspace, chrome machine and cursor, and the input it builds per frame.
struct Space {
  Workspace ws;
  ChromeMachine machine;
  SessionCursor cursor;
  SpatialInput in;

  explicit Space(const Optics& o) {
    in.optics = o;
    in.view = {1920, 1080};
    in.ui_scale = 1;
  }

  // A window with chrome (three menu rows, a 140 px title), 800 x 450.
  void open_window(std::uint32_t id) {
    vorta::workspace::apply(ws, vorta::workspace::Open{vorta::workspace::TileKind::Window, id}, in.optics);
    ws.set_custom_size(id, 800, 450);
    in.ids.push_back(id);
    WindowChrome c;
    c.id = id;
    c.menu_rows = 3;
    c.title_width = 140;
    in.windows.push_back(c);
  }

  // A frame with a pointer, as the renderer drives it (chrome on, reveal = held).
  SpatialOutput frame(std::uint64_t now, Point pointer, bool held = false, bool drive = true) {
    in.now = now;
    in.pointer = pointer;
    in.pointer_present = true;
    in.chrome = true;
    in.drive = drive;
    in.held = held;
    in.reveal = held;
    return spatial_tick(ws, machine, cursor, in);
  }

  // A frame without a pointer; the renderer runs no chrome then, but the machine can be asked to.
  SpatialOutput frame_without_pointer(std::uint64_t now, bool chrome = true) {
    in.now = now;
    in.pointer = Point{-10000, -10000};
    in.pointer_present = false;
    in.chrome = chrome;
    in.drive = false;
    in.held = false;
    in.reveal = false;
    return spatial_tick(ws, machine, cursor, in);
  }

  ChromeLayout layout(const WindowFrame& w) const {
    const WindowChrome& c = in.windows.at(0);
    return chrome_layout(c.nav, c.menu_rows, c.badge_count, c.pickers, kNoPicker, w.width * w.scale, w.height * w.scale,
                         in.ui_scale, c.title_width, c.address_width, c.pill_offset);
  }

  // The view point of a chrome-canvas point of a window in the flat view.
  Point view_of(const WindowFrame& w, Point canvas) const {
    const float s = in.ui_scale;
    const float f = in.optics.focal;
    const float cx = in.view.width / 2 + f * std::tan(w.yaw);
    const float cy = in.view.height / 2 - f * std::tan(w.pitch);
    const float wx = (canvas.x - 24 * s) / w.scale;
    const float wy = (canvas.y - 130 * s) / w.scale;
    return Point{cx + (wx - w.width / 2) * w.scale, cy + (wy - w.height / 2) * w.scale};
  }
};

Point session_mid(const vorta::widgets::window_chrome::Rect& r) { return Point{r.x + r.w / 2, r.y + r.h / 2}; }

TEST(SpatialTick, FirstFrameTakesThePointersDirectionAndLaterFramesKeepItInTheWorld) {
  Space sp(space_optics());
  sp.in.head = {0.2f, 0.1f, 0.3f};
  SpatialOutput out = sp.frame(0, {1200, 300}, false, /*drive=*/false);
  EXPECT_EQ(out.cursor, (Point{1200, 300}));
  EXPECT_TRUE(sp.cursor.valid);
  EXPECT_EQ(out.grab, kNoGrab);
  EXPECT_EQ(out.view.presentation, vorta::widgets::window_chrome::Presentation::Normal);

  // The same head without driving: the world cursor is drawn where the pointer put it, roll included.
  out = sp.frame(16, {0, 0}, false, false);
  EXPECT_NEAR(out.cursor.x, 1200, 1e-2f);
  EXPECT_NEAR(out.cursor.y, 300, 1e-2f);
  EXPECT_FALSE(sp.cursor.hidden);

  // Turning the head moves it across the view, the other way.
  sp.in.head.yaw = 0.25f;
  out = sp.frame(32, {0, 0}, false, false);
  EXPECT_LT(out.cursor.x, 1200 - 50);

  // In the flat view the cursor always follows the pointer, even outside the view, and is never leashed.
  Space flat(flat_optics());
  flat.frame(0, {100, 100});
  out = flat.frame(16, {5000, -3000}, false, false);
  EXPECT_EQ(out.cursor, (Point{5000, -3000}));
  EXPECT_FALSE(flat.cursor.hidden);
  EXPECT_EQ(out.view.presentation, vorta::widgets::window_chrome::Presentation::Minimal);
}

TEST(SpatialTick, ACursorLeftBehindIsLeashedHiddenAndRevealed) {
  Space sp(space_optics());
  // A tile right where the leashed cursor will stand: the left edge of the view with the head turned by 1.5.
  const float edge = 1.5f + std::atan2(-960.0f, 2000.0f);
  sp.ws.set_custom_pos(1, edge, 0);
  sp.in.ids = {1};
  sp.in.preferred = 1;

  sp.frame(0, {960, 540});
  EXPECT_NEAR(sp.cursor.cursor.yaw, 0, 1e-6f);

  sp.in.head = {1.5f, 0, 0};
  SpatialOutput out = sp.frame(16, {960, 540}, false, false);
  EXPECT_TRUE(sp.cursor.hidden);
  EXPECT_NEAR(out.cursor.x, 0, 1e-3f);
  EXPECT_NEAR(out.cursor.y, 540, 1e-3f);
  EXPECT_NEAR(sp.cursor.cursor.yaw, edge, 1e-5f);
  EXPECT_FALSE(out.frame.hovered);  // a hidden cursor hovers nothing
  EXPECT_TRUE(out.frame.windows[0].quad[0].x != vorta::spatial::kCulled);

  // A press reveals it where it stands.
  out = sp.frame(32, {960, 540}, /*held=*/true, false);
  EXPECT_FALSE(sp.cursor.hidden);
  EXPECT_TRUE(out.frame.hovered);
  EXPECT_EQ(out.frame.hovered_id, 1u);

  // Driving shows it at the pointer.
  sp.in.head = {3.0f, 0, 0};
  out = sp.frame(48, {960, 540}, false, false);
  EXPECT_TRUE(sp.cursor.hidden);
  out = sp.frame(64, {500, 500}, false, true);
  EXPECT_FALSE(sp.cursor.hidden);
  EXPECT_EQ(out.cursor, (Point{500, 500}));
}

TEST(SpatialTick, TitleDragInTheFlatViewEndsSnappedAndReprojectedInTheSameFrame) {
  Space sp(flat_optics());
  sp.open_window(1);
  const SpatialOutput first = sp.frame(0, {100, 100});
  const WindowFrame& w0 = first.frame.windows.at(0);
  const Point title = sp.view_of(w0, session_mid(sp.layout(w0).title));

  // The title sits on the pill below the window: the chrome opens though the window is not hovered.
  SpatialOutput out = sp.frame(10, title);
  EXPECT_EQ(kinds(out.events), (std::vector<EventKind>{EventKind::Attached, EventKind::Feedback}));
  EXPECT_FALSE(out.frame.hovered);
  EXPECT_EQ(out.view.window, 1u);

  out = sp.frame(20, title, true);
  EXPECT_EQ(out.view.mode, Mode::TitlePressed);
  EXPECT_EQ(out.grab, kNoGrab);
  out = sp.frame(170, title, true);
  EXPECT_EQ(kinds(out.events), (std::vector<EventKind>{EventKind::MoveStarted, EventKind::Feedback}));
  EXPECT_EQ(out.grab, kMove);
  EXPECT_EQ(out.frame.windows[0].yaw, w0.yaw);  // the grab takes its first step in the next frame

  // Dragging 40 px to the right moves the tile by as much.
  out = sp.frame(186, Point{title.x + 40, title.y}, true);
  EXPECT_EQ(out.grab, kMove);
  const float dragged = out.frame.windows[0].yaw;
  EXPECT_NEAR(std::tan(dragged) * 1000, 40, 1e-2f);
  EXPECT_EQ(dragged, sp.ws.find(1)->custom_pos->yaw);

  // The release ends the move, snaps the tile back onto the grid and shows it there at once.
  out = sp.frame(202, Point{title.x + 40, title.y}, false);
  EXPECT_EQ(kinds(out.events), (std::vector<EventKind>{EventKind::MoveEnded}));
  EXPECT_EQ(out.grab, kNoGrab);
  EXPECT_EQ(sp.ws.find(1)->custom_pos->yaw, 0.0f);
  EXPECT_EQ(out.frame.windows[0].yaw, 0.0f);
  EXPECT_NEAR(out.frame.windows[0].quad[0].x, 560, 1e-3f);
  EXPECT_EQ(out.view.mode, Mode::Hover);
}

TEST(SpatialTick, LosingThePointerMidDragEndsTheMove) {
  Space sp(flat_optics());
  sp.open_window(1);
  const WindowFrame w0 = sp.frame(0, {100, 100}).frame.windows.at(0);
  const Point title = sp.view_of(w0, session_mid(sp.layout(w0).title));
  sp.frame(10, title);
  sp.frame(20, title, true);
  sp.frame(170, title, true);
  sp.frame(186, Point{title.x + 30, title.y}, true);
  ASSERT_NE(sp.ws.find(1)->custom_pos->yaw, 0.0f);

  // As the renderer runs it: no pointer, no chrome, no events; the button counts as up and ends the grab. The
  // last step follows the absent pointer's (-10000, -10000) as far as the view's gaps allow, then the drop
  // snaps and the frame shows the tile there, inside the view.
  SpatialOutput out = sp.frame_without_pointer(200, /*chrome=*/false);
  EXPECT_TRUE(out.events.empty());
  EXPECT_EQ(out.grab, kNoGrab);
  const WindowFrame& w = out.frame.windows.at(0);
  EXPECT_EQ(w.yaw, sp.ws.find(1)->custom_pos->yaw);
  EXPECT_EQ(w.pitch, sp.ws.find(1)->custom_pos->pitch);
  for (const Point& p : w.quad) {
    EXPECT_GE(p.x, 0);
    EXPECT_LE(p.x, 1920);
    EXPECT_GE(p.y, 0);
    EXPECT_LE(p.y, 1080);
  }

  // With the chrome machine running, it sees the release itself and ends its move as well.
  Space other(flat_optics());
  other.open_window(1);
  other.frame(0, {100, 100});
  other.frame(10, title);
  other.frame(20, title, true);
  other.frame(170, title, true);
  out = other.frame_without_pointer(186);
  EXPECT_EQ(kinds(out.events), (std::vector<EventKind>{EventKind::MoveEnded}));
  EXPECT_EQ(out.grab, kNoGrab);
}

TEST(SpatialTick, ResizeByTheRightArcGrowsTheTileFromItsTopLeftCorner) {
  Space sp(flat_optics());
  sp.open_window(1);
  const WindowFrame w0 = sp.frame(0, {100, 100}).frame.windows.at(0);
  const ChromeLayout l = sp.layout(w0);
  const Point corner = sp.view_of(w0, Point{l.corner_right.x, l.corner_right.y});

  SpatialOutput out = sp.frame(10, corner);
  EXPECT_EQ(kinds(out.events), (std::vector<EventKind>{EventKind::Attached, EventKind::Feedback}));
  out = sp.frame(20, corner, true);
  ASSERT_EQ(kinds(out.events), (std::vector<EventKind>{EventKind::ResizeStarted, EventKind::Feedback}));
  EXPECT_EQ(out.events[0].a, 0);
  EXPECT_EQ(out.grab, vorta::spatial_grab::kResizeFromTopLeft);

  out = sp.frame(36, Point{corner.x + 100, corner.y + 50}, true);
  const auto& size = *sp.ws.find(1)->custom_size;
  EXPECT_NEAR(size.width, 900, 1e-2f);
  EXPECT_NEAR(size.height, 500, 1e-2f);
  EXPECT_NEAR(out.frame.windows[0].quad[0].x, w0.quad[0].x, 0.5f);  // the top-left corner stays
  EXPECT_NEAR(out.frame.windows[0].quad[0].y, w0.quad[0].y, 0.5f);

  out = sp.frame(52, Point{corner.x + 100, corner.y + 50}, false);
  EXPECT_EQ(kinds(out.events), (std::vector<EventKind>{EventKind::ResizeEnded}));
  EXPECT_EQ(out.grab, kNoGrab);
  EXPECT_NEAR(sp.ws.find(1)->custom_size->width, 900, 1e-2f);
}

TEST(SpatialTick, AWindowClosedWhileAttachedResetsTheMachineSilently) {
  Space sp(flat_optics());
  sp.open_window(1);
  SpatialOutput out = sp.frame(0, {960, 500});
  ASSERT_EQ(kinds(out.events), (std::vector<EventKind>{EventKind::Attached}));

  sp.ws.close_window(1);
  sp.in.ids.clear();
  sp.in.windows.clear();
  out = sp.frame(16, {960, 500});
  EXPECT_TRUE(out.events.empty());
  EXPECT_EQ(out.view.mode, Mode::Idle);
  EXPECT_FALSE(out.view.window.has_value());
  EXPECT_EQ(sp.machine, ChromeMachine{});
}

TEST(SpatialTick, WithoutAPointerTheAttachedChromeClosesAfter350Ms) {
  Space sp(flat_optics());
  sp.open_window(1);
  sp.open_window(2);
  SpatialOutput out = sp.frame(1000, {960, 500});
  ASSERT_EQ(kinds(out.events), (std::vector<EventKind>{EventKind::Attached}));
  const std::uint32_t attached = *out.view.window;

  EXPECT_TRUE(sp.frame_without_pointer(1010).events.empty());
  EXPECT_TRUE(sp.frame_without_pointer(1360).events.empty());
  EXPECT_EQ(sp.machine.window, attached);
  out = sp.frame_without_pointer(1361);
  ASSERT_EQ(kinds(out.events), (std::vector<EventKind>{EventKind::Detached}));
  EXPECT_EQ(out.events[0].window, attached);
  EXPECT_EQ(out.view.mode, Mode::Idle);

  // Still no pointer: nothing attaches again.
  EXPECT_TRUE(sp.frame_without_pointer(2000).events.empty());
  EXPECT_FALSE(sp.machine.window.has_value());
}

TEST(SpatialTick, AHoveredWindowWithoutChromeGetsNoUpdate) {
  Space sp(flat_optics());
  sp.open_window(1);
  sp.in.windows.clear();
  const SpatialOutput out = sp.frame(0, {960, 500});
  EXPECT_TRUE(out.frame.hovered);
  EXPECT_TRUE(out.events.empty());
  EXPECT_EQ(out.view.mode, Mode::Idle);
}

}  // namespace
