// The arrange gesture over scripted polls of the chord tap, and the arrange bar's actions through the
// application handle.
#include "space/gesture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/testing/fake_clock.hpp"
#include "glasses/link.hpp"
#include "quon_compositor/quad.hpp"
#include "quon_render/arrange_bar.hpp"
#include "quon_render/testing/fake_ports.hpp"
#include "space/frame_controls.hpp"
#include "space/space.hpp"
#include "store/settings.hpp"
#include "testing/fake_app.hpp"

namespace {

namespace space = quon_app_lib::space;
namespace sp = quon_render::space;
using quon_app_lib::AppHandle;
using quon_app_lib::testing::FakeApp;
using quon_os::arrange::Poll;
using quon_os::pointer::On;

// The view centre is (500, 300), the start of any gesture whose pointer is not over a listed
// window.
constexpr float kGestureW = 1000;
constexpr float kGestureH = 600;

// The tap and the pointer as a test scripts them, with what the gesture did to them.
struct Ports {
  bool chord = false;  // the live chord, for the tap that is not running
  bool trusted = true;
  bool start_ok = true;
  std::deque<Poll> polls;  // an empty script polls nothing held
  std::optional<On> on;
  int starts = 0;
  std::vector<bool> enables;
  std::vector<bool> visible;
  struct Warp {
    uint32_t display;
    double x, y;
  };
  std::vector<Warp> warps;

  // The closures point back at this object, so a test can change the script after the gesture has
  // started and the next frame sees it. The object must stay in place for as long as the ports are
  // used.
  space::GesturePorts ports() {
    space::GesturePorts p;
    p.chord_held = [this] { return chord; };
    p.accessibility_trusted = [this] { return trusted; };
    p.arrange_start = [this] {
      ++starts;
      return start_ok;
    };
    p.arrange_enable = [this](bool on) { enables.push_back(on); };
    p.arrange_poll = [this] {
      // Reads as a released chord, so a frame without a script ends a gesture that is under way.
      if (polls.empty()) return Poll{};
      Poll q = polls.front();
      polls.pop_front();
      return q;
    };
    p.pointer_on = [this] { return on; };
    p.pointer_warp = [this](uint32_t d, double x, double y) {
      warps.push_back({d, x, y});
      return true;
    };
    p.pointer_visible = [this](bool show) { visible.push_back(show); };
    return p;
  }
};

// A monitor window of display `display` over the rectangle (x, y, w, h), corners clockwise from the top left.
sp::WindowOut window(uint32_t display, float x, float y, float w, float h) {
  sp::WindowOut out;
  out.display = display;
  // The order matches the unit square's corners (0, 0), (1, 0), (1, 1), (0, 1), so a position
  // given as fractions of the display falls on the same fractions of the rectangle.
  out.tile.corners = {{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}};
  return out;
}

// One frame with the chord down. The motion comes first here because most tests set only that,
// while Poll itself takes the press and the recentre before it.
Poll held(double dx = 0, double dy = 0, bool pressed = false, bool recenter = false) {
  return Poll{true, pressed, recenter, dx, dy};
}

// Holds one gesture whose tap has started, and feeds it a frame at a time. State carries over
// between frames, as it does in the loop, so a test writes a gesture as held frames followed by a
// released one.
class GestureTest : public ::testing::Test {
 protected:
  // Queues exactly one poll for the one it consumes, so the script cannot run ahead of the frames.
  // Without an argument the chord is released.
  space::GestureStep frame(std::optional<Poll> poll = std::nullopt, std::vector<sp::WindowOut> windows = {}) {
    if (poll)
      rig.polls.push_back(*poll);
    else
      rig.polls.push_back(Poll{});
    return g.poll(ports, windows, kGestureW, kGestureH);
  }

