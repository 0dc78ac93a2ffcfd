// The renderer's displays port on the Xorg test server with the dummy driver (CTest fixture "xorg": DUMMY0 on
// at 1920x1080 and primary, DUMMY1..15 off). Every test leaves the server as it found it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quon_os/testing/servers.hpp"
#include "quon_os/x11/arrange_displays.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/vdisplay.hpp"
#include "quon_os/x11/x11.hpp"
#include "quon_render/os.hpp"
#include "quon_render/os_ports.hpp"
#include "quon_render/vdisplay_host.hpp"

#include "quon_os/x11/randr.hpp"  // Xlib: last

namespace {

using quon_os::testing::output_named;

// Holds the test's own connection to the server and the output id of DUMMY0. The port under test
// goes through $DISPLAY instead, so a test can change the server with xrandr or one connection and
// check the result through the other.
class XorgDisplaysPort : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = quon_os::testing::x_display("xorg");
    // A skip or a failed ASSERT here keeps the test body from running, but TearDown still runs,
    // with conn_ possibly empty and dummy0_ still 0.
    if (name_.empty()) GTEST_SKIP() << "no Xorg: run through ctest (fixture xorg)";
    ::setenv("DISPLAY", name_.c_str(), 1);  // the port works over the shared connection to $DISPLAY
    auto c = quon_os::x11::open(name_);
    ASSERT_TRUE(c) << c.error().message;
    conn_ = std::move(*c);
    dummy0_ = output_named(d(), "DUMMY0");
    ASSERT_NE(dummy0_, 0u);
  }
  Display* d() { return conn_.get(); }
  // Runs xrandr as a separate process against the same server; 0 means that it succeeded.
  int xrandr(const std::string& args) { return quon_os::testing::run_with_display(name_, "xrandr " + args); }

  std::string name_;
  quon_os::x11::Connection conn_;
  std::uint32_t dummy0_ = 0;
};

TEST_F(XorgDisplaysPort, GlassesAreFoundByTheirMonitorName) {
  // Taken once and used to the end: its calls must show the server as it is at each call, since
  // outputs are changed below.
  const quon_render::port::Displays displays = quon_render::os::displays_port();
  // Only an unnamed display: no glasses.
  EXPECT_EQ(displays.list(), (std::vector<quon_render::port::DisplayEntry>{{dummy0_, false}}));
  EXPECT_EQ(displays.name(dummy0_), std::nullopt);
  EXPECT_EQ(quon_render::os::glasses_display(displays), std::nullopt);

  const std::uint32_t dummy2 = output_named(d(), "DUMMY2");
  ASSERT_NE(dummy2, 0u);
  quon_os::testing::set_monitor_name(d(), dummy2, "XREAL Air 2");
  // The result is dropped and the error text hidden; whether DUMMY2 really has the mode is settled
  // by the ASSERT on the next command.
  xrandr("--addmode DUMMY2 1920x1080 2>/dev/null");
  ASSERT_EQ(xrandr("--output DUMMY2 --mode 1920x1080 --right-of DUMMY0"), 0);

  EXPECT_EQ(displays.list(), (std::vector<quon_render::port::DisplayEntry>{{dummy0_, false}, {dummy2, false}}));
  // The argument caps the number of ids: 16 leaves room for both displays, 1 cuts the list after
  // DUMMY0.
  EXPECT_EQ(displays.external_ids(16), (std::vector<std::uint32_t>{dummy0_, dummy2}));
  EXPECT_EQ(displays.external_ids(1), (std::vector<std::uint32_t>{dummy0_}));
  EXPECT_EQ(displays.name(dummy2), "XREAL Air 2");
  const auto glasses = quon_render::os::glasses_display(displays);
  ASSERT_TRUE(glasses.has_value());
  EXPECT_EQ(glasses->first, dummy2);
  EXPECT_EQ(glasses->second, "XREAL Air 2");
  EXPECT_EQ(displays.pixels(dummy2), (quon_render::port::Pixels{1920, 1080}));

  // EXPECT rather than ASSERT, so that the monitor name is still cleared if switching off fails.
  EXPECT_EQ(xrandr("--output DUMMY2 --off"), 0);
  quon_os::testing::clear_monitor_name(d(), dummy2);
  EXPECT_EQ(quon_render::os::glasses_display(displays), std::nullopt);
}

}  // namespace

