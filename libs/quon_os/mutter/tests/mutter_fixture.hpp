#pragma once
// The private GNOME session of the "mutter" fixture (scripts/test-server) made this process's desktop, and a few
// looks at it (and the test window on one of its displays) for the tests of the GNOME backend.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/testing/until.hpp"
#include "quon_os/display.hpp"
#include "quon_os/mutter/displays.hpp"
#include "quon_os/session.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/testing/wayland.hpp"

namespace quon_os::testing {

class MutterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(use_server("mutter")) << "no GNOME session: run through ctest (fixture mutter)";
    ASSERT_TRUE(quon_os::session::is_mutter()) << "the session did not choose the GNOME backend";
    // A process of an earlier test may have ended a moment ago: its virtual monitors go with its connection.
    ASSERT_TRUE(base::testing::until([] { return monitors() == 1; })) << monitors() << " monitors, not Meta-0 alone";
  }

  // Monitors Mutter lists now.
  static size_t monitors() {
    auto s = quon_os::mutter::displays::current();
    return s ? s->monitors.size() : 0;
  }

  // The test window, full screen in `rgb` on display `id` and shown; null when it did not come up.
  static std::unique_ptr<WaylandWindow> window_on(uint32_t id, uint32_t rgb) {
    const auto b = quon_os::display::bounds(id);
    if (!b) return nullptr;
    auto window = std::make_unique<WaylandWindow>(rgb, b->x + 10, b->y + 10);
    if (!window->wait_ready()) return nullptr;
    return window;
  }

  // The listed display of an id.
  static std::optional<quon_os::display::DisplayInfo> listed(uint32_t id) {
    for (const auto& d : quon_os::display::list())
      if (d.id == id) return d;
    return std::nullopt;
  }
};

}  // namespace quon_os::testing