  // The order of these three matters: the ports point at the rig, and starting the gesture already
  // calls them.
  Ports rig;
  space::GesturePorts ports = rig.ports();
  space::Gesture g = space::Gesture::start(ports);
};

TEST_F(GestureTest, MotionGainsUpToTwiceAndStaysInsideTheView) {
  // The first three cases fit a gain of 1 + distance / 50: 10 moves by 12, 30 by 48 and 50 by 100.
  // Motion past an edge stops on it, and a motion that is not a number must end on a valid
  // position too, since the cursor carries over to the next frame.
  struct Case {
    double dx, dy;
    float x, y;  // from the view centre (500, 300)
  } cases[] = {
      {50, 0, 600, 300},                                      // gain 2
      {10, 0, 512, 300},                                      // gain 1.2
      {0, -30, 500, 300 - 30 * 1.6f},                         // gain 1.6
      {-1000, 0, 0, 300},                                     // past the left edge
      {5000, 0, kGestureW, 300},                              // past the right edge
      {0, 5000, 500, kGestureH},                              // past the bottom
      {std::numeric_limits<double>::quiet_NaN(), 0, 0, 300},  // not a number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << ", " << c.dy);
    // A fresh rig and gesture for each case, so that each starts from the centre and not from
    // where the last one ended.
    Ports r;
    const auto p = r.ports();
    space::Gesture gesture = space::Gesture::start(p);
    r.polls = {held(c.dx, c.dy)};
    const auto step = gesture.poll(p, {}, kGestureW, kGestureH);
    EXPECT_FLOAT_EQ(gesture.cursor[0], c.x);
    EXPECT_FLOAT_EQ(gesture.cursor[1], c.y);
    EXPECT_EQ(step.bar.position, gesture.cursor);
    // There is motion in each case, and a first frame counts as moved in any event.
    EXPECT_TRUE(step.bar.moved);
    EXPECT_EQ(step.bar.arrange, sp::kArrangeUp);
  }
}

TEST_F(GestureTest, TheStartMapsThePointerThroughItsMonitorWindow) {
  // A trapezoid: the projective divide matters.
  sp::WindowOut trapezoid;
  trapezoid.display = 7;
  // The left side is 300 high and the right one 220. The point (0.25, 0.5) lies at x = 225 with
  // the projective divide, but plain interpolation between the sides would put it at x = 200.
  trapezoid.tile.corners = {{{100, 100}, {500, 140}, {500, 360}, {100, 400}}};
  const std::vector<sp::WindowOut> windows{window(3, 600, 0, 300, 200), trapezoid};

  // The window of display 7 is second in the list, so this also checks that the window is found by
  // its display and not by its place.
  rig.on = On{7, 0.25, 0.5};
  frame(held(), windows);
  const auto h = quon_compositor::quad::square_to_quad({{{100, 100}, {500, 140}, {500, 360}, {100, 400}}});
  ASSERT_TRUE(h);
  // Maps the cursor back into the window and compares fractions, so the test does not repeat the
  // forward mapping it checks.
  const auto uv = quon_compositor::quad::unapply(*h, g.cursor[0], g.cursor[1]);
  ASSERT_TRUE(uv);
  EXPECT_NEAR(uv->u, 0.25, 1e-4);
  EXPECT_NEAR(uv->v, 0.5, 1e-4);
  EXPECT_GT(g.cursor[0], 100);
  EXPECT_LT(g.cursor[0], 500);
  EXPECT_EQ(rig.visible, std::vector<bool>{false});

  // Over a display that has no window, or over none: the view centre.
  for (const std::optional<On>& on : {std::optional<On>(On{9, 0.1, 0.1}), std::optional<On>()}) {
    Ports r;
    r.on = on;
    const auto p = r.ports();
    space::Gesture other = space::Gesture::start(p);
    r.polls = {held()};
    other.poll(p, windows, kGestureW, kGestureH);
    EXPECT_EQ(other.cursor, (std::array<float, 2>{kGestureW / 2, kGestureH / 2}));
  }
}

TEST_F(GestureTest, TheReleaseWarpsOntoTheLastListedWindowUnderTheCursor) {
  // Two overlapping windows; the cursor ends at (300, 250), inside both.
  const std::vector<sp::WindowOut> windows{window(7, 0, 0, 400, 500), window(8, 200, 200, 400, 100)};
  rig.on = On{7, 0.5, 0.5};  // starts at (200, 250)
  // A motion of 50 has gain 2 and moves the cursor 100 px, from (200, 250) to (300, 250).
  frame(held(50, 0), windows);
  EXPECT_FLOAT_EQ(g.cursor[0], 300);
  frame(Poll{}, windows);
  ASSERT_EQ(rig.warps.size(), 1u);
  // The later window wins where two overlap. Within it the cursor is at (300 - 200) / 400 = 0.25
  // across and (250 - 200) / 100 = 0.5 down, and the warp takes such fractions, not pixels.
  EXPECT_EQ(rig.warps[0].display, 8u);
  EXPECT_NEAR(rig.warps[0].x, 0.25, 1e-5);
  EXPECT_NEAR(rig.warps[0].y, 0.5, 1e-5);
  EXPECT_EQ(rig.visible, (std::vector<bool>{false, true}));
  EXPECT_EQ(g.tap, space::kTapIdle);
  EXPECT_FALSE(g.arranging);
  EXPECT_EQ(g.pointer.arrange, sp::kArrangeOff);

  // Outside every window: shown again, not moved.
  rig.on.reset();
  frame(held(-1000, -1000), windows);  // (0, 0) is inside display 7 only when touching its corner
  // At gain 2 this is 1800 px, cut off at the right edge: the cursor ends at (1000, 0), to the
  // right of display 7 and above display 8.
  frame(held(900, 0), windows);        // x 900 + gain: outside both
  frame(Poll{}, windows);
  EXPECT_EQ(rig.warps.size(), 1u);
  // The pointer comes back on release whether or not there was a window to warp to.
  EXPECT_EQ(rig.visible, (std::vector<bool>{false, true, false, true}));
}

TEST_F(GestureTest, AGestureWithoutMotionOrClickLeavesThePointerWhereItWas) {
  const std::vector<sp::WindowOut> windows{window(7, 0, 0, kGestureW, kGestureH)};
  rig.on = On{7, 0.5, 0.5};
  const auto first = frame(held(), windows);
  EXPECT_TRUE(first.bar.moved);  // the first frame of a gesture counts as moved
  const auto second = frame(held(), windows);
  EXPECT_FALSE(second.bar.moved);
  frame(Poll{}, windows);
  // The cursor was over a window on release, so what holds the warp back is the lack of motion and
  // clicks.
  EXPECT_TRUE(rig.warps.empty());
  EXPECT_EQ(rig.visible, (std::vector<bool>{false, true}));

  // A click alone counts.
  frame(held(), windows);
  // The press comes on a frame without motion, so the warp that follows can only be due to the
  // click.
  frame(held(0, 0, true), windows);
  frame(Poll{}, windows);
  EXPECT_EQ(rig.warps.size(), 1u);
}

TEST_F(GestureTest, APressOverTheBarClicksTheBarAndReachesTheEngineAsNoPress) {
  namespace bar = quon_render::arrange_bar;
  // Where the bar's plus is.
  bar::ArrangeBar probe;
  bool probe_pressed = false;
  probe.frame(probe_pressed, 0, 0, bar::kChordHeld, true, bar::kOneKind, kGestureW);
  ASSERT_FALSE(probe.hits.empty());
  const auto& plus = probe.hits.front();
  ASSERT_EQ(plus.id, "bar:add");
  const float px = plus.x + plus.width / 2;
  const float py = plus.y + plus.height / 2;

  // A window over the whole view puts the start exactly on the plus.
  const std::vector<sp::WindowOut> windows{window(7, 0, 0, kGestureW, kGestureH)};
  // The window covers the view from its origin, so dividing by the view's size gives the fractions
  // that map back to the plus's centre.
  rig.on = On{7, px / kGestureW, py / kGestureH};
  bar::ArrangeBar b;
  bool pressed = false;
  // One frame in the order the parts need: the gesture gives the bar its pointer, the bar finds
  // whether the pointer is over it, and settle uses that answer to decide what the engine sees.
  // The bar and its pressed flag live across frames, so a press can be told from a button that is
  // already down.
  const auto run = [&](Poll poll) {
    const auto step = frame(poll, windows);
    b.frame(pressed, step.bar.position[0], step.bar.position[1], step.bar.arrange, true, bar::kOneKind, kGestureW);
    g.settle(step, b.over);
    return step;
  };
  // A frame without a press comes first: it puts the cursor on the bar, and the press on the next
  // frame is then a new one.
  run(held());
  EXPECT_TRUE(b.over);
  EXPECT_EQ(b.clicked, bar::kNoClick);
  EXPECT_EQ(g.pointer.arrange, sp::kArrangeUp);
  const auto down = run(held(0, 0, true));
  EXPECT_EQ(down.bar.arrange, sp::kArrangeDown);  // the bar sees the press
  EXPECT_EQ(b.clicked, bar::kAdd);
  EXPECT_EQ(space::bar_request(b.clicked), space::BarRequest::Add);
  EXPECT_EQ(g.pointer.arrange, sp::kArrangeUp);  // the engine does not
  EXPECT_NEAR(g.pointer.position[0], px, 1e-3);

  // Away from the bar a press reaches the engine.
  run(held(0, 300, true));
  EXPECT_FALSE(b.over);
  EXPECT_EQ(g.pointer.arrange, sp::kArrangeDown);
}

TEST_F(GestureTest, WithoutTheTapEachPressOfTheChordAsksOnce) {
  Ports r;
  r.start_ok = false;
  const auto p = r.ports();
  space::Gesture gesture = space::Gesture::start(p);
  EXPECT_EQ(gesture.tap, space::kTapOff);
  EXPECT_EQ(r.enables, std::vector<bool>{false});  // the failed start disarms

  int asks = 0;
  // The chord goes down twice in this row, at the second and the seventh entry. Each time brings
  // one more try to start the tap and one question; holding it brings neither. With the try made
  // at the start that is three tries.
  for (bool chord : {false, true, true, true, false, false, true, true}) {
    r.chord = chord;
    const auto step = gesture.poll(p, {}, kGestureW, kGestureH);
    asks += step.ask_accessibility;
    EXPECT_EQ(step.bar.arrange, sp::kArrangeOff);
  }
  EXPECT_EQ(asks, 2);
  EXPECT_EQ(r.starts, 3);
  EXPECT_TRUE(r.visible.empty());

  // Once the tap starts on a press, that same frame polls it.
  r.start_ok = true;
  // A frame with the chord up is needed first, since the row above ended with it held and only a
  // new press tries again.
  r.chord = false;
  gesture.poll(p, {}, kGestureW, kGestureH);
  r.chord = true;
  r.polls = {held(50, 0)};
  const auto step = gesture.poll(p, {}, kGestureW, kGestureH);
  EXPECT_FALSE(step.ask_accessibility);
  EXPECT_EQ(gesture.tap, space::kTapActive);
  // The motion of 50 from the poll counts on the frame that started the tap, again at gain 2.
  EXPECT_FLOAT_EQ(gesture.cursor[0], kGestureW / 2 + 100);

  // Without the permission the tap is never started.
  Ports untrusted;
  untrusted.trusted = false;
  untrusted.chord = true;
  const auto up = untrusted.ports();
  space::Gesture refused = space::Gesture::start(up);
  EXPECT_TRUE(refused.poll(up, {}, kGestureW, kGestureH).ask_accessibility);
  EXPECT_FALSE(refused.poll(up, {}, kGestureW, kGestureH).ask_accessibility);
  EXPECT_EQ(untrusted.starts, 0);
  // A start that was not tried is not disarmed either, unlike the failed one above.
  EXPECT_TRUE(untrusted.enables.empty());
}

TEST_F(GestureTest, RAsksForARecentreAndTheEngineCursorIsFollowed) {
  EXPECT_FALSE(frame(held()).recenter);
  EXPECT_TRUE(frame(held(0, 0, false, true)).recenter);
  quon_render::engine::FrameOut out;
  out.pointer_active = true;
  out.cursor = {12, 34};
  // The engine may place the cursor elsewhere than the gesture did; following it keeps the next
  // motion relative to what was drawn.
  g.follow(out);
  EXPECT_EQ(g.cursor, (std::array<float, 2>{12, 34}));
  frame(Poll{});
  out.cursor = {1, 1};
  g.follow(out);  // no longer arranging
  EXPECT_EQ(g.cursor, (std::array<float, 2>{12, 34}));
}

TEST_F(GestureTest, TheEndDisarmsTheTapAndShowsAHiddenPointer) {
  frame(held(5, 0));
  g.end(ports);
  // The start that succeeded made no arrange_enable call, so the one recorded is the disarming at
  // the end.
  EXPECT_EQ(rig.enables, std::vector<bool>{false});
  EXPECT_EQ(rig.visible, (std::vector<bool>{false, true}));

  // A tap that never started is left alone.
  Ports r;
  r.trusted = false;
  const auto p = r.ports();
  space::Gesture off = space::Gesture::start(p);
  off.end(p);
  EXPECT_TRUE(r.enables.empty());
  EXPECT_TRUE(r.visible.empty());
}

// The bar's actions as the application carries them out.
class BarAction : public ::testing::Test {
 protected:
  void SetUp() override {
    app.manage_new<quon_app_lib::settings::Store>(quon_app_lib::settings::Settings{});
    app.manage_new<quon_app_lib::link::GlassesLink>();
    space::Machine m;
    m.displays = displays.port();
    m.install_reconfigure = [](std::function<void()>) { return true; };
    m.spawn = [](std::function<void()>) {};
    m.clock = std::make_shared<base::testing::FakeClock>();
    app.manage<space::Machine>(std::make_shared<space::Machine>(std::move(m)));
  }