namespace {

// Runs the pooling host over the real primitives and checks each step on the server through the
// test's own connection, so the host's bookkeeping is not taken at its word.
TEST_F(XorgDisplaysPort, VirtualDisplayHostPoolsAndReusesOutputs) {
  quon_render::os::OsVirtualDisplayHost host(quon_render::os::vdisplay_primitives());
  const quon_render::port::VirtualDisplaySpec spec{"Quonix 1", 1280, 720, true};
  const auto id = host.create(spec);
  ASSERT_TRUE(id.has_value());
  // The last field of the spec, the hidpi flag, does not double the mode: 1280x720 is expected,
  // not 2560x1440.
  EXPECT_EQ(quon_os::display::pixels(d(), *id), (quon_os::display::Pixels{1280, 720}));
  EXPECT_EQ(quon_os::display::name(d(), *id), "Quonix 1");
  EXPECT_TRUE(quon_os::display::is_ours(d(), *id));
  EXPECT_EQ(quon_os::display::list(d()).size(), 2u);

  host.destroy(*id);
  EXPECT_EQ(host.pool(), (std::vector<std::uint32_t>{*id}));
  EXPECT_EQ(quon_os::display::pixels(d(), *id), std::nullopt);  // switched off
  EXPECT_EQ(quon_os::display::list(d()).size(), 1u);
  // A pooled display is off, so a mode change is refused until create takes it back.
  EXPECT_FALSE(host.set_mode(*id, {"Quonix 1", 1920, 1080, true}));

  // The same name again: the same output, on at the new mode.
  const auto again = host.create({"Quonix 1", 1920, 1080, true});
  EXPECT_EQ(again, id);
  EXPECT_EQ(quon_os::display::pixels(d(), *id), (quon_os::display::Pixels{1920, 1080}));
  EXPECT_EQ(quon_os::display::list(d()).size(), 2u);
  EXPECT_TRUE(host.set_mode(*id, {"Quonix 1", 1280, 720, true}));
  EXPECT_EQ(quon_os::display::pixels(d(), *id), (quon_os::display::Pixels{1280, 720}));

  // The host only switches the output off and pools it, so the platform's own destroy has to
  // follow to take the display away.
  host.destroy(*id);
  quon_os::vdisplay::destroy(*id);  // leave the server as found
  XSync(d(), False);
  EXPECT_EQ(quon_os::display::list(d()).size(), 1u);
}

}  // namespace

namespace {

// Undoes the arrangement in TearDown, so the layout comes back even when an ASSERT ends the test
// halfway.
class XorgDisplaysArrange : public XorgDisplaysPort {
 protected:
  void TearDown() override {
    // An empty name means SetUp skipped, and there is no server to put back.
    if (name_.empty()) return;
    quon_os::display::restore();  // forgets what the port's arrangement recorded
    xrandr("--output DUMMY1 --off --output DUMMY0 --mode 1920x1080 --pos 0x0");
  }
};

TEST_F(XorgDisplaysArrange, ArrangeDisplaysPlacesThroughThePortWithTruncatedCoordinates) {
  xrandr("--addmode DUMMY1 1920x1080 2>/dev/null");
  ASSERT_EQ(xrandr("--output DUMMY1 --mode 1920x1080 --right-of DUMMY0"), 0);
  const std::uint32_t dummy1 = output_named(d(), "DUMMY1");
  ASSERT_NE(dummy1, 0u);
  const quon_render::port::Displays displays = quon_render::os::displays_port();
  ASSERT_EQ(displays.bounds(dummy1), (quon_render::port::Bounds{1920, 0, 1920, 1080}));

  // DUMMY0 anchors at the origin; DUMMY1 to (960 − 2880, −1080), and everything shifted by (1920, 1080).
  const quon_render::os::DisplayPosition positions[] = {{dummy1, -2880.9, -1080.7}};
  // Only the displays given a position are counted in the message: DUMMY1 is one, and the anchor
  // DUMMY0 is not.
  testing::internal::CaptureStderr();
  quon_render::os::arrange_displays(displays, positions);
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("[quon][arrange] 1 monitores: "));
  // Truncation turns -2880.9 into -2880 and -1080.7 into -1080, so DUMMY1 lands at x = 960 - 2880
  // = -1920, y = -1080. Adding (1920, 1080) brings it to (0, 0) and DUMMY0 to (1920, 1080).
  // Rounding down instead would put DUMMY0 at (1921, 1081).
  EXPECT_EQ(displays.bounds(dummy0_), (quon_render::port::Bounds{1920, 1080, 1920, 1080}));
  EXPECT_EQ(displays.bounds(dummy1), (quon_render::port::Bounds{0, 0, 1920, 1080}));

  // Called in the body as well as in TearDown, because going back to the earlier positions is
  // itself checked here.
  quon_os::display::restore();
  EXPECT_EQ(displays.bounds(dummy0_), (quon_render::port::Bounds{0, 0, 1920, 1080}));
  EXPECT_EQ(displays.bounds(dummy1), (quon_render::port::Bounds{1920, 0, 1920, 1080}));
}

}  // namespace
