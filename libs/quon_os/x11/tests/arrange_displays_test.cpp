// The arrangement's layout, before it reaches the server.
#include <gtest/gtest.h>

#include "quon_os/x11/arrange_displays.hpp"

namespace {

using quon_os::display::Online;
using quon_os::display::Placement;

TEST(ArrangeLayout, AnchorExternalsToTheLeftGivenDisplaysThenShifted) {
  // A 1512 × 982 panel, a 2560 × 1440 external display, one of our own displays and a second external one.
  const Online online[] = {
      {10, {0, 0, 1512, 982}, true, false},
      {20, {1512, 0, 2560, 1440}, false, false},
      {30, {4072, 0, 1920, 1080}, false, true},
      {40, {6000, 0, 1280, 720}, false, false},
  };
  const uint32_t ids[] = {30};
  const int32_t xs[] = {-300};
  const int32_t ys[] = {-1200};
  // Before the shift: panel (0, 0); external (−2560, 982 − 982 / 8 = 860); second external (−3840, 982 − 720 / 8
  // = 892); ours (756 − 300, −1200). Shifted by (3840, 1200).
  EXPECT_EQ(quon_os::display::arrange_layout(online, 20, ids, xs, ys),
            (std::vector<Placement>{{10, 3840, 1200}, {20, 1280, 2060}, {30, 4296, 0}, {40, 0, 2092}}));
}

TEST(ArrangeLayout, WithoutAPanelTheMainDisplayAnchorsAndNothingGivenIsNothing) {
  const Online online[] = {
      {1, {0, 0, 1920, 1080}, false, false},
      {2, {1920, 0, 1920, 1080}, false, false},
  };
  const uint32_t ids[] = {2};
  const int32_t xs[] = {0};
  const int32_t ys[] = {0};
  // Main is 1: 2 goes left first, then to (960, 0) as given.
  EXPECT_EQ(quon_os::display::arrange_layout(online, 1, ids, xs, ys), (std::vector<Placement>{{1, 0, 0}, {2, 960, 0}}));
  EXPECT_TRUE(quon_os::display::arrange_layout(online, 1, {}, {}, {}).empty());
  EXPECT_TRUE(quon_os::display::arrange_layout(online, 99, ids, xs, ys).empty());  // no anchor
  const int32_t two[] = {0, 0};
  EXPECT_TRUE(quon_os::display::arrange_layout(online, 1, ids, two, ys).empty());
}

}  // namespace
