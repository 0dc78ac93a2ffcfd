// Arranging outputs and native modes against the Xorg test server (dummy driver: DUMMY0 on, others off).
#include <gtest/gtest.h>

#include "quon_os/testing/servers.hpp"
#include "quon_os/x11/arrange_displays.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/fullscreen.hpp"
#include "quon_os/x11/x11.hpp"

#include <X11/Xlib.h>  // last: its macros (None, Success) would break the headers above
#include <X11/extensions/Xrandr.h>
#include "quon_os/x11/owners.hpp"

namespace {

using quon_os::testing::output_named;

class XorgArrange : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = quon_os::testing::x_display("xorg");
    if (name_.empty()) GTEST_SKIP() << "no Xorg: run through ctest (fixture xorg)";
    auto c = quon_os::x11::open(name_);
    ASSERT_TRUE(c);
    conn_ = std::move(*c);
    d_ = conn_.get();
  }
  void TearDown() override {
    if (d_ == nullptr) return;
    quon_os::testing::run_with_display(
        name_, "xrandr --output DUMMY1 --off --output DUMMY2 --off --output DUMMY0 --mode 1920x1080 --pos 0x0");
  }
  // The screen's current size (Xlib's DisplayWidth keeps the size at connection).
  std::pair<unsigned, unsigned> screen_size() {
    Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    XGetGeometry(d_, DefaultRootWindow(d_), &root, &x, &y, &w, &h, &border, &depth);
    return {w, h};
  }
  int xrandr(const std::string& args) { return quon_os::testing::run_with_display(name_, "xrandr " + args); }
  std::string name_;
  quon_os::x11::Connection conn_;
  Display* d_ = nullptr;
};

TEST_F(XorgArrange, TwoOutputsArePlacedAsTheShiftedLayoutSaysAndRestored) {
  for (const char* o : {"DUMMY1", "DUMMY2"}) xrandr(std::string("--addmode ") + o + " 1920x1080 2>/dev/null");
  ASSERT_EQ(xrandr("--output DUMMY1 --mode 1920x1080 --right-of DUMMY0"), 0);
  ASSERT_EQ(xrandr("--output DUMMY2 --mode 1920x1080 --right-of DUMMY1"), 0);
  const uint32_t d0 = output_named(d_, "DUMMY0"), d1 = output_named(d_, "DUMMY1"), d2 = output_named(d_, "DUMMY2");
  ASSERT_EQ(quon_os::display::bounds(d_, d2), (quon_os::display::Bounds{3840, 0, 1920, 1080}));

  // DUMMY0 anchors (main); DUMMY1 to (960 − 2880, −1080), DUMMY2 to (960 + 960, 0); shifted by (1920, 1080).
  const uint32_t ids[] = {d1, d2};
  const int32_t xs[] = {-2880, 960};
  const int32_t ys[] = {-1080, 0};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(quon_os::display::arrange(d_, ids, xs, ys, base::system_clock()));
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(line.starts_with("[quon][arrange] 2 monitores: ")) << line;
  EXPECT_TRUE(line.ends_with(" ms\n")) << line;
  EXPECT_EQ(quon_os::display::bounds(d_, d0), (quon_os::display::Bounds{1920, 1080, 1920, 1080}));
  EXPECT_EQ(quon_os::display::bounds(d_, d1), (quon_os::display::Bounds{0, 0, 1920, 1080}));
  EXPECT_EQ(quon_os::display::bounds(d_, d2), (quon_os::display::Bounds{3840, 1080, 1920, 1080}));
  EXPECT_EQ(screen_size(), (std::pair<unsigned, unsigned>{5760, 2160}));

  quon_os::display::restore(d_);
  EXPECT_EQ(quon_os::display::bounds(d_, d0), (quon_os::display::Bounds{0, 0, 1920, 1080}));
  EXPECT_EQ(quon_os::display::bounds(d_, d2), (quon_os::display::Bounds{3840, 0, 1920, 1080}));
  EXPECT_EQ(screen_size(), (std::pair<unsigned, unsigned>{5760, 1080}));
}

