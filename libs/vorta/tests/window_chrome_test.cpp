#include "vorta/widgets/window_chrome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "base/testing/geometry_print.hpp"

namespace {

using namespace vorta::widgets::window_chrome;

// A typical window: 1200 x 675 at scale 1.5, a navigation bar in label mode with back, forward, reload and
// two badges, a title 140 px wide and a three-row menu. Every value below is a sum of quarters, hence exact.
constexpr float kChromeScale = 1.5f;
const NavFlags kNav{true, true, false, true};

ChromeLayout typical(std::optional<PickerKind> open_slot = kNoPicker, const PickerSlots& pickers = {},
                     std::uint64_t rows = 3, float W = 1200, float title_width = 140) {
  return chrome_layout(kNav, rows, 2, pickers, open_slot, W, 675, kChromeScale, title_width, 0, 0);
}

TEST(WindowChromeLayout, GoldenTypicalWindow) {
  const ChromeLayout l = typical();
  EXPECT_EQ(l.m, 36);
  EXPECT_EQ(l.K, 195);
  EXPECT_EQ(l.W, 1200);
  EXPECT_EQ(l.H, 675);

  EXPECT_EQ(l.nav, (Rect{329.75f, 99, 612.5f, 84}));
  EXPECT_EQ(l.back, (Rect{338.75f, 108, 66, 66}));
  EXPECT_EQ(l.forward, (Rect{413.75f, 108, 66, 66}));
  EXPECT_EQ(l.label, (Rect{488.75f, 108, 228.5f, 66}));
  EXPECT_EQ(l.badges[0], (Rect{726.25f, 108, 66, 66}));
  EXPECT_EQ(l.badges[1], (Rect{801.25f, 108, 66, 66}));
  EXPECT_EQ(l.badges[2], Rect{});
  EXPECT_EQ(l.reload, (Rect{876.25f, 108, 66, 66}));
  EXPECT_EQ(l.pin, Rect{});
  EXPECT_EQ(l.flags, kNav);

  EXPECT_EQ(l.handle, (Rect{582, 916.5f, 108, 39}));
  EXPECT_EQ(l.pill, (Rect{437.75f, 897, 396.5f, 78}));
  EXPECT_EQ(l.close, (Rect{446.75f, 906, 60, 60}));
  EXPECT_EQ(l.title, (Rect{515.75f, 906, 240.5f, 60}));
  EXPECT_EQ(l.more, (Rect{765.25f, 906, 60, 60}));
  EXPECT_EQ(l.menu, (Rect{765.25f, 678, 402, 207}));
  EXPECT_EQ(l.menu_row_height, 69);
  for (const Rect& r : l.switches) EXPECT_EQ(r, Rect{});
  EXPECT_EQ(l.switch_sep_x, 0);

  EXPECT_EQ(l.open_slot, kNoPicker);
  EXPECT_EQ(l.picker, Rect{});
  EXPECT_EQ(l.desc, Rect{});
  EXPECT_EQ(l.corner_left, (Point{36, 870}));
  EXPECT_EQ(l.corner_right, (Point{1236, 870}));
  EXPECT_FALSE(l.nav_filled);
  EXPECT_EQ(l.presentation, Presentation::Normal);

  // The same window with the strip picker (kind 0, three options, under badge 1) open.
  const ChromeLayout strip = typical(PickerKind::Strip, {PickerSlot{3, 1, false}, std::nullopt, std::nullopt});
  EXPECT_EQ(strip.picker, (Rect{369, 99, 534, 84}));
  EXPECT_EQ(strip.options[0], (Rect{378, 108, 168, 66}));
  EXPECT_EQ(strip.options[1], (Rect{552, 108, 168, 66}));
  EXPECT_EQ(strip.options[2], (Rect{726, 108, 168, 66}));
  EXPECT_EQ(strip.options[3], Rect{});
  EXPECT_EQ(strip.desc, (Rect{369, 36, 534, 51}));
}

TEST(WindowChromeLayout, NavigationBarModesAndPresence) {
  // Address mode: the field is address_width + 44 s, kept within [min(0.62 W, 320 s), 0.62 W].
  struct Case {
    float W, address_width, field;
  } cases[] = {{1200, 100, 480}, {1200, 500, 566}, {1200, 900, 744}, {600, 10, 372}};
  for (const Case& c : cases) {
    const ChromeLayout l = chrome_layout(NavFlags{false, false, true, true}, 0, 0, {}, kNoPicker, c.W, 675,
                                         kChromeScale, 140, c.address_width, 0);
    EXPECT_EQ(l.label.w, c.field) << c.W << " " << c.address_width;
    EXPECT_EQ(l.nav.w, 12 * kChromeScale + c.field + 50 * kChromeScale);
    EXPECT_EQ(l.reload.x, l.label.x + c.field + 6 * kChromeScale);
  }

  // Label mode on a narrow window: the label gives up width (down to 50 s) until the bar fits W + 48 s.
  const ChromeLayout narrow = typical(kNoPicker, {}, 3, 300);
  EXPECT_EQ(narrow.label.w, 75);
  EXPECT_EQ(narrow.nav.w, 459);

  // No bar without flags, or with every flag clear and no badges.
  for (const auto& flags : {std::optional<NavFlags>{}, std::optional<NavFlags>{NavFlags{}}}) {
    const ChromeLayout l = chrome_layout(flags, 3, 0, {}, kNoPicker, 1200, 675, kChromeScale, 140, 0, 0);
    EXPECT_FALSE(l.has_nav());
    EXPECT_EQ(l.label, Rect{});
  }
  // Badges alone make a bar.
  EXPECT_TRUE(chrome_layout(NavFlags{}, 3, 1, {}, kNoPicker, 1200, 675, kChromeScale, 140, 0, 0).has_nav());
}

TEST(WindowChromeLayout, MenuCentresOnANarrowWindowAndRightAlignsOnAWideOne) {
  // 268 s = 402 is wider than a 300 px window: centred on it, left of the margin.
  EXPECT_EQ(typical(kNoPicker, {}, 3, 300).menu.x, -15);
  // A long title pushes the more button so far right that the menu would pass the window's right edge: it
  // ends with the more button instead.
  const ChromeLayout wide = typical(kNoPicker, {}, 3, 1200, 700);
  EXPECT_EQ(wide.more.x, 1045.25f);
  EXPECT_EQ(wide.menu.x, 703.25f);
  EXPECT_EQ(wide.menu.x + wide.menu.w, wide.more.x + wide.more.w);
}

TEST(WindowChromeLayout, ListPickerOnTheLastOfSevenRowsIsPushedUpToTheMenuBottom) {
  const PickerSlots slots{std::nullopt, PickerSlot{4, 6, false}, std::nullopt};
  const ChromeLayout l = typical(PickerKind::List, slots, 7);
  EXPECT_EQ(l.menu, (Rect{765.25f, 402, 402, 483}));
  EXPECT_EQ(l.picker, (Rect{315.25f, 447, 510, 438}));
  EXPECT_EQ(l.picker.y + l.picker.h, l.menu.y + l.menu.h);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(l.options[i], (Rect{327.25f, 513.0f + 90.0f * i, 486, 84})) << i;
  EXPECT_EQ(l.options[4], Rect{});

  // Slots that do not count: an anchor past the rows, no options, a kind-0 anchor past the badges.
  EXPECT_EQ(typical(PickerKind::List, {std::nullopt, PickerSlot{4, 7, false}, std::nullopt}, 7).picker, Rect{});
  EXPECT_EQ(typical(PickerKind::List, {std::nullopt, PickerSlot{0, 2, false}, std::nullopt}, 7).picker, Rect{});
  const ChromeLayout badge = typical(PickerKind::Strip, {PickerSlot{3, 2, false}, std::nullopt, std::nullopt});
  EXPECT_EQ(badge.picker, Rect{});
  EXPECT_FALSE(badge.slots[0].has_value());
}

TEST(WindowChromeLayout, FillPresentationCarriesTheSwitchesInATallerPill) {
  const ChromeLayout l = typical().into_fill(3, true, 140, kChromeScale);
  EXPECT_EQ(l.presentation, Presentation::Fill);
  EXPECT_EQ(l.pill, (Rect{400.5f, 885, 471, 102}));  // 68 s tall, centred where the old pill was
  EXPECT_EQ(l.switches[0], (Rect{409.5f, 894, 84, 84}));
  EXPECT_EQ(l.switches[1], (Rect{505.5f, 894, 84, 84}));
  EXPECT_EQ(l.switches[2], (Rect{601.5f, 894, 84, 84}));
  EXPECT_EQ(l.switches[3], Rect{});
  EXPECT_EQ(l.switch_sep_x, 708);
  EXPECT_EQ(l.close, (Rect{730.5f, 906, 60, 60}));
  EXPECT_EQ(l.more, (Rect{802.5f, 906, 60, 60}));
  EXPECT_EQ(l.title.w, 0);
  EXPECT_EQ(l.menu, (Rect{802.5f, 666, 402, 207}));
  EXPECT_EQ(l.handle, typical().handle);

  // The navigation bar in label mode with a pin, re-centred once.
  EXPECT_TRUE(l.nav_filled);
  EXPECT_FALSE(l.flags->address);
  EXPECT_EQ(l.label, (Rect{388.25f, 108, 228.5f, 66}));
  EXPECT_EQ(l.back, (Rect{205.25f, 108, 66, 66}));
  EXPECT_EQ(l.reload, (Rect{742.75f, 108, 66, 66}));
  EXPECT_EQ(l.pin, (Rect{817.75f, 108, 66, 66}));
  EXPECT_EQ(l.nav, (Rect{379.25f, 99, 513.5f, 84}));
  const ChromeLayout again = l.into_fill(3, true, 140, kChromeScale);
  EXPECT_EQ(again.nav, l.nav);
  EXPECT_EQ(again.label, l.label);
  EXPECT_EQ(again.pin, l.pin);

  // No switches: no separator, close and more right after the pill's start.
  const ChromeLayout bare = typical().into_fill(0, false, 140, kChromeScale);
  EXPECT_EQ(bare.switch_sep_x, 0);
  EXPECT_EQ(bare.pill.w, 150);
  EXPECT_EQ(bare.close.x, bare.pill.x + 9);
  EXPECT_EQ(bare.pin, Rect{});

  // An open list picker of kind 1 moves up with the menu.
  const ChromeLayout list = typical(PickerKind::List, {std::nullopt, PickerSlot{4, 6, false}, std::nullopt}, 7);
  const ChromeLayout filled = list.into_fill(3, false, 140, kChromeScale);
  EXPECT_EQ(filled.menu.y - list.menu.y, -12);
  EXPECT_EQ(filled.picker, (Rect{315.25f, 435, 510, 438}));
  EXPECT_EQ(filled.options[3].y, list.options[3].y - 12);
  EXPECT_EQ(filled.options[4], Rect{});
}

TEST(WindowChromeLayout, SizesThatCrossTheClampBoundsDoNotEndTheProcess) {
  // A NaN width makes the address clamp's and the menu clamp's upper bounds NaN; the value is then kept.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const ChromeLayout l =
      chrome_layout(NavFlags{false, false, true, true}, 3, 0, {std::nullopt, PickerSlot{2, 0, false}}, PickerKind::List,
                    nan, 675, kChromeScale, 140, 100, 0);
  EXPECT_EQ(l.label.w, 100 + 44 * kChromeScale);
  EXPECT_TRUE(std::isnan(l.menu.x));  // x0 itself comes from the NaN width
  EXPECT_EQ(l.menu.w, 268 * kChromeScale);
  EXPECT_GT(l.picker.w, 0);
}

}  // namespace
