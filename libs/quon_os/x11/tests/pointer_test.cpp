// Showing and hiding the pointer against a display that accepts connections and never answers them.
#include "quon_os/x11/pointer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "quon_os/testing/servers.hpp"

namespace {

using namespace std::chrono_literals;

TEST(PointerVisible, ShowingAPointerNobodyHidDoesNotConnect) {
  quon_os::testing::SilentXServer server;
  ASSERT_FALSE(server.display().empty());
  ::setenv("DISPLAY", server.display().c_str(), 1);
  // A connection to this server never completes: a show that connected would still be waiting.
  auto shown = std::async(std::launch::async, [] { quon_os::pointer::visible(true); });
  const bool returned = shown.wait_for(10s) == std::future_status::ready;
  server.close();  // lets a stuck connection fail, so the check ends either way
  shown.wait();
  EXPECT_TRUE(returned) << "showing the pointer waited on the X server";
}

}  // namespace
