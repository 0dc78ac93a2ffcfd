/*
 * Checks the node lists that control_bar_scene and toast_scene build from plain sizes and strings.
 * Each returns a flat vector with the root first and the other nodes naming their parent by id,
 * and their rectangles read as offsets within that parent. Fixed dimensions grow with the scale s,
 * while heights, button widths and text sizes are passed in already scaled. The tests index into
 * the vector, so node order is part of what they fix.
 */
#include "vorta/widgets/control_bar.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "vorta/testing/scene_print.hpp"
#include "vorta/widgets/toast.hpp"

namespace {

using namespace vorta::scene;
using vorta::widgets::control_bar::BarItem;
using vorta::widgets::control_bar::control_bar_scene;
using vorta::widgets::toast::toast_scene;

TEST(ControlBar, EmptyBarIsOneCentredRoot) {
  const auto nodes = control_bar_scene({}, "", 18, 84, 96, 1920, 2);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].id, "cbar");
  EXPECT_EQ(nodes[0].parent, "");
  // With no items just the two 14 s margins remain: 56 wide, so x = (1920 - 56) / 2 = 932.
  EXPECT_EQ(nodes[0].rect, (Rect{932, 18, 56, 84}));  // 28 s wide
  EXPECT_EQ(*nodes[0].kind.get<Panel>(), (Panel{1, 42, 1.5f, kBlueGrey82, kWhite14}));
  EXPECT_EQ(nodes[0].hittable, 0);
}

TEST(ControlBar, ButtonsIconsSelectionAndDisabled) {
  const std::vector<BarItem> items{{"arrange.grid", "square.grid.2x2.fill", false},
                                   {"arrange.reset", "arrow.counterclockwise", true},
                                   {"arrange.done", "checkmark", false}};
  const float s = 0.5f, h = 42, b = 48, V = 960;
  const auto nodes = control_bar_scene(items, "arrange.done", 9, h, b, V, s);
  // One root plus a group and an icon for each of the three items; the indexing below relies on
  // this count.
  ASSERT_EQ(nodes.size(), 7u);
  // w = 2 x 14 s + 2 x 10 s + 3 b = 14 + 10 + 144.
  EXPECT_EQ(nodes[0].rect, (Rect{(V - 168) / 2, 9, 168, h}));

  for (std::size_t i = 0; i < items.size(); ++i) {
    const SceneNode& button = nodes[1 + 2 * i];
    const SceneNode& icon = nodes[2 + 2 * i];
    EXPECT_EQ(button.id, items[i].id);
    EXPECT_EQ(button.parent, "cbar");
    EXPECT_EQ(button.kind.tag(), Tag::Group);
    // The first button starts after the 14 s margin (7) and each next one is b + 10 s = 53 further
    // on. The third starts at 113 and ends at 161, leaving the same 7 of the 168.
    EXPECT_EQ(button.rect, (Rect{7 + static_cast<float>(i) * (b + 5), 0, b, h}));
    // A disabled button is dimmed but still a hit target.
    EXPECT_EQ(button.hittable, 1);
    EXPECT_EQ(button.opacity, items[i].disabled ? 0.35f : 1.0f);

    EXPECT_EQ(icon.id, items[i].id + ".icon");
    EXPECT_EQ(icon.parent, items[i].id);
    EXPECT_EQ(icon.rect, (Rect{0, 0, b, h}));
    EXPECT_EQ(icon.hittable, 0);
    // Item 2 carries the selected id. The disabled item keeps the normal icon colour, since its
    // dimming sits on the group's opacity.
    const Color color = i == 2 ? kAmber : kNearWhite;
    EXPECT_EQ(*icon.kind.get<Icon>(), (Icon{items[i].icon, 0.4f * h, color}));
  }
}

TEST(Toast, ShortMessageKeepsTheMinimumCardWithCentredContent) {
  const float s = 2, V = 1920, th = 1.3f * 28 * s;
  const auto nodes = toast_scene("Centrado", "dot.viewfinder", kAmber, 200, th, V, s);
  ASSERT_EQ(nodes.size(), 4u);
  const float ch = 76 * s;  // 36 s + 1.3 x 28 s = 72.4 s is below the minimum
  EXPECT_EQ(nodes[0].id, "toast");
  // The 240 is 120 s of fixed space around the text: 188 before it and 52 after it, so the card is
  // 440 wide and starts at x = 740.
  EXPECT_EQ(nodes[0].rect, (Rect{(V - (240 + 200)) / 2, 264, 440, ch}));
  EXPECT_EQ(*nodes[0].kind.get<Panel>(), (Panel{1, 52, 1, kBlueGrey82, kWhite14}));
  EXPECT_EQ(nodes[0].halo, 1);

  EXPECT_EQ(nodes[1].id, "toast.accent");
  EXPECT_EQ(nodes[1].rect, (Rect{52, (ch - 80) / 2, 12, 80}));
  EXPECT_EQ(*nodes[1].kind.get<Panel>(), (Panel{1, 6, 0, kAmber, kNone}));
  EXPECT_EQ(nodes[1].halo, 0);

  EXPECT_EQ(nodes[2].id, "toast.icon");
  EXPECT_EQ(nodes[2].rect, (Rect{92, (ch - 68) / 2, 68, 68}));
  EXPECT_EQ(*nodes[2].kind.get<Icon>(), (Icon{"dot.viewfinder", 56, kAmber}));
  EXPECT_EQ(nodes[2].halo, 1);

  EXPECT_EQ(nodes[3].id, "toast.text");
  // The text is centred on the card's height, not the top: (152 - 72.8) / 2 = 39.6.
  EXPECT_EQ(nodes[3].rect, (Rect{188, (ch - th) / 2, 200, th}));
  EXPECT_EQ(*nodes[3].kind.get<Text>(), (Text{"Centrado", 56, kAlignLeft, kNearWhite}));
  EXPECT_EQ(nodes[3].halo, 1);
  for (const SceneNode& n : nodes) {
    EXPECT_EQ(n.hittable, 0);
    EXPECT_EQ(n.opacity, 1.0f);
    EXPECT_EQ(n.parent, n.id == "toast" ? "" : "toast");
  }
}

TEST(Toast, WideMessageIsCutToTheViewAndTallTextGrowsTheCard) {
  const float s = 1, V = 1000;
  const auto wide = toast_scene("x", "info.circle", kGreen, 5000, 36.4f, V, s);
  // The measured 5000 is limited to 1000 - 280 = 720; adding the fixed 120 gives a card of 840,
  // which leaves 80 free on each side.
  EXPECT_EQ(wide[3].rect.w, V - 280);
  EXPECT_EQ(wide[0].rect.w, V - 160);
  EXPECT_EQ(wide[0].rect.x, 80);

  const auto tall = toast_scene("x", "info.circle", kGreen, 100, 60, V, s);
  EXPECT_EQ(tall[0].rect.h, 96);  // 36 s + 60
  EXPECT_EQ(tall[3].rect.y, 18);

  // A height that is not a number falls back to the minimum card; a bound that is not a number keeps the width.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Comparisons with NaN are false, so the outcome of a minimum or maximum depends on its operand
  // order. Swapping operands there could let NaN through into the layout, and these two checks
  // would fail.
  EXPECT_EQ(toast_scene("x", "info.circle", kGreen, 100, nan, V, s)[0].rect.h, 76);
  EXPECT_EQ(toast_scene("x", "info.circle", kGreen, 100, 30, nan, s)[3].rect.w, 100);
}

}  // namespace
