// The compositor's window on the Xvfb test server (CTest fixture "xvfb"). EGL swaps on an X11 window are slow
// under software rendering (tens of milliseconds a frame): this is a smoke test of the window path only.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "gl_fixture.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/x11/x11.hpp"
#include "quon_render/render/gpu.hpp"

#include <X11/Xlib.h>  // last: its macros (None, Success) would break the headers above
#include <X11/Xutil.h>

#include "quon_os/x11/owners.hpp"

namespace {

using quon_render::render::gpu::GpuCtx;
using quon_render::render::gpu::WindowSurface;

std::string xvfb_display() { return quon_os::testing::x_display("xvfb"); }

// With an sRGB window surface, and without one (drawn offscreen, copied with one encode pass): the same bytes.
class XvfbWindow : public ::testing::TestWithParam<bool> {};

TEST_P(XvfbWindow, PresentsAClearedColourTheServerReadsBack) {
  const std::string name = xvfb_display();
  if (name.empty()) GTEST_SKIP() << "no Xvfb: run through ctest (fixture xvfb)";
  quon_render::gl_fixture::force_llvmpipe();
  auto opened = WindowSurface::open(name, 10, 20, GetParam());
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  std::shared_ptr<quon_render::render::gpu::Device> device = (*opened)->device();
  auto gpu = GpuCtx::make(device, std::move(*opened), quon_render::render::gpu::default_config(64, 48));
  ASSERT_TRUE(gpu.has_value()) << gpu.error().message;
  auto& surface = static_cast<WindowSurface&>(gpu->surface());
  EXPECT_EQ(surface.srgb_surface(), GetParam());

  // Two frames: the first may be shown before the window is fully mapped.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(gpu->acquire().has_value());
    glClearColor(0.5f, 0.0f, 0.25f, 1.0f);  // linear: sRGB bytes 188, 0, 137
    glClear(GL_COLOR_BUFFER_BIT);
    gpu->present();
  }
  glFinish();

  const quon_os::x11::Connection conn{XOpenDisplay(name.c_str())};
  Display* x = conn.get();
  ASSERT_NE(x, nullptr);
  XSync(x, False);
  const quon_os::x11::Image image{XGetImage(x, surface.window(), 0, 0, 64, 48, AllPlanes, ZPixmap)};
  XImage* img = image.get();
  ASSERT_NE(img, nullptr);
  for (const auto& [px, py] : {std::pair{0, 0}, {32, 24}, {63, 47}}) {
    const unsigned long p = XGetPixel(img, px, py);
    EXPECT_NEAR(static_cast<int>((p >> 16) & 0xFF), 188, 1) << px << "," << py;
    EXPECT_EQ(static_cast<int>((p >> 8) & 0xFF), 0);
    EXPECT_NEAR(static_cast<int>(p & 0xFF), 137, 1);
  }
  EXPECT_EQ(gpu->last_reason(), "");
}

// A window somebody else made with the screen's default visual (as a toolkit makes it): drawn into over a
// connection of the context's own, and left to its owner when the context goes.
TEST(XvfbForeignWindow, DrawsIntoAnExistingWindowAndLeavesIt) {
  const std::string name = xvfb_display();
  if (name.empty()) GTEST_SKIP() << "no Xvfb: run through ctest (fixture xvfb)";
  quon_render::gl_fixture::force_llvmpipe();
  const quon_os::x11::Connection conn{XOpenDisplay(name.c_str())};
  Display* x = conn.get();
  ASSERT_NE(x, nullptr);
  const quon_os::x11::OwnedWindow window{x, XCreateSimpleWindow(x, DefaultRootWindow(x), 30, 40, 64, 48, 0, 0, 0)};
  const ::Window w = window.get();
  XMapRaised(x, w);
  XSync(x, False);
  {
    auto gpu = GpuCtx::on_window(name, w, 64, 48);
    ASSERT_TRUE(gpu.has_value()) << gpu.error().message;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(gpu->acquire().has_value());
      glClearColor(0.5f, 0.0f, 0.25f, 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      gpu->present();
    }
    glFinish();
    XSync(x, False);
    const quon_os::x11::Image image{XGetImage(x, w, 0, 0, 64, 48, AllPlanes, ZPixmap)};
    XImage* img = image.get();
    ASSERT_NE(img, nullptr);
    const unsigned long p = XGetPixel(img, 32, 24);
    EXPECT_NEAR(static_cast<int>((p >> 16) & 0xFF), 188, 1);
    EXPECT_NEAR(static_cast<int>(p & 0xFF), 137, 1);
  }
  // The window outlives the context.
  XWindowAttributes attrs{};
  EXPECT_NE(XGetWindowAttributes(x, w, &attrs), 0);
  EXPECT_FALSE(GpuCtx::on_window(name, 0, 64, 48).has_value());
}

INSTANTIATE_TEST_SUITE_P(XvfbSurfaces, XvfbWindow, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "srgb" : "encode_pass"; });

}  // namespace
