/*
 * Feeds ChromeMachine made-up frames of time, pointer position and button state and compares the
 * events, modes and fields that result. Much of this is written as scripts that run() plays in
 * order on one machine, so a step depends on the mode and timers left by the steps before it.
 * Targets are functions of the layout instead of fixed points, because run() builds the layout
 * anew for each step from the machine's mode. Other tests call chrome_hit() directly or keep one
 * layout fixed to look at the arcs, the pill and the navigation bar.
 */
#include "vorta/chrome_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <vector>

namespace vorta::chrome_state {
// Lives in the namespace of the event type because GoogleTest finds PrintTo by argument-dependent
// lookup. The casts to int matter: a byte sent to a stream would be printed as a character.
void PrintTo(const ChromeEvent& e, std::ostream* os) {
  *os << "{kind " << int(e.kind) << ", " << int(e.a) << ", " << int(e.b) << ", " << int(e.c) << ", window " << e.window
      << "}";
}
void PrintTo(Mode m, std::ostream* os) { *os << "mode " << int(m); }
}  // namespace vorta::chrome_state

namespace {

using namespace vorta::chrome_state;
using vorta::widgets::window_chrome::chrome_layout;
using vorta::widgets::window_chrome::kNoPicker;
using vorta::widgets::window_chrome::NavFlags;
using vorta::widgets::window_chrome::PickerKind;
using vorta::widgets::window_chrome::PickerSlot;
using vorta::widgets::window_chrome::PickerSlots;
using vorta::widgets::window_chrome::Point;
using vorta::widgets::window_chrome::Rect;

constexpr std::uint32_t kWin = 7;

// A 1200 x 675 window at scale 1: a navigation bar with back, forward, reload and two badges, a three-row menu,
// a strip picker under badge 1 (its flag set: silent hovering, stays open when chosen) and a list picker on
// menu row 2.
const PickerSlots kPickers{PickerSlot{3, 1, true}, PickerSlot{4, 2, false}, std::nullopt};

// The defaults give the window described above with no picker laid out. A title width of 0 is
// passed by one test to uncover the handle.
ChromeLayout layout(std::optional<PickerKind> open_slot = kNoPicker, float title_width = 140) {
  return chrome_layout(NavFlags{true, true, false, true}, 3, 2, kPickers, open_slot, 1200, 675, 1, title_width, 0, 0);
}

// The layout the machine's owner passes: with the open picker laid out.
ChromeLayout layout_for(const ChromeMachine& m) {
  // The mode has to be checked first, since m.picker keeps its last value after the picker has
  // closed and would otherwise lay out a picker that is no longer there.
  return layout(m.mode == Mode::PickerOpen ? std::optional(m.picker) : kNoPicker);
}

using ChromeWhere = std::function<Point(const ChromeLayout&)>;

Point mid(const Rect& r) { return Point{r.x + r.w / 2, r.y + r.h / 2}; }
// Takes a pointer to a member, so the rectangle is looked up in the layout of the step being
// played and not in one fixed when the script is written.
ChromeWhere on(Rect ChromeLayout::*rect) {
  return [rect](const ChromeLayout& l) { return mid(l.*rect); };
}
const ChromeWhere kBody = [](const ChromeLayout& l) { return Point{l.m + l.W / 2, l.K + l.H / 2}; };
const ChromeWhere kFar = [](const ChromeLayout&) { return Point{5000, 5000}; };
const ChromeWhere kNoWhere = [](const ChromeLayout&) { return Point{-1000000, -1000000}; };
const ChromeWhere kTitle = on(&ChromeLayout::title);
const ChromeWhere kMore = on(&ChromeLayout::more);
const ChromeWhere kArcLeft = [](const ChromeLayout& l) { return l.corner_left; };
const ChromeWhere kArcRight = [](const ChromeLayout& l) { return l.corner_right; };
// Rows share one height, so the middle of row 1 lies 1.5 row heights below the top of the menu.
// The menu has its rectangle in the layout even while it is closed, which lets a test aim at a
// hidden row.
ChromeWhere row(int i) {
  return [i](const ChromeLayout& l) {
    return Point{l.menu.x + l.menu.w / 2, l.menu.y + (i + 0.5f) * l.menu_row_height};
  };
}
// Meant for a layout with the picker open. In a script the picker must have been opened by an
// earlier step, because the layout is built before the step is handled.
ChromeWhere option(int i) {
  return [i](const ChromeLayout& l) { return mid(l.options[i]); };
}
ChromeWhere badge(int i) {
  return [i](const ChromeLayout& l) { return mid(l.badges[i]); };
}

ChromeEvent ev(EventKind kind, std::uint8_t a = 0, std::uint8_t b = 0, std::uint8_t c = 0, std::uint32_t w = kWin) {
  return ChromeEvent{kind, a, b, c, w};
}
// Feedback events carry window 0, unlike the others, and their level in the first value. In these
// scripts level 0 comes with reaching a new target, 1 with a completed click and 2 with the start
// of a move or resize.
ChromeEvent fb(std::uint8_t level) { return ChromeEvent{EventKind::Feedback, level, 0, 0, 0}; }

// One frame and what must come of it: the exact events in order, where an empty list demands that
// there are none, and the mode after the update. The window is the one the owner passes in, which
// matters only when two windows take part.
struct Step {
  std::uint64_t now;
  ChromeWhere at;
  bool held;
  std::vector<ChromeEvent> events;
  Mode mode;
  std::uint32_t window = kWin;
};

// The machine is not reset, so a test may play a second script on it, continuing from the mode and
// times of the first.
void run(ChromeMachine& m, const std::vector<Step>& script) {
  for (std::size_t i = 0; i < script.size(); ++i) {
    const Step& s = script[i];
    ChromeInput in;
    in.now = s.now;
    // Must come before the update and before the cursor is worked out: the target is aimed at what
    // the mode left by the previous step shows.
    in.layout = layout_for(m);
    in.window = s.window;
    in.cursor = s.at(in.layout);
    in.scale = 1;
    in.held = s.held;
    EXPECT_EQ(m.update(in), s.events) << "step " << i << " at " << s.now;
    EXPECT_EQ(m.mode, s.mode) << "step " << i << " at " << s.now;
  }
}

using K = EventKind;

// Coming back at 400 cancels the absence begun at 100, so the delay counts afresh from 500. It has
// to be exceeded, not just reached: 850 is 350 ms and keeps the chrome, 851 detaches it.
TEST(ChromeMachine, LeavingAndReturningWithin350MsKeepsTheChromeOpen) {
  ChromeMachine m;
  run(m, {
             {0, kBody, false, {ev(K::Attached)}, Mode::Hover},  // the body hits 1: no feedback
             {100, kFar, false, {}, Mode::Hover},
             {400, kBody, false, {}, Mode::Hover},
             {500, kFar, false, {}, Mode::Hover},
             {850, kFar, false, {}, Mode::Hover},  // 350 ms outside: not yet
             {851, kFar, false, {ev(K::Detached)}, Mode::Idle},
             {900, kNoWhere, false, {}, Mode::Idle},  // no pointer is outside every zone
             {950, kBody, false, {ev(K::Attached)}, Mode::Hover},
         });
}

// The second press starts at 200, so 349 is 149 ms and still a press, while 350 is 150 ms and
// starts the move. This limit counts as soon as it is reached, unlike the leave delay, which must
// be exceeded.
TEST(ChromeMachine, TitleReleasedAt100MsClicksAndHeld150MsMoves) {
  ChromeMachine m;
  run(m, {
             {0, kTitle, false, {ev(K::Attached), fb(0)}, Mode::Hover},
             {10, kTitle, true, {}, Mode::TitlePressed},
             {110, kTitle, false, {ev(K::TitleClicked), fb(1)}, Mode::Hover},
             {200, kTitle, true, {}, Mode::TitlePressed},
             {349, kTitle, true, {}, Mode::TitlePressed},
             {350, kTitle, true, {ev(K::MoveStarted), fb(2)}, Mode::Moving},
             // A grab keeps its window wherever the pointer goes, and starts no leave timer.
             {400, kFar, true, {}, Mode::Moving},
             {3000, kFar, true, {}, Mode::Moving},
             {3010, kFar, false, {ev(K::MoveEnded)}, Mode::Hover},
             {3100, kFar, false, {}, Mode::Hover},
             {3451, kFar, false, {ev(K::Detached)}, Mode::Idle},
         });
}

// The first value of ResizeStarted tells the corners apart: 1 for the left, 0 for the right. While
// the button is held, even a missing pointer for almost two seconds doesn't end the grab.
TEST(ChromeMachine, ResizeGrabsNeverDetach) {
  ChromeMachine m;
  run(m, {
             {0, kArcLeft, false, {ev(K::Attached), fb(0)}, Mode::Hover},
             {10, kArcLeft, true, {ev(K::ResizeStarted, 1), fb(2)}, Mode::ResizingLeft},
             {20, kFar, true, {}, Mode::ResizingLeft},
             {2000, kNoWhere, true, {}, Mode::ResizingLeft},
             {2010, kFar, false, {ev(K::ResizeEnded)}, Mode::Hover},
             {2020, kArcRight, false, {fb(0)}, Mode::Hover},
             {2030, kArcRight, true, {ev(K::ResizeStarted, 0), fb(2)}, Mode::ResizingRight},
             {2040, kArcRight, false, {ev(K::ResizeEnded)}, Mode::Hover},
         });
  // The left grab was released far outside, but the pointer was back on the right corner 10 ms
  // later, so no countdown to detaching may remain.
  EXPECT_FALSE(m.leave_timer.running);
}

// The menu button acts on release, and so do the rows. Moving from row 0 to row 1 must give
// feedback although the hit code is the same, so the row index has to be compared as well.
// Choosing an option in the list picker closes it, in contrast to the strip picker in the next
// test.
TEST(ChromeMachine, MenuStaysOpenAndLeadsToRowsAndListPickers) {
  ChromeMachine m;
  run(m, {
             {0, kMore, false, {ev(K::Attached), fb(0)}, Mode::Hover},
             {10, kMore, true, {}, Mode::Hover},
             {20, kMore, false, {ev(K::MenuOpened), fb(1)}, Mode::MenuOpen},
             {30, kFar, false, {}, Mode::MenuOpen},
             {5000, kFar, false, {}, Mode::MenuOpen},  // never closes by itself
             {5010, row(0), false, {fb(0)}, Mode::MenuOpen},
             {5020, row(1), false, {fb(0)}, Mode::MenuOpen},  // same code, another row
             {5030, row(1), true, {}, Mode::MenuOpen},
             {5040, row(1), false, {ev(K::MenuChosen, 1), ev(K::MenuClosed), fb(1)}, Mode::Hover},
             {5050, kMore, true, {fb(0)}, Mode::Hover},
             {5060, kMore, false, {ev(K::MenuOpened), fb(1)}, Mode::MenuOpen},
             {5070, row(2), true, {fb(0)}, Mode::MenuOpen},
             // Row 2 anchors the list picker: it opens instead of choosing the row.
             {5080, row(2), false, {ev(K::MenuClosed), fb(1)}, Mode::PickerOpen},
             {5090, option(1), false, {fb(0), ev(K::PickerHover, 1, 1, 1)}, Mode::PickerOpen},
             {5100, option(2), false, {fb(0), ev(K::PickerHover, 1, 1, 2)}, Mode::PickerOpen},
             {5110, option(2), true, {}, Mode::PickerOpen},
             {5120, option(2), false, {ev(K::PickerChosen, 2, 1), fb(1), ev(K::PickerClosed)}, Mode::Hover},
         });
  // The mode is back to Hover, yet the machine still remembers which picker was open last.
  EXPECT_EQ(m.picker, PickerKind::List);

  // Closing from the open menu.
  run(m, {
             {6000, kMore, true, {fb(0)}, Mode::Hover},
             {6010, kMore, false, {ev(K::MenuOpened), fb(1)}, Mode::MenuOpen},
             {6020, on(&ChromeLayout::close), true, {fb(0)}, Mode::MenuOpen},
             {6030, on(&ChromeLayout::close), false, {ev(K::MenuClosed), ev(K::CloseClicked)}, Mode::Hover},
         });
}

// Badge 0 has no picker and reports a press; badge 1 opens one and sends no BadgePressed. Once
// open, the strip picker survives a choice and a long absence of the pointer, and closes when the
// button is pressed and released outside it.
TEST(ChromeMachine, BadgesOpenTheirStripPickerWhoseFlagKeepsItOpenAndSilent) {
  ChromeMachine m;
  run(m, {
             {0, badge(0), false, {ev(K::Attached), fb(0)}, Mode::Hover},
             {10, badge(0), true, {}, Mode::Hover},
             {20, badge(0), false, {ev(K::BadgePressed, 0), fb(1)}, Mode::Hover},
             {30, badge(1), false, {fb(0)}, Mode::Hover},
             {40, badge(1), true, {}, Mode::Hover},
             {50, badge(1), false, {fb(1)}, Mode::PickerOpen},   // badge 1 anchors the strip: only feedback
             {60, option(0), false, {fb(0)}, Mode::PickerOpen},  // no hover event with the flag set
             {70, option(0), true, {}, Mode::PickerOpen},
             {80, option(0), false, {ev(K::PickerChosen, 0, 0), fb(1)}, Mode::PickerOpen},
             {90, option(2), false, {fb(0)}, Mode::PickerOpen},
             {100, kFar, false, {}, Mode::PickerOpen},
             {5000, kFar, false, {}, Mode::PickerOpen},
             {5010, kFar, true, {}, Mode::PickerOpen},
             {5020, kFar, false, {ev(K::PickerClosed)}, Mode::Hover},
         });
  EXPECT_EQ(m.picker, PickerKind::Strip);
  // The option last hovered must be forgotten on closing, although the kind of picker is kept.
  EXPECT_FALSE(m.picker_hover.has_value());

  // Navigation buttons and the close button act on release.
  run(m,
      {
          {5030, on(&ChromeLayout::back), true, {fb(0)}, Mode::Hover},
          {5040, on(&ChromeLayout::back), false, {ev(K::NavPressed, std::to_underlying(kHitBack)), fb(1)}, Mode::Hover},
          {5050, on(&ChromeLayout::reload), true, {fb(0)}, Mode::Hover},
          {5060,
           on(&ChromeLayout::reload),
           false,
           {ev(K::NavPressed, std::to_underlying(kHitReload)), fb(1)},
           Mode::Hover},
          {5070, on(&ChromeLayout::close), true, {fb(0)}, Mode::Hover},
          {5080, on(&ChromeLayout::close), false, {ev(K::CloseClicked), fb(1)}, Mode::Hover},
      });
}

// A is left at 100, so it detaches at 451, after 351 ms. B is attached by a later frame, once the
// owner passes B, so the two events never share an update.
TEST(ChromeMachine, HandOverBetweenWindowsWaitsForTheLeaveDelay) {
  // The owner keeps passing the attached window A (its canvas) while the pointer is over B, outside A's zone.
  ChromeMachine m;
  constexpr std::uint32_t kA = 7;
  constexpr std::uint32_t kB = 8;
  run(m, {
             {0, kBody, false, {ev(K::Attached, 0, 0, 0, kA)}, Mode::Hover, kA},
             {100, kFar, false, {}, Mode::Hover, kA},
             {300, kFar, false, {}, Mode::Hover, kA},
             {451, kFar, false, {ev(K::Detached, 0, 0, 0, kA)}, Mode::Idle, kA},
             {467, kBody, false, {ev(K::Attached, 0, 0, 0, kB)}, Mode::Hover, kB},
         });
  EXPECT_EQ(m.view().window, kB);
}

// chrome_hit() depends on just the layout, the mode and the point, so no machine is needed. The
// same point is tried in several modes, because the mode decides whether the menu, the picker and
// the corner arcs can be hit at all.
TEST(ChromeMachine, HitCodesByRegionAndMode) {
  const ChromeLayout l = layout();
  const ChromeLayout list = layout(PickerKind::List);
  // A copy that differs in nothing but the presentation, so a changed result can come from that
  // alone.
  ChromeLayout filled = l;
  filled.presentation = vorta::widgets::window_chrome::Presentation::Fill;
  const ChromeLayout no_nav = chrome_layout(std::nullopt, 3, 0, {}, kNoPicker, 1200, 675, 1, 140, 0, 0);
  const ChromeLayout short_title = layout(kNoPicker, 0);  // the handle peeks out between close and title
  struct Case {
    const ChromeLayout* layout;
    Mode mode;
    Point at;
    Hit expected;
  } cases[] = {
      {&l, Mode::Hover, kTitle(l), {kHitTitle, 0}},
      {&l, Mode::Hover, mid(l.close), {kHitClose, 0}},
      {&l, Mode::Hover, kMore(l), {kHitMore, 0}},
      {&l, Mode::Hover, mid(l.back), {kHitBack, 0}},
      {&l, Mode::Hover, mid(l.forward), {kHitForward, 0}},
      {&l, Mode::Hover, mid(l.label), {kHitLabel, 0}},
      {&l, Mode::Hover, mid(l.reload), {kHitReload, 0}},
      {&l, Mode::Hover, mid(l.badges[1]), {kHitBadge, 1}},
      {&l, Mode::Hover, kBody(l), {kHitWindow, 0}},
      {&l, Mode::Hover, Point{5000, 5000}, {kHitNone, 0}},
      {&l, Mode::Hover, Point{l.corner_left.x - 20, l.corner_left.y}, {kHitArcLeft, 0}},  // within 21
      {&l, Mode::Hover, Point{l.corner_left.x - 22, l.corner_left.y}, {kHitNone, 0}},     // just beyond
      {&l, Mode::Hover, Point{l.corner_right.x, l.corner_right.y + 20}, {kHitArcRight, 0}},
      {&l, Mode::TitlePressed, l.corner_left, {kHitWindow, 0}},  // no arcs while the title is held
      {&l, Mode::Moving, l.corner_right, {kHitWindow, 0}},
      {&filled, Mode::Hover, l.corner_left, {kHitWindow, 0}},  // nor in the fill presentation
      {&l, Mode::MenuOpen, row(2)(l), {kHitMenuRow, 2}},
      {&l, Mode::Hover, row(2)(l), {kHitWindow, 0}},  // a closed menu is not hit
      {&list, Mode::PickerOpen, mid(list.options[3]), {kHitPickerOption, 3}},
      {&list, Mode::PickerOpen, Point{list.picker.x + 10, list.picker.y + 10}, {kHitPicker, 0}},
      {&list, Mode::PickerOpen, kTitle(list), {kHitTitle, 0}},  // outside the picker: the usual regions
      {&no_nav, Mode::Hover, mid(l.label), {kHitNone, 0}},
      {&short_title, Mode::Hover, Point{short_title.handle.x + 1, short_title.pill.y + 26}, {kHitHandle, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chrome_hit(*c.layout, c.mode, c.at.x, c.at.y), c.expected)
        << "at " << c.at.x << ", " << c.at.y << " in mode " << int(c.mode);
  }
}

// Progress falls from 1 at the corner to 0 at the edge of the reach, which is 110 sideways and
// down and 275 up. The offset is 0.12 of the distance, capped at 10: 50 across gives 6 and 20 down
// gives 2.4, while 110 down would give 13.2 and is cut to 10. At the edge the offset is still
// full; one unit further it drops to zero.
TEST(ChromeMachine, ArcsLeanTowardThePointerWithinTheirReach) {
  const ChromeLayout l = layout();
  const Point c = l.corner_left;
  struct Case {
    Point at;
    float progress, dx, dy;
  } cases[] = {
      {c, 1, 0, 0},
      {{c.x, c.y + 110}, 0, 0, 10},                     // the ellipse's edge below
      {{c.x, c.y - 200}, 1 - 200.0f / 275.0f, 0, -10},  // it reaches 2.5 times as far upward
      {{c.x + 50, c.y + 20}, 1 - std::sqrt(50.0f * 50 + 20 * 20) / 110, 6, 2.4f},
      {{c.x + 111, c.y}, 0, 0, 0},  // out of reach: all zero
  };
  for (const Case& k : cases) {
    // Attached first (some of these points lie outside the zone, where an attached chrome still follows).
    ChromeMachine m;
    m.update(ChromeInput{0, l, kWin, c, 1, false});
    m.update(ChromeInput{1, l, kWin, k.at, 1, false});
    EXPECT_NEAR(m.arc_left.progress, k.progress, 1e-5f) << k.at.x << ", " << k.at.y;
    EXPECT_NEAR(m.arc_left.dx, k.dx, 1e-5f);
    EXPECT_NEAR(m.arc_left.dy, k.dy, 1e-5f);
    // The nearest other case is about 54 away, well beyond the 21 within which the arc is hit, so
    // only the corner itself counts as hovered.
    EXPECT_EQ(m.arc_left.hovered, k.at == c);
    EXPECT_EQ(m.arc_right, Arc{});
  }
  // Offsets stay within 10 s wherever the pointer is.
  for (float dx = -120; dx <= 120; dx += 7) {
    // The sweep runs past the reach on all sides (110 across and down, 275 up), so it covers both
    // the capped region and the jump to zero. Each point gets a new machine so that nothing
    // carries over from the one before.
    for (float dy = -280; dy <= 120; dy += 9) {
      ChromeMachine m;
      m.update(ChromeInput{0, l, kWin, c, 1, false});
      m.update(ChromeInput{1, l, kWin, Point{c.x + dx, c.y + dy}, 1, false});
      EXPECT_LE(std::fabs(m.arc_left.dx), 10.0f);
      EXPECT_LE(std::fabs(m.arc_left.dy), 10.0f);
      EXPECT_GE(m.arc_left.progress, 0.0f);
    }
  }
}

// The title unfolds the pill and leaving it at 100 starts the delay: 450 is 350 ms and still
// unfolded, 451 folds it. The navigation bar has no such delay here and is gone on the first frame
// in the middle of the body.
TEST(ChromeMachine, PillFoldsAfter351MsAndTheNavigationBarFollowsTheTop) {
  ChromeMachine m;
  const ChromeLayout l = layout();
  // One layout will do for all frames, since the button is never held and so no menu or picker can
  // open.
  auto at = [&](std::uint64_t now, Point p) { return m.update(ChromeInput{now, l, kWin, p, 1, false}); };
  at(0, kTitle(l));
  EXPECT_TRUE(m.expanded);
  EXPECT_FALSE(m.nav);
  at(100, kBody(l));
  at(450, kBody(l));
  EXPECT_TRUE(m.expanded);
  at(451, kBody(l));
  EXPECT_FALSE(m.expanded);

  at(500, Point{l.m + 10, l.K + 0.1f * l.H});  // the window's top 15 %
  EXPECT_TRUE(m.nav);
  // The badge lies outside the strip that brought the bar up, but moving onto it must not hide the
  // bar, or its controls could not be reached.
  at(510, mid(l.badges[0]));
  EXPECT_TRUE(m.nav);
  at(520, kBody(l));
  EXPECT_FALSE(m.nav);

  const ChromeView v = m.view();
  EXPECT_EQ(v.window, kWin);
  EXPECT_EQ(v.mode, Mode::Hover);
  EXPECT_EQ(v.hit, kHitWindow);

  // Compares the whole machine with a new one, so timers, arcs and flags that reset() forgot would
  // show up as well.
  m.reset();
  EXPECT_EQ(m, ChromeMachine{});
  EXPECT_EQ(m.mode, Mode::Idle);
}

TEST(ChromeMachine, ANegativeScaleDoesNotEndTheProcess) {
  // The arc offsets are clamped to [-10 s, 10 s]; with s < 0 those bounds cross and the offset is kept.
  const ChromeLayout l = layout();
  ChromeMachine m;
  m.update(ChromeInput{0, l, kWin, kBody(l), -1, false});
  // Stops here if the window was not attached, because the arc values below mean something only
  // for an attached chrome.
  ASSERT_EQ(m.window, kWin);
  m.update(ChromeInput{1, l, kWin, Point{l.corner_left.x + 50, l.corner_left.y - 20}, -1, false});
  // Both offsets are 0.12 of the distance (50 and -20) and smaller than 10, so they are the same
  // numbers as at scale 1.
  EXPECT_NEAR(m.arc_left.dx, 6, 1e-5f);
  EXPECT_NEAR(m.arc_left.dy, -2.4f, 1e-5f);
}

// Times are unsigned, so a plain 50 - 1100 would wrap round to a huge span and detach at once. The
// earlier frame must not restart the timer either: 1451 is 351 ms after the original start at
// 1100.
TEST(ChromeMachine, AClockThatGoesBackCountsAsNoTimePassed) {
  ChromeMachine m;
  run(m, {
             {1000, kBody, false, {ev(K::Attached)}, Mode::Hover},
             {1100, kFar, false, {}, Mode::Hover},  // the leave timer starts
             {50, kFar, false, {}, Mode::Hover},    // earlier than its start: not 350 ms gone
             {1451, kFar, false, {ev(K::Detached)}, Mode::Idle},
         });
  // The same rule for the title press: it began at 2010, the frame at 20 counts as no time, and
  // 2160 completes the 150 ms from the original start.
  run(m, {
             {2000, kTitle, false, {ev(K::Attached), fb(0)}, Mode::Hover},
             {2010, kTitle, true, {}, Mode::TitlePressed},
             {20, kTitle, true, {}, Mode::TitlePressed},  // no move starts on a clock that went back
             {2160, kTitle, true, {ev(K::MoveStarted), fb(2)}, Mode::Moving},
         });
}

}  // namespace
