// The display list and virtual displays under Xvfb, whose one output takes no mode of ours.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quon_os/testing/servers.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/vdisplay.hpp"
#include "quon_os/x11/x11.hpp"

namespace {

// Compares the display list with the test server's single 1920x1080 output, then checks that
// requests for virtual displays and other modes are refused without altering it. DISPLAY is set
// first because the display calls here take no server name.
TEST(XvfbDisplays, OneNamelessDisplayAndNoVirtualDisplay) {
  const std::string name = quon_os::testing::x_display("xvfb");
  if (name.empty()) GTEST_SKIP() << "no Xvfb: run through ctest (fixture xvfb)";
  ::setenv("DISPLAY", name.c_str(), 1);

  const auto all = quon_os::display::list();
  ASSERT_EQ(all.size(), 1u);
  const auto& only = all.front();
  EXPECT_EQ(only.name, "Display 1");
  EXPECT_EQ(only.id, quon_os::display::main_id());
  EXPECT_TRUE(only.is_main);
  EXPECT_FALSE(only.is_builtin);
  EXPECT_FALSE(only.is_ours);
  EXPECT_EQ(only.pixel_width, 1920u);
  EXPECT_EQ(only.width, 1920.0);
  EXPECT_GT(only.refresh, 0u);
  EXPECT_EQ(quon_os::display::external(), (std::vector<uint32_t>{only.id}));

  EXPECT_FALSE(quon_os::vdisplay::create(1280, 720, false, 0, "Quonix 1"));
  quon_os::vdisplay::OsVirtual v(base::system_clock());
  EXPECT_FALSE(v.can_add(8));
  auto added = v.add(1280, 720, 60, "Quonix 1");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message, "el servidor X no creó el monitor virtual");
  // The failed add must leave no entry behind, so the list is counted again.
  EXPECT_EQ(quon_os::display::list().size(), 1u);
  // The id is real but is_ours is false for it, so the virtual display's mode change has to refuse
  // it.
  EXPECT_FALSE(quon_os::vdisplay::set_mode(only.id, 1280, 720, false, 0));

  // Xvfb's output offers a single mode: nothing to change, nothing to restore.
  EXPECT_EQ(quon_os::display::physical_modes(only.id), (std::vector<quon_remote::msg::DisplayMode>{{1920, 1080}}));
  // A zero width is refused even though the height is that of the current mode.
  EXPECT_FALSE(quon_os::display::set_physical_mode(only.id, 0, 1080));
  EXPECT_FALSE(quon_os::display::display_changed());
  quon_os::display::restore_display_modes();
  EXPECT_EQ(quon_os::display::bounds(only.id), (quon_os::display::Bounds{0, 0, 1920, 1080}));
}

}  // namespace