  FakeApp fake;
  AppHandle app = fake.handle();
  quon_render::testing::FakeDisplays displays;
  int screen_recentres = 0;
  space::GestureCalls calls{[this](const AppHandle&) { ++screen_recentres; }};
};

TEST_F(BarAction, PlusPostsAdd) {
  // The anchor is unset, so the monitors are those of the screen layout and the new one goes to
  // that list. This call also builds the state before anything is posted.
  const size_t before = space::lock_space(app)->monitors.saved.screen.size();
  space::run_bar_action(app, quon_render::arrange_bar::kAdd, false, calls);
  EXPECT_EQ(space::lock_space(app)->monitors.saved.screen.size(), before);  // posted, not run
  EXPECT_GE(fake.pump(), 1u);
  EXPECT_EQ(space::lock_space(app)->monitors.saved.screen.size(), before + 1);
  EXPECT_EQ(screen_recentres, 0);
}

TEST_F(BarAction, ModePostsTheOppositeAnchor) {
  using quon_app_lib::settings::Anchor;
  // The order matters: the first round leaves the anchor at Screen, which is what the second
  // expects to find before its own change. In both rounds the setting changes when the main queue
  // runs and not at the click.
  for (bool layout : {true, false}) {
    space::run_bar_action(app, quon_render::arrange_bar::kMode, layout, calls);
    EXPECT_EQ(quon_app_lib::settings::current(app).anchor,
              layout ? std::nullopt : std::optional<Anchor>(Anchor::Screen));
    EXPECT_EQ(fake.pump(), 1u);
    EXPECT_EQ(quon_app_lib::settings::current(app).anchor, layout ? Anchor::Screen : Anchor::Space);
  }
  space::run_bar_action(app, quon_render::arrange_bar::kNoClick, true, calls);
  EXPECT_EQ(fake.pump(), 0u);
}

TEST_F(BarAction, CentreRecentresTheGlassesInScreenAndTheHeadInSpace) {
  quon_io::head::Io io{std::make_shared<base::testing::FakeClock>(), nullptr};
  auto head = std::make_shared<quon_io::head::Head>(std::nullopt, io);
  app.state<quon_app_lib::link::GlassesLink>().head_slot.set(quon_io::head::HeadOwner(head));
  // A recentre turns the fusion's reference to yaw only.
  head->tracker.with([](vorta::head_tracker::HeadTracker& t) { t.tracker.yaw_only = false; });
  const auto recentred = [&] {
    return head->tracker.with([](vorta::head_tracker::HeadTracker& t) { return t.tracker.yaw_only; });
  };

  // The false layout is the glasses' own screen, where the recentre goes through the call in
  // GestureCalls and must leave the head alone. The true one is the reverse.
  space::run_bar_action(app, quon_render::arrange_bar::kCenter, false, calls);
  EXPECT_EQ(screen_recentres, 1);
  EXPECT_FALSE(recentred());

  space::run_bar_action(app, quon_render::arrange_bar::kCenter, true, calls);
  EXPECT_EQ(screen_recentres, 1);
  EXPECT_TRUE(recentred());
  // Both kinds of recentre act at once and leave nothing on the main queue.
  EXPECT_EQ(fake.pump(), 0u);
}

// Frame steps 7 to 9 and what follows the frame, through the application.
class FrameControlsTest : public BarAction {
 protected:
  // One frame as the loop would ask for it: the space lock is held during the call and the view is
  // described anew. The previous frame's output comes in through last, so a test that wants a
  // window under the pointer sets last.windows beforehand.
  space::FrameControls::Before before(bool layout = true) {
    auto space = space::lock_space(app);
    space::EngineView view;
    view.width = kGestureW;
    view.height = kGestureH;
    view.layout = layout;
    view.displays = 1;
    view.measure = [](std::string_view t, float) { return 8.0f * t.size(); };
    return controls.before(app, *space, view, last, ms, 0, false);
  }
  size_t asks() const {
    size_t n = 0;
    // The payload is JSON, so the quotes are part of the string compared.
    for (const auto& e : fake.emitted()) n += e.name == "quon://needs-permission" && e.payload == "\"accessibility\"";
    return n;
  }

