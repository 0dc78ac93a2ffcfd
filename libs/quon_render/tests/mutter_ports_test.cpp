// The renderer's ports over the GNOME backend, on the private GNOME session (fixture "mutter"): a virtual display
// made through the host's primitives, its frames through the capture registry showing a GTK window's colour, the
// displays port giving its place, and the display gone when destroyed.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "base/testing/until.hpp"
#include "quon_os/session.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/testing/wayland.hpp"
#include "quon_render/os.hpp"
#include "quon_render/os_ports.hpp"
#include "quon_render/vdisplay_host.hpp"

namespace {

using namespace std::chrono_literals;
using base::testing::until;

TEST(MutterPorts, AVirtualDisplayOfTheHostIsCapturedAndPlacedThroughThePorts) {
  ASSERT_TRUE(quon_os::testing::use_server("mutter")) << "no GNOME session: run through ctest (fixture mutter)";
  ASSERT_TRUE(quon_os::session::is_mutter());
  quon_render::os::OsVirtualDisplayHost host(quon_render::os::vdisplay_primitives());
  const auto id = host.create({"Quonix 7", 1280, 720, false});
  ASSERT_TRUE(id);
  const quon_render::port::Displays d = quon_render::os::displays_port();
  const auto bounds = d.bounds(*id);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->width, 1280);
  EXPECT_EQ(d.pixels(*id), (quon_render::port::Pixels{1280, 720}));
  EXPECT_EQ(d.name(*id), "Quonix 7");
  EXPECT_EQ(d.external_ids(16).size(), 1u) << "Meta-0 alone is external";

  quon_os::testing::WaylandWindow window(0x20C060, int(bounds->x) + 10, int(bounds->y) + 10);
  ASSERT_TRUE(window.wait_ready());
  quon_render::os::Registry registry(quon_render::os::capture_port());
  quon_render::os::capture::OsDisplayCapture capture(registry);
  ASSERT_TRUE(capture.start(*id));
  auto green = [&] {
    const auto got = quon_render::os::capture::latest_frame(registry, *id);
    if (!got) return false;
    const quon_render::port::Frame& f = *got->second;
    const std::uint8_t* p = f.data + std::size_t{360} * f.stride + std::size_t{640} * 4;
    return f.width == 1280 && f.height == 720 && std::abs(p[0] - 0x60) <= 2 && std::abs(p[1] - 0xC0) <= 2 &&
           std::abs(p[2] - 0x20) <= 2;
  };
  EXPECT_TRUE(until(green)) << "no frame of the window's colour";
  capture.stop(*id);

  // Switching one off has no counterpart on GNOME: the host destroys it, and it is gone from the list.
  host.destroy(*id);
  EXPECT_TRUE(until([&] { return !d.bounds(*id); }));
  EXPECT_TRUE(host.pool().empty());
}

}  // namespace
