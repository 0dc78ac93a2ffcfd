// The real screen capture of the Xvfb test server (CTest fixture "xvfb": one 1920x1080 screen) through the
// capture registry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <span>
#include <thread>

#include "quon_os/testing/servers.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/x11.hpp"
#include "quon_render/os.hpp"
#include "quon_render/os_ports.hpp"

#include <X11/Xlib.h>  // last: its macros (None, Success) would break the headers above
#include "quon_os/x11/owners.hpp"

namespace {

using namespace std::chrono_literals;

TEST(XvfbDisplayCapture, FirstDisplayDeliversItsSizeWithThePixelsDrawn) {
  const std::string name = quon_os::testing::x_display("xvfb");
  if (name.empty()) GTEST_SKIP() << "no Xvfb: run through ctest (fixture xvfb)";
  auto conn = quon_os::x11::open(name);
  ASSERT_TRUE(conn) << conn.error().message;
  const std::uint32_t id = quon_os::display::main_id(conn->get());
  ASSERT_NE(id, 0u);
  const auto pixels = quon_os::display::pixels(conn->get(), id);
  ASSERT_TRUE(pixels.has_value());
  quon_os::x11::OwnedWindow window{conn->get(),
                                   quon_os::testing::colour_window(conn->get(), 200, 100, 300, 200, 0x20C060)};
  const Window w = window.get();

  quon_render::os::Registry registry(quon_render::os::capture_port(name));
  quon_render::os::capture::OsDisplayCapture capture(registry);
  ASSERT_TRUE(capture.start(id));
  std::optional<std::pair<std::uint64_t, quon_render::port::FrameRef>> got;
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!(got = quon_render::os::capture::latest_frame(registry, id)) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(got.has_value()) << "no frame within 10 s";
  const quon_render::port::Frame& f = *got->second;
  EXPECT_EQ(got->first, 1u);
  EXPECT_EQ(f.width, pixels->width);
  EXPECT_EQ(f.height, pixels->height);
  ASSERT_GE(f.stride, f.width * 4);
  auto bgr = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = f.data + std::size_t{y} * f.stride + std::size_t{x} * 4;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  for (const auto& [x, y] : {std::pair{200u, 100u}, {499u, 299u}, {350u, 200u}}) {
    EXPECT_EQ(bgr(x, y), (std::array<int, 3>{0x60, 0xC0, 0x20})) << x << "," << y;
  }
  EXPECT_NE(bgr(199, 99), (std::array<int, 3>{0x60, 0xC0, 0x20}));

  capture.stop(id);
  EXPECT_FALSE(quon_render::os::capture::latest_frame(registry, id).has_value());
  window.reset();
  XSync(conn->get(), False);
}

}  // namespace

namespace {

TEST(XvfbDisplayCapture, DisplaysPortGivesTheFirstDisplaysPlaceAndMode) {
  const std::string name = quon_os::testing::x_display("xvfb");
  if (name.empty()) GTEST_SKIP() << "no Xvfb: run through ctest (fixture xvfb)";
  setenv("DISPLAY", name.c_str(), 1);  // the port uses the process's connection to $DISPLAY
  const quon_render::port::Displays d = quon_render::os::displays_port();
  const std::uint32_t id = d.main_id();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(d.bounds(id), (quon_render::port::Bounds{0, 0, 1920, 1080}));
  EXPECT_EQ(d.pixels(id), (quon_render::port::Pixels{1920, 1080}));
  EXPECT_FALSE(d.bounds(id + 1000).has_value());
  // Not given by the platform layer yet: no glasses display is found and nothing is arranged.
  EXPECT_FALSE(quon_render::os::glasses_display(d).has_value());
  const quon_render::os::DisplayPosition place{id, 0, 0};
  quon_render::os::arrange_displays(d, std::span(&place, 1));
}

}  // namespace