  Ports rig;
  // Starts the tap during construction, so changes to the rig's permission or start result come
  // too late for it; a test that needs them starts the controls again. The ports point at the rig,
  // which is declared first for that reason.
  space::FrameControls controls = space::FrameControls::start(rig.ports(), calls, 0, false, true, false);
  quon_render::engine::FrameOut last;
  uint64_t ms = 0;
};

TEST_F(FrameControlsTest, APressOfTheChordWithoutTheTapAsksOnceThroughTheApp) {
  rig.start_ok = false;
  // The controls made with the fixture already have a running tap; this replaces them with ones
  // whose start fails.
  controls = space::FrameControls::start(rig.ports(), calls, 0, false, true, false);
  // The chord goes down on the first and on the fourth frame, which makes two questions.
  for (bool chord : {true, true, false, true}) {
    rig.chord = chord;
    const auto b = before();
    EXPECT_EQ(b.pointer.arrange, sp::kArrangeOff);
    EXPECT_TRUE(b.overlay.draws.empty());
  }
  EXPECT_EQ(asks(), 2u);
}

TEST_F(FrameControlsTest, AClickOnThePlusAddsAMonitorAndTheEngineSeesNoPress) {
  const size_t before_count = space::lock_space(app)->monitors.saved.screen.size();
  // Find the plus on a first gesture frame, then start the next gesture right on it.
  rig.polls = {held()};
  const auto probe = before();
  ASSERT_FALSE(probe.overlay.hits.empty());
  const auto plus = probe.overlay.hits.front();
  ASSERT_EQ(plus.id, "bar:add");
  // Ends the probing gesture. The pointer's position is read when a gesture starts, so without a
  // release the new position below would not be used.
  rig.polls = {Poll{}};
  before();
  last.windows = {window(7, 0, 0, kGestureW, kGestureH)};
  rig.on = On{7, (plus.x + plus.width / 2) / kGestureW, (plus.y + plus.height / 2) / kGestureH};
  // The first frame puts the cursor on the plus and the second presses it.
  rig.polls = {held(), held(0, 0, true)};
  before();
  const auto click = before();
  EXPECT_EQ(click.pointer.arrange, sp::kArrangeUp);
  EXPECT_GE(fake.pump(), 1u);
  EXPECT_EQ(space::lock_space(app)->monitors.saved.screen.size(), before_count + 1);
}

TEST_F(FrameControlsTest, RRecentresByLayoutAndALayoutChangeMarksTheGuide) {
  quon_io::head::Io io{std::make_shared<base::testing::FakeClock>(), nullptr};
  auto head = std::make_shared<quon_io::head::Head>(std::nullopt, io);
  app.state<quon_app_lib::link::GlassesLink>().head_slot.set(quon_io::head::HeadOwner(head));
  head->tracker.with([](vorta::head_tracker::HeadTracker& t) { t.tracker.yaw_only = false; });
  rig.polls = {held(0, 0, false, true)};
  // The layout is passed per frame, so the same key recentres the glasses here and the head in the
  // next call.
  before(false);
  EXPECT_EQ(screen_recentres, 1);
  EXPECT_FALSE(head->tracker.with([](vorta::head_tracker::HeadTracker& t) { return t.tracker.yaw_only; }));
  rig.polls = {held(0, 0, false, true)};
  before(true);
  EXPECT_EQ(screen_recentres, 1);
  EXPECT_TRUE(head->tracker.with([](vorta::head_tracker::HeadTracker& t) { return t.tracker.yaw_only; }));

  quon_render::engine::FrameOut out;
  out.events = {{sp::SpaceEvent::Kind::Resize, 3, 1, 1}, {sp::SpaceEvent::Kind::Moved, 0, 0, 0}};
  out.pointer_active = true;
  out.cursor = {5, 6};
  controls.after(out);
  EXPECT_TRUE(controls.guide.mark);
  EXPECT_EQ(controls.gesture.cursor, (std::array<float, 2>{5, 6}));
  // The mark stands for the events of one frame: a frame without any clears it again.
  controls.after({});
  EXPECT_FALSE(controls.guide.mark);
}

TEST_F(FrameControlsTest, TheGuideShowsAfterTheFirstFramesAndItsEndIsReported) {
  controls.guide.show = true;
  // The chord is not held in this test, so anything drawn comes from the guide and not from the
  // arrange bar.
  last.windows = {window(7, 100, 100, 400, 300)};
  EXPECT_TRUE(before().overlay.draws.empty());
  controls.first_frames();
  EXPECT_FALSE(before().overlay.draws.empty());
  EXPECT_EQ(asks(), 0u);  // the tap runs
  quon_render::engine::FrameOut moved;
  moved.events = {{sp::SpaceEvent::Kind::Moved, 0, 0, 0}};
  controls.after(moved);
  // The frame that sees the move comes at 10 ms, and the guide's hold is counted from there. The
  // end is due exactly at 10 + hold_ms(), with that instant included.
  ms = 10;
  before();
  ms = 10 + controls.guide.guide->hold_ms();
  EXPECT_TRUE(before().guide_ended);
  EXPECT_FALSE(controls.guide.guide);
}

}  // namespace
