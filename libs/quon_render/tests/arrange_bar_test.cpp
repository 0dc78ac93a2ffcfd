/*
 * Checks the arrange bar by calling `frame` with a pointer position, an arranging state and a view
 * width, then reading the click, the draws and the hit areas it leaves in the bar. The click
 * scripts replay their frames on the same bar, because a click depends on the `pressed` flag that
 * the caller keeps and `frame` updates. The layout tables use a fresh bar per case and compare
 * sizes, button order and edges with fixed numbers.
 */
#include "quon_render/arrange_bar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quon_render::arrange_bar;
using quon_render::scene_render::IconDraw;
using quon_render::scene_render::PanelDraw;

// At 1920 px (s = 1) with three buttons the bar is 336 px wide from x = 792, y 18 to 102; the buttons are 96 px
// wide from x = 806, 912 and 1018.
constexpr float kCenterX = 960;  // the middle of "bar:center"
// Half way down the bar at s = 1: 18 + 84 / 2.
constexpr float kButtonY = 60;

// The icon names of the bar in order, the highlighted one (drawn in the selected colour) marked with a '*'.
std::vector<std::string> icons(const ArrangeBar& bar) {
  const auto selected = quon_render::scene_render::palette(vorta::scene::kSelected);
  std::vector<std::string> out;
  for (const auto& d : bar.draws) {
    if (const IconDraw* icon = d.get<IconDraw>()) {
      // Compares red, green and blue exactly and leaves alpha out, so a selected icon drawn at
      // another opacity still counts as lit.
      const bool lit = icon->colour.r == selected.r && icon->colour.g == selected.g && icon->colour.b == selected.b;
      out.push_back((lit ? "*" : "") + icon->name);
    }
  }
  return out;
}

std::vector<std::string> hit_ids(const ArrangeBar& bar) {
  std::vector<std::string> out;
  for (const auto& h : bar.hits) out.push_back(h.id);
  return out;
}

// One frame of a scripted run over a 1920 px view with room to add and the space kind.
struct Frame {
  // Pointer and arranging state are the input; the fields after them are what must hold once the
  // frame is done.
  float x, y;
  std::uint8_t arrange;
  std::uint8_t clicked;
  bool pressed;                    // after the frame
  std::vector<std::string> icons;  // as `icons` gives them
};

void run(const std::vector<Frame>& frames) {
  ArrangeBar bar;
  bool pressed = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    bar.frame(pressed, f.x, f.y, f.arrange, true, kSpaceKind, 1920);
    EXPECT_EQ(bar.clicked, f.clicked) << "frame " << i;
    EXPECT_EQ(pressed, f.pressed) << "frame " << i;
    EXPECT_EQ(icons(bar), f.icons) << "frame " << i;
  }
}

const std::vector<std::string> kPlain{"plus", "dot.viewfinder", "view.3d"};
const std::vector<std::string> kCenterLit{"plus", "*dot.viewfinder", "view.3d"};
const std::vector<std::string> kAddLit{"*plus", "dot.viewfinder", "view.3d"};

