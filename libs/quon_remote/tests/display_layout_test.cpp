#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "quon_remote/display_layout.hpp"

namespace {

using namespace quon_remote::display_layout;

}  // namespace

namespace quon_remote::display_layout {
void PrintTo(const Origin& o, std::ostream* os) { *os << "{" << o.id << ", " << o.x << ", " << o.y << "}"; }
}  // namespace quon_remote::display_layout

namespace {

Placed display(uint32_t id, double w, double h, float yaw, float pitch, float ang_w, float ang_h) {
  return Placed{.w = w, .h = h, .yaw = yaw, .pitch = pitch, .ang_w = ang_w, .ang_h = ang_h, .id = id};
}

// Three 1920 x 1080 monitors side by side, given out of order.
std::vector<Placed> three_in_a_row() {
  return {display(13, 1920, 1080, 0.8f, 0.1f, 0.7f, 0.4f), display(11, 1920, 1080, -0.8f, 0.1f, 0.7f, 0.4f),
          display(12, 1920, 1080, 0, 0.1f, 0.7f, 0.4f)};
}

TEST(LayoutOn, Nothing) { EXPECT_TRUE(layout_on({}, Anchor{1440, 900}).empty()); }

TEST(LayoutOn, OneDisplay) {
  const std::vector<Placed> one = {display(4, 1441, 900, 0.3f, 0.2f, 0.5f, 0.3f)};
  // Centred on x = 0 (-720.5 rounds away from zero), bottom on y = 0.
  EXPECT_EQ(layout_on(one, std::nullopt), (std::vector<Origin>{{4, -721, -900}}));
  // On an anchor at least as wide: right edge one point past the anchor's, bottom on its top.
  EXPECT_EQ(layout_on(one, Anchor{1512, 982}), (std::vector<Origin>{{4, 757 - 1441, -900}}));
  EXPECT_EQ(layout_on(one, Anchor{1441, 982}), (std::vector<Origin>{{4, -720, -900}}));  // -719.5
  // A narrower anchor: centred again, standing on the anchor.
  EXPECT_EQ(layout_on(one, Anchor{1000, 700}), (std::vector<Origin>{{4, -721, -900}}));
}

TEST(LayoutOn, ThreeSideBySideCloseUpAroundTheMiddleOne) {
  // The ideal places (yaw x 2,742.9 points) would leave gaps; the lowest row is packed edge to edge, the
  // neighbours raised by 10% of the centre's height plus 3 points.
  EXPECT_EQ(layout_on(three_in_a_row(), std::nullopt),
            (std::vector<Origin>{{11, -2880, -1191}, {12, -960, -1080}, {13, 960, -1191}}));
  // On a 2560 x 1440 anchor the centre's right edge is at 1281 and its bottom on the anchor's top.
  EXPECT_EQ(layout_on(three_in_a_row(), Anchor{2560, 1440}),
            (std::vector<Origin>{{11, -2559, -1191}, {12, -639, -1080}, {13, 1281, -1191}}));
  // A narrower anchor leaves the centre centred.
  EXPECT_EQ(layout_on(three_in_a_row(), Anchor{1512, 982}), layout_on(three_in_a_row(), std::nullopt));
}

TEST(LayoutOn, RowsSplitStrictlyAtHalfTheLargerAngularHeight) {
  // Pitches 0.25 from each other; the larger angular height 0.5 puts the limit at exactly 0.25: two rows.
  const std::vector<Placed> split = {display(1, 1000, 500, 0, 0, 1, 0.5f), display(2, 1000, 500, 0, 0.25f, 1, 0.25f)};
  const auto two = layout_on(split, std::nullopt);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], (Origin{1, -500, -500}));   // the lower row first
  EXPECT_EQ(two[1], (Origin{2, -500, -1000}));  // stacked on top of it
  // A little closer: one row, side by side.
  const std::vector<Placed> close = {display(1, 1000, 500, 0, 0, 1, 0.5f),
                                     display(2, 1000, 500, 0.1f, 0.24f, 1, 0.25f)};
  EXPECT_EQ(layout_on(close, std::nullopt), (std::vector<Origin>{{1, -500, -500}, {2, 500, -553}}));
}

TEST(LayoutOn, RowsJoinByTheirFirstDisplayAndStackByPitch) {
  // Sorted by pitch from the top: 0.9 opens a row, 0.7 joins it (0.2 < 0.25), 0.6 does not (0.3 from the
  // row's first display, 0.9) and opens the next.
  const std::vector<Placed> d = {display(1, 400, 300, 0, 0.6f, 0.4f, 0.5f),
                                 display(2, 400, 300, -0.5f, 0.9f, 0.4f, 0.5f),
                                 display(3, 400, 300, 0.5f, 0.7f, 0.4f, 0.5f)};
  const auto out = layout_on(d, std::nullopt);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, 1u);
  EXPECT_EQ(out[1].id, 2u);
  EXPECT_EQ(out[2].id, 3u);
  EXPECT_EQ(out[0].y, -300);
  EXPECT_LT(out[1].y, -300);
}

TEST(LayoutOn, TheCentreIsTheSmallestYawTheFirstOnATie) {
  const std::vector<Placed> d = {display(1, 800, 600, 0.5f, 0, 1, 1), display(2, 800, 600, -0.5f, 0, 1, 1)};
  // Display 2 comes first by yaw and wins the tie: it takes the centre place.
  EXPECT_EQ(layout_on(d, std::nullopt), (std::vector<Origin>{{2, -400, -600}, {1, 400, -663}}));
}

