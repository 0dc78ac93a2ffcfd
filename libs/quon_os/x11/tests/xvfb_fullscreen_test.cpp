// Full screen against the Xvfb test server (no window manager: the move gives the picture).
#include <gtest/gtest.h>

#include "quon_os/testing/servers.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/fullscreen.hpp"
#include "quon_os/x11/x11.hpp"

#include <X11/Xlib.h>  // last: its macros (None, Success) would break the headers above
#include "quon_os/x11/owners.hpp"

namespace {

// Puts a small window into full screen through the library, then checks the logged line, the
// resulting geometry and the refusals. The window is made on the test's own connection and handed
// over as an id together with the server's name.
TEST(XvfbFullscreen, AWindowEnteredFullScreenCoversTheDisplay) {
  const auto name = quon_os::testing::x_display("xvfb");
  if (name.empty()) GTEST_SKIP() << "no Xvfb: run through ctest (fixture xvfb)";
  auto c = quon_os::x11::open(name);
  ASSERT_TRUE(c);
  Display* d = c->get();
  quon_os::x11::OwnedWindow window{d, XCreateSimpleWindow(d, DefaultRootWindow(d), 50, 60, 320, 200, 0, 0, 0)};
  const Window w = window.get();
  XMapWindow(d, w);
  // The window has to exist on the server before its id is passed on without this connection.
  XSync(d, False);
  const uint32_t id = quon_os::display::main_id(d);
  ASSERT_NE(id, 0u);

  testing::internal::CaptureStdout();
  ASSERT_TRUE(quon_os::fullscreen::enter_on_display(w, id, name));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[quon] fullscreen: toggling on display " + std::to_string(id) + " (0,0 1920x1080)\n");
  // Positions are relative to the parent, which stays the root window when no window manager
  // reparents it, so 0,0 is the display's corner.
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(d, w, &a));
  EXPECT_EQ(a.x, 0);
  EXPECT_EQ(a.y, 0);
  EXPECT_EQ(a.width, 1920);
  EXPECT_EQ(a.height, 1080);
  quon_os::fullscreen::exit();
  quon_os::fullscreen::exit();  // nothing remembered: nothing

  EXPECT_FALSE(quon_os::fullscreen::enter_on_display(0, id, name));
  EXPECT_FALSE(quon_os::fullscreen::enter_on_display(w, id + 1000, name));
  window.reset();
  XSync(d, False);
}

}  // namespace