TEST_F(XorgArrange, UseNativeSwitchesBackToThePreferredMode) {
  const uint32_t d0 = output_named(d_, "DUMMY0");
  ASSERT_TRUE(quon_os::display::use_native(d_, d0, 0));  // already native: no change
  ASSERT_EQ(xrandr("--output DUMMY0 --mode 1280x720"), 0);
  ASSERT_EQ(quon_os::display::pixels(d_, d0), (quon_os::display::Pixels{1280, 720}));
  EXPECT_TRUE(quon_os::display::use_native(d_, d0, 60));
  EXPECT_EQ(quon_os::display::pixels(d_, d0), (quon_os::display::Pixels{1920, 1080}));
  quon_os::display::restore(d_);  // the configuration found before: 1280 × 720
  EXPECT_EQ(quon_os::display::pixels(d_, d0), (quon_os::display::Pixels{1280, 720}));
  EXPECT_FALSE(quon_os::display::use_native(d_, output_named(d_, "DUMMY5"), 0));  // off
}

// Only one timing is preferred; another rate of the native size is a plain mode, and asking for that rate picks it.
TEST_F(XorgArrange, UseNativeKeepsTheAskedRateAmongModesOfTheNativeSize) {
  const uint32_t d0 = output_named(d_, "DUMMY0");
  xrandr("--newmode 1920x1080_30.00 79.75 1920 1976 2168 2416 1080 1083 1088 1102 -hsync +vsync 2>/dev/null");
  ASSERT_EQ(xrandr("--addmode DUMMY0 1920x1080_30.00"), 0);
  EXPECT_TRUE(quon_os::display::use_native(d_, d0, 30));
  EXPECT_EQ(quon_os::display::pixels(d_, d0), (quon_os::display::Pixels{1920, 1080}));
  EXPECT_NEAR(quon_os::display::refresh(d_, d0), 29.95, 0.1);
  EXPECT_TRUE(quon_os::display::use_native(d_, d0, 60));
  EXPECT_NEAR(quon_os::display::refresh(d_, d0), 59.93, 0.1);
  quon_os::display::restore(d_);
  xrandr("--delmode DUMMY0 1920x1080_30.00 2>/dev/null");
}

// Without a window manager nothing keeps a full-screen window on its output when the outputs move: our own
// configuration changes put it back. With one (a client that redirects the root's children) they leave it alone.
TEST_F(XorgArrange, AFullScreenWindowFollowsItsOutputOnlyWithoutAWindowManager) {
  using quon_os::display::Bounds;
  xrandr("--addmode DUMMY1 1280x720 2>/dev/null");
  ASSERT_EQ(xrandr("--output DUMMY1 --mode 1280x720 --right-of DUMMY0"), 0);
  const uint32_t d1 = output_named(d_, "DUMMY1");
  quon_os::x11::OwnedWindow window{d_, XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 320, 200, 0, 0, 0)};
  const Window w = window.get();
  XMapWindow(d_, w);
  XSync(d_, False);
  const auto where = [&] {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    return Bounds{a.x, a.y, uint32_t(a.width), uint32_t(a.height)};
  };
  testing::internal::CaptureStdout();
  ASSERT_TRUE(quon_os::fullscreen::enter_on_display(w, d1, name_));
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(where(), (Bounds{1920, 0, 1280, 720}));

  // DUMMY1 under DUMMY0: the window goes along.
  const uint32_t ids[] = {d1};
  const int32_t below_x[] = {-960};
  const int32_t below_y[] = {1080};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(quon_os::display::arrange(d_, ids, below_x, below_y, base::system_clock()));
  ASSERT_EQ(quon_os::display::bounds(d_, d1), (Bounds{0, 1080, 1280, 720}));
  EXPECT_EQ(where(), (Bounds{0, 1080, 1280, 720}));

  // A window manager runs: no request to move the window reaches it.
  XSelectInput(d_, DefaultRootWindow(d_), SubstructureRedirectMask);
  XSync(d_, False);
  const int32_t right_x[] = {960};
  const int32_t right_y[] = {0};
  ASSERT_TRUE(quon_os::display::arrange(d_, ids, right_x, right_y, base::system_clock()));
  (void)testing::internal::GetCapturedStderr();
  ASSERT_EQ(quon_os::display::bounds(d_, d1), (Bounds{1920, 0, 1280, 720}));
  XSync(d_, False);
  XEvent ev{};
  EXPECT_FALSE(XCheckTypedEvent(d_, ConfigureRequest, &ev));
  XSelectInput(d_, DefaultRootWindow(d_), NoEventMask);

  quon_os::fullscreen::exit();
  quon_os::display::restore(d_);
  window.reset();
  XSync(d_, False);
}

}  // namespace