TEST(LayoutOn, ScaleIsTheUpperMedianOr1000) {
  // The upper row's single display sits at its ideal place: -w/2 + yaw x scale.
  auto upper_x = [](std::vector<Placed> lower) {
    lower.push_back(display(99, 200, 100, 0.5f, 5, 0, 0.5f));
    for (const Origin& o : layout_on(lower, std::nullopt)) {
      if (o.id == 99) return o.x;
    }
    return -1.0;
  };
  // No display with an angular width: 1000 points per unit.
  EXPECT_EQ(upper_x({display(1, 1000, 500, 0, 0, 0, 0.5f)}), -100 + 500);
  // Ratios 500, 1000, 2000, 4000: the element at index 2.
  EXPECT_EQ(upper_x({display(1, 500, 500, -3, 0, 1, 0.5f), display(2, 1000, 500, -1, 0, 1, 0.5f),
                     display(3, 2000, 500, 1, 0, 1, 0.5f), display(4, 4000, 500, 3, 0, 1, 0.5f)}),
            -100 + 1000);
}

TEST(LayoutOn, ASecondRowKeepsToTheDisplayBelow) {
  // Lower row: three 1000 x 500 displays at -1500, -500 and 500 (scale 1000). Upper row: a 400 x 300 centre
  // at its ideal place (-200) and a neighbour to its right.
  auto layout = [](float neighbour_yaw) {
    return layout_on(std::vector<Placed>{display(1, 1000, 500, -1, 0, 1, 0.5f), display(2, 1000, 500, 0, 0, 1, 0.5f),
                                         display(3, 1000, 500, 1, 0, 1, 0.5f), display(4, 400, 300, 0, 1, 0.5f, 0.5f),
                                         display(5, 400, 300, neighbour_yaw, 1, 0.5f, 0.5f)},
                     std::nullopt);
  };
  // Ideal at 800, over display 3; packed at 200, mostly over display 2: it keeps its ideal place, with a gap.
  // Display 3 lies under a display of the upper row, so it rises only to the centre's top (min(0, -53)).
  EXPECT_EQ(layout(1.0f),
            (std::vector<Origin>{{1, -1500, -553}, {2, -500, -500}, {3, 500, -553}, {4, -200, -800}, {5, 800, -853}}));
  // Ideal at 250, still mostly over display 2, as its packed place is: packed against the centre.
  EXPECT_EQ(layout(0.45f),
            (std::vector<Origin>{{1, -1500, -553}, {2, -500, -500}, {3, 500, -553}, {4, -200, -800}, {5, 200, -853}}));
}

TEST(LayoutOn, SupportDecidesBetweenIdealAndPacked) {
  // Anchor 1000 wide (-500 to 500). Lower row at scale 400: display 2 (100 wide, the centre) at 401, display 1
  // (100) at 301, display 3 (400) at 501. Upper row: E (100 wide) at its ideal place, then G (50 wide).
  struct Case {
    float yaw_e;
    float yaw_g;
    double x_g;
    const char* why;
  };
  const Case cases[] = {
      {0, 1.125f, 425,
       "ideal 425 ties the anchor and display 2 (50 each): the display wins; packed 50 is on the anchor"},
      {0, 0.5f, 50, "ideal 175 and packed 50 both on the anchor: packed"},
      {0, 3, 50, "ideal 1175 over nothing: packed"},
      {-2, 2.1f, 815, "packed -750 over nothing, ideal 815 over display 3: ideal"},
      {1.5f, 1.9f, 650, "ideal 735 and packed 650 both over display 3: packed"},
      {0.9f, 1.5f, 575, "packed 410 over display 2, ideal 575 over display 3: ideal"},
  };
  for (const Case& c : cases) {
    const std::vector<Placed> d = {display(1, 100, 200, -0.5f, 0, 0, 0.5f), display(2, 100, 200, 0, 0, 0.25f, 0.5f),
                                   display(3, 400, 200, 0.5f, 0, 0, 0.5f), display(7, 100, 100, c.yaw_e, 1, 0, 0.5f),
                                   display(8, 50, 100, c.yaw_g, 1, 0, 0.5f)};
    const auto out = layout_on(d, Anchor{1000, 600});
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0], (Origin{1, 301, -223}));
    EXPECT_EQ(out[1], (Origin{2, 401, -200}));
    EXPECT_EQ(out[2], (Origin{3, 501, -223}));
    ASSERT_EQ(out[4].id, 8u);
    EXPECT_EQ(out[4].x, c.x_g) << c.why;
  }
}

TEST(LayoutAround, RelativeToTheMiddleOfTheCentresTopEdge) {
  EXPECT_EQ(layout_around(three_in_a_row(), 12, Anchor{1512, 982}),
            (std::vector<Origin>{{11, -2880, -111}, {13, 960, -111}}));
}

TEST(LayoutAround, WithoutTheCentreFallsBackToTheAnchor) {
  EXPECT_EQ(layout_around(three_in_a_row(), 77, Anchor{1512, 982}), layout_on(three_in_a_row(), Anchor{1512, 982}));
  EXPECT_TRUE(layout_around({}, 77, Anchor{1512, 982}).empty());
}

}  // namespace
