// Input on the GNOME session of the "mutter" fixture through the platform object's sink: pointer, buttons,
// wheel and keys reach a GTK window full screen on one of our virtual monitors, and a killed holder of a virtual
// monitor leaves none behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "quon_os/mutter/input.hpp"
#include "quon_os/mutter/tests/mutter_fixture.hpp"
#include "quon_os/platform.hpp"
#include "quon_os/testing/wayland.hpp"
#include "quon_os/vdisplay.hpp"

namespace {

using namespace std::chrono_literals;
using base::testing::until;

class MutterInput : public quon_os::testing::MutterTest {};

// The "motion X Y" lines of the window, last first.
std::pair<int, int> place_of(const std::string& line) {
  std::istringstream in(line.substr(line.find(' ') + 1));
  int x = -1, y = -1;
  in >> x >> y;
  return {x, y};
}

TEST_F(MutterInput, PointerButtonsWheelAndKeysReachAWindowOnOurMonitor) {
  const auto id = quon_os::vdisplay::create(1280, 720, false, 60, "Quonix 1");
  ASSERT_TRUE(id);
  const auto b = quon_os::display::bounds(*id);
  ASSERT_TRUE(b);
  quon_os::testing::WaylandWindow window(0x404040, b->x + 10, b->y + 10);
  ASSERT_TRUE(window.wait_ready());

  auto in = quon_os::platform(base::system_clock())->input();
  // x0 + (w - 1) * x: (1279 * 0.25, 719 * 0.5) = (320, 360), rounded.
  in->mouse_move(*id, 0.25f, 0.5f);
  std::optional<std::string> moved;
  ASSERT_TRUE(until([&] {
    auto line = window.wait_line("motion ", 100ms);
    if (line) moved = line;
    return moved && place_of(*moved) == std::pair{320, 360};
  })) << (moved ? *moved : "no motion");

  in->button(*id, 0, true, 0.5f, 0.5f);
  in->button(*id, 0, false, 0.5f, 0.5f);
  EXPECT_EQ(window.wait_line("press "), "press 1 640 360");
  EXPECT_EQ(window.wait_line("release "), "release 1 640 360");
  in->button(*id, 1, true, 0.5f, 0.5f);
  EXPECT_EQ(window.wait_line("press "), "press 3 640 360");
  in->release_all();  // the right button held above
  EXPECT_EQ(window.wait_line("release "), "release 3 640 360");

  in->scroll(*id, false, 0.5f, 0.5f, 0, 1);  // one line up, as a wheel's button 4
  EXPECT_EQ(window.wait_line("scroll "), "scroll up");
  in->key(0x04, true);  // HID "a"
  in->key(0x04, false);
  EXPECT_EQ(window.wait_line("key "), "key a");
  in->text("Z");
  EXPECT_EQ(window.wait_line("key Z"), "key Z");

  // A display that is not there takes nothing.
  in->button(0x7FFF0000, 0, true, 0.5f, 0.5f);
  EXPECT_FALSE(window.wait_line("press ", 300ms));
}

TEST(MutterInputButtons, EvdevCodesOfTheFiveButtons) {
  const uint32_t want[] = {0x110, 0x111, 0x112, 0x113, 0x114, 0, 0};
  for (uint8_t i = 0; i < 7; ++i) EXPECT_EQ(quon_os::mutter::input::evdev_button(i), want[i]) << int(i);
}

class MutterSession : public quon_os::testing::MutterTest {};

TEST_F(MutterSession, AKilledHolderLeavesNoVirtualMonitor) {
  quon_os::testing::Child holder({quon_os::testing::mutter_holder()});
  ASSERT_TRUE(holder.running());
  const auto ready = holder.wait_line("ready ");
  ASSERT_TRUE(ready) << "the holder made no monitor";
  const std::string connector = ready->substr(ready->rfind(' ') + 1);
  auto listed_connector = [&] {
    auto s = quon_os::mutter::displays::current();
    if (!s) return false;
    for (const auto& m : s->monitors)
      if (m.connector == connector) return true;
    return false;
  };
  // Seen from this process's own connection: the holder's monitor, then none once the holder is killed.
  ASSERT_TRUE(listed_connector()) << connector;
  holder.kill_and_wait(SIGKILL);
  EXPECT_TRUE(until([&] { return !listed_connector(); }, 10s)) << connector << " is still there";
  EXPECT_TRUE(until([&] { return monitors() == 1; }, 10s));
}

}  // namespace
