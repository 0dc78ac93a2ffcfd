// The "glasses" window of the X server's ports on the test Xvfb (CTest fixture "xvfb"): a plain GTK window whose
// X11 window the compositor's GPU context draws into over its own connection.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "quon_os/x11/x11.hpp"
#include "quon_render/testing/llvmpipe.hpp"
#include "space/glasses_ports.hpp"
#include "space/space.hpp"
#include "testing/fake_app.hpp"
#include "testing/page.hpp"

#include <X11/Xlib.h>  // last: its macros
#include <X11/Xutil.h>

#include "quon_os/x11/owners.hpp"

namespace {

namespace space = quon_app_lib::space;

// Fifty rounds without a sleep between them, so events that arrive while an earlier round is
// handled still get their turn; with an empty queue it returns at once.
void pump_gtk() {
  for (int i = 0; i < 50; ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
  }
}

TEST(XvfbGlassesWindow, TheCompositorDrawsIntoThePlainWindow) {
  ASSERT_TRUE(quon_app_lib::testing::gui_environment());
  quon_render::testing::force_llvmpipe();
  quon_app_lib::testing::FakeApp fake;
  const auto app = fake.handle();
  space::GlassesPorts ports = space::system_glasses_ports(app);

  EXPECT_FALSE(ports.window.exists());
  ASSERT_TRUE(ports.window.build("Quonix — vista previa", 320, 180));
  pump_gtk();
  ASSERT_TRUE(ports.window.exists());
  const auto native = ports.window.native();
  ASSERT_TRUE(native.has_value()) << native.error().message;
  EXPECT_EQ(ports.window.inner_size(), (std::optional<std::pair<uint32_t, uint32_t>>{{320u, 180u}}));

  {
    // The context draws into the window's native handle, so this block ends it, together with the
    // second X connection, before the window is closed.
    auto gpu = ports.make_gpu(*native, 320, 180);
    ASSERT_TRUE(gpu.has_value()) << gpu.error().message;
    // Both frames get the same colour, so the pixel read back does not depend on which of the two
    // is on show.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(gpu->acquire().has_value());
      glClearColor(0.5f, 0.0f, 0.25f, 1.0f);  // sRGB bytes 188, 0, 137
      glClear(GL_COLOR_BUFFER_BIT);
      gpu->present();
    }
    // The drawing and the reading use different connections; finishing GL first keeps XGetImage
    // from running ahead of the frame.
    glFinish();
    const quon_os::x11::Connection conn{XOpenDisplay(nullptr)};
    Display* x = conn.get();
    ASSERT_NE(x, nullptr);
    XSync(x, False);
    const quon_os::x11::Image image{XGetImage(x, *native, 0, 0, 320, 180, AllPlanes, ZPixmap)};
    XImage* img = image.get();
    ASSERT_NE(img, nullptr);
    const unsigned long p = XGetPixel(img, 160, 90);
    // The clear colour is linear and the window holds it sRGB-encoded: 1.055 · 0.5^(1/2.4) − 0.055
    // ≈ 0.735, times 255 ≈ 188. Stored unencoded, red would be about 128 and blue 64, far outside
    // the tolerance of 1.
    EXPECT_NEAR(static_cast<int>((p >> 16) & 0xFF), 188, 1);
    EXPECT_NEAR(static_cast<int>(p & 0xFF), 137, 1);
  }
  ports.window.close();
  pump_gtk();
  EXPECT_FALSE(ports.window.exists());
}

}  // namespace