// A click needs the press to start over a button: `pressed` turns true on the first frame with
// kButtonDown, wherever the pointer is, and while it stays true no further click comes. In the
// drag case the press at (100, 500) sets it, so reaching the centre button at (960, 60) only
// highlights that button.
TEST(ArrangeBarClicks, FrameByFrame) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
  } cases[] = {
      {"held over the centre button: a click on the first frame only",
       {{kCenterX, kButtonY, kButtonDown, kCenter, true, kCenterLit},
        {kCenterX, kButtonY, kButtonDown, kNoClick, true, kCenterLit},
        {kCenterX, kButtonY, kButtonDown, kNoClick, true, kCenterLit}}},
      {"releasing the chord clears pressed: the next press clicks again",
       {{kCenterX, kButtonY, kButtonDown, kCenter, true, kCenterLit},
        {kCenterX, kButtonY, kNotArranging, kNoClick, false, {}},
        {kCenterX, kButtonY, kButtonDown, kCenter, true, kCenterLit}}},
      {"button up over a button: no click, the button highlighted; the press after it clicks",
       {{850, kButtonY, kChordHeld, kNoClick, false, kAddLit},
        {850, kButtonY, kButtonDown, kAdd, true, kAddLit},
        {850, kButtonY, kChordHeld, kNoClick, false, kAddLit}}},
      {"pressed off the buttons, then dragged onto one: no click",
       {{100, 500, kButtonDown, kNoClick, true, kPlain},
        {kCenterX, kButtonY, kButtonDown, kNoClick, true, kCenterLit}}},
      {"nothing hit: the first build stands",
       {{100, 500, kChordHeld, kNoClick, false, kPlain},
        {909, kButtonY, kButtonDown, kNoClick, true, kPlain},  // between two buttons, on the bar
        {1060, 10, kChordHeld, kNoClick, false, kPlain}}},
      {"a press on the mode button",
       {{1066, kButtonY, kButtonDown, kMode, true, {"plus", "dot.viewfinder", "*view.3d"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.frames);
  }
}

// The expected numbers follow from the parts at s = 1: 14 px padding at each end, 96 px buttons
// and 10 px gaps. Two buttons give 14 + 96 + 10 + 96 + 14 = 230 px, starting at (1920 - 230) / 2 =
// 845, with the first button at 859. At 960 px everything halves, and at 3840 px the scale stays
// 1.
TEST(ArrangeBarLayout, ScaleButtonsAndIcons) {
  struct Case {
    const char* name;
    float view_width;
    bool can_add;
    std::uint8_t mode;
    std::vector<std::string> hits;
    std::vector<std::string> icons;
    float x, y, w, h;  // the background panel
    float first_x;     // the first button
  } cases[] = {
      {"1920 px", 1920, true, kSpaceKind, {"bar:add", "bar:center", "bar:mode"}, kPlain, 792, 18, 336, 84, 806},
      {"3840 px: s = 1",
       3840,
       true,
       kSpaceKind,
       {"bar:add", "bar:center", "bar:mode"},
       kPlain,
       1752,
       18,
       336,
       84,
       1766},
      {"960 px: s = 0.5", 960, true, kSpaceKind, {"bar:add", "bar:center", "bar:mode"}, kPlain, 396, 9, 168, 42, 403},
      {"no room: the centre button comes first",
       1920,
       false,
       kSpaceKind,
       {"bar:center", "bar:mode"},
       {"dot.viewfinder", "view.3d"},
       845,
       18,
       230,
       84,
       859},
      {"screen kind",
       1920,
       true,
       kScreenKind,
       {"bar:add", "bar:center", "bar:mode"},
       {"plus", "dot.viewfinder", "rectangle.3.group.fill"},
       792,
       18,
       336,
       84,
       806},
      {"one kind only: no mode button",
       1920,
       true,
       kOneKind,
       {"bar:add", "bar:center"},
       {"plus", "dot.viewfinder"},
       845,
       18,
       230,
       84,
       859},
      {"only the centre button", 1920, false, kOneKind, {"bar:center"}, {"dot.viewfinder"}, 898, 18, 124, 84, 912},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArrangeBar bar;
    bool pressed = false;
    // The pointer lies outside the view, so no icon is highlighted and the plain names can be
    // compared.
    bar.frame(pressed, -1, -1, kChordHeld, c.can_add, c.mode, c.view_width);
    EXPECT_EQ(hit_ids(bar), c.hits);
    EXPECT_EQ(icons(bar), c.icons);
    ASSERT_FALSE(bar.draws.empty());
    // The background has to be the first draw; the assertions end the test before an empty list or
    // a null panel is read.
    const PanelDraw* panel = bar.draws.front().get<PanelDraw>();
    ASSERT_NE(panel, nullptr);
    EXPECT_FLOAT_EQ(panel->rect.x, c.x);
    EXPECT_FLOAT_EQ(panel->rect.y, c.y);
    EXPECT_FLOAT_EQ(panel->rect.width, c.w);
    EXPECT_FLOAT_EQ(panel->rect.height, c.h);
    ASSERT_FALSE(bar.hits.empty());
    EXPECT_FLOAT_EQ(bar.hits[0].x, c.first_x);
    EXPECT_FLOAT_EQ(bar.hits[0].y, c.y);
    // The bar's height gives the scale: 42 / 84 * 96 = 48 px at a 960 px view.
    EXPECT_FLOAT_EQ(bar.hits[0].width, c.h / 84 * 96);  // 96 s
    EXPECT_FLOAT_EQ(bar.hits[0].height, c.h);
    EXPECT_FALSE(bar.over);
    EXPECT_EQ(bar.clicked, kNoClick);
  }
}

// Hit areas include their edges and run the full height of the bar, while the padding and gaps
// count as over the bar without a click.
TEST(ArrangeBarLayout, EdgesHitAndOverFollowsTheBackground) {
  struct Case {
    float x, y;
    std::uint8_t clicked;
    bool over;
  } cases[] = {
      {912, 18, kCenter, true},         // the centre button's top-left corner
      {1008, 102, kCenter, true},       // its bottom-right corner
      {911.99f, 60, kNoClick, true},    // just left of it, still on the bar
      {1008.01f, 60, kNoClick, true},   // just right of it
      {806, 60, kAdd, true},            // the add button's left edge
      {1114, 102, kMode, true},         // the mode button's bottom-right corner
      {792, 18, kNoClick, true},        // the background's corner
      {1128, 102, kNoClick, true},      // the background's opposite corner
      {791.99f, 60, kNoClick, false},   // just outside it
      {960, 102.01f, kNoClick, false},  // just below it
      {960, 17.99f, kNoClick, false},   // just above it
  };
  for (const Case& c : cases) {
    // A new bar and flag for each point: a `pressed` left true by the case before would suppress
    // the click.
    ArrangeBar bar;
    bool pressed = false;
    bar.frame(pressed, c.x, c.y, kButtonDown, true, kSpaceKind, 1920);
    EXPECT_EQ(bar.clicked, c.clicked) << c.x << ", " << c.y;
    EXPECT_EQ(bar.over, c.over) << c.x << ", " << c.y;
  }
}

TEST(ArrangeBarLayout, NotArrangingEmptiesTheBar) {
  ArrangeBar bar;
  bool pressed = false;
  bar.frame(pressed, kCenterX, kButtonY, kButtonDown, true, kSpaceKind, 1920);
  ASSERT_EQ(bar.clicked, kCenter);
  ASSERT_TRUE(bar.over);
  // The pointer and the bar are the same as before, so only the arranging state can have emptied
  // the lists and cleared the flags.
  bar.frame(pressed, kCenterX, kButtonY, kNotArranging, true, kSpaceKind, 1920);
  EXPECT_TRUE(bar.draws.empty());
  EXPECT_TRUE(bar.hits.empty());
  EXPECT_FALSE(bar.over);
  EXPECT_EQ(bar.clicked, kNoClick);
  EXPECT_FALSE(pressed);
}

}  // namespace
