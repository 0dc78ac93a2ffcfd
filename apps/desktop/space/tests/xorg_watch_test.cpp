// The glasses watch on the Xorg test server with the dummy driver (CTest fixture "xorg": DUMMY0 on and primary,
// the other outputs off), with network glasses played on loopback. Plugging the glasses in is switching on an
// output whose EDID names them; pulling them out is switching it off again. The test thread plays the main
// thread: it runs the posted lookups while the watch cycles on its own thread in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/until.hpp"
#include "glasses/controls.hpp"
#include "glasses/link.hpp"
#include "quon_io/testing/fake_net_glasses.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/x11/x11.hpp"
#include "space/watch.hpp"
#include "store/settings.hpp"
#include "testing/fake_app.hpp"
#include "vorta/testing/imu_reports.hpp"

#include "space/tests/xorg_glasses_fixture.hpp"  // Xlib: last (it includes quon_os/x11/randr.hpp at its end)

namespace {

using quon_app_lib::link::GlassesLink;
using quon_app_lib::testing::FakeApp;
using quon_app_lib::watch::LookupAnswer;
using quon_io::testing::Peer;

using xorg_glasses::output_named;

TEST(XorgGlassesWatch, PluggingInAndPullingOutTheGlasses) {
  const std::string x = quon_os::testing::x_display("xorg");
  if (x.empty()) GTEST_SKIP() << "no Xorg: run through ctest (fixture xorg)";
  ::setenv("DISPLAY", x.c_str(), 1);  // the lookup works over the shared connection to $DISPLAY
  auto conn = quon_os::x11::open(x);
  ASSERT_TRUE(conn) << conn.error().message;
  Display* d = conn->get();
  const uint32_t out = output_named(d, "DUMMY3");
  ASSERT_NE(out, 0u);
  auto xrandr = [&](const std::string& args) { return quon_os::testing::run_with_display(x, "xrandr " + args); };
  // Unplugged at the start, whatever an earlier test on this server left.
  ASSERT_EQ(xrandr("--output DUMMY3 --off"), 0);
  quon_os::testing::clear_monitor_name(d, out);

  // The glasses: a control service answering the display-control probes, an IMU stream of samples every 5 ms.
  quon_io::testing::FakeNetGlasses glasses;
  glasses.control.set_handler(xorg_glasses::probe_answers());
  std::atomic<bool> streaming{true};
  glasses.imu.set_handler([&](Peer& p) {
    for (uint64_t k = 1; streaming; ++k) {
      const auto f =
          vorta::testing::net_frame(0x28, k * 5'000'000, 11, {0.001f, 0.0f, 0.0f}, {0.0f, 9.81f, 0.0f}, 30.0f);
      if (!p.write(f)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  FakeApp fake;
  const auto app = fake.handle();
  quon_app_lib::settings::Settings s;
  s.auto_open = false;
  app.manage_new<quon_app_lib::settings::Store>(s);
  app.manage_new<GlassesLink>();
  GlassesLink& link = app.state<GlassesLink>();

  std::mutex mu;
  std::vector<LookupAnswer::Kind> answers;
  quon_app_lib::watch::Deps deps = quon_app_lib::watch::system_deps(app);
  const auto profile = glasses.profile(vorta::profiles::Model::XrealOne);
  deps.profile = [profile](std::string_view) { return profile; };
  deps.lookup = [&, app] {
    const LookupAnswer a =
        quon_app_lib::watch::lookup_glasses_display(app, base::system_clock(), quon_app_lib::watch::system_lookup);
    std::lock_guard lock(mu);
    answers.push_back(a.kind);
    return a;
  };
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::thread watch_thread([&] {
    quon_app_lib::watch::Watch watch(app, std::move(deps));
    while (!stop) watch.cycle();
    ended = true;
  });

  // The main loop, until `done` holds or the tests' limit passes.
  auto run_main_until = [&](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + base::testing::kUntilLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      fake.pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };
  // The watch thread waits on lookups this thread runs: it is stopped and joined on every way out of the test.
  struct Ending {
    std::function<void()> end;
    ~Ending() { end(); }
  } ending{[&] {
    if (!watch_thread.joinable()) return;
    stop = true;
    if (!run_main_until([&] { return ended.load(); })) {
      ADD_FAILURE() << "the watch did not end";
      std::abort();  // its thread holds this frame's objects: nothing can go on safely
    }
    watch_thread.join();
  }};
  auto glasses_events = [&] {
    std::vector<std::string> e;
    for (const auto& x : fake.emitted()) {
      if (x.name == "quon://glasses") e.push_back(x.payload);
    }
    return e;
  };
  auto count = [&](LookupAnswer::Kind k) {
    std::lock_guard lock(mu);
    return std::count(answers.begin(), answers.end(), k);
  };

  // Nothing plugged in yet: lookups answer "no glasses display".
  ASSERT_TRUE(run_main_until([&] { return count(LookupAnswer::Kind::NoDisplay) >= 1; }));
  EXPECT_TRUE(glasses_events().empty());

  // Plugged in.
  quon_os::testing::set_monitor_name(d, out, "XREAL One");
  xrandr("--addmode DUMMY3 1920x1080 2>/dev/null");
  ASSERT_EQ(xrandr("--output DUMMY3 --mode 1920x1080 --right-of DUMMY0"), 0);

  ASSERT_TRUE(run_main_until([&] { return !glasses_events().empty(); }));
  EXPECT_EQ(glasses_events(), std::vector<std::string>{R"({"connected":true,"model":"XREAL One","screen":true})"});
  EXPECT_TRUE(link.session().connected);
  const auto head = link.head();
  ASSERT_NE(head, nullptr);
  ASSERT_TRUE(run_main_until([&] { return head->alive(); }));
  ASSERT_TRUE(run_main_until([&] { return !link.probing->load() && !link.controls().empty(); }));
  EXPECT_EQ(quon_app_lib::controls::list_display_controls(link),
            R"([{"id":"brightness","kind":"level","value":4,"min":0,"max":9,"inches":null},)"
            R"({"id":"screenDistance","kind":"meters","value":4,"min":1,"max":10,"inches":null}])");

  // Pulled out: given up after three lookups without the display, once.
  const auto misses_before = count(LookupAnswer::Kind::NoDisplay);
  std::atomic<long> misses_at_gone{-1};
  fake.on_emit([&](const quon_app_lib::testing::Emitted& e) {
    if (e.name == "quon://glasses" && e.payload.find("false") != std::string::npos) {
      misses_at_gone = count(LookupAnswer::Kind::NoDisplay);
    }
  });
  ASSERT_EQ(xrandr("--output DUMMY3 --off"), 0);
  quon_os::testing::clear_monitor_name(d, out);
  ASSERT_TRUE(run_main_until([&] { return glasses_events().size() == 2; }));
  EXPECT_EQ(misses_at_gone.load() - misses_before, 3);
  EXPECT_EQ(glasses_events().back(), R"({"connected":false,"model":"","screen":false})");
  EXPECT_EQ(link.head(), head);  // the tracker stays
  EXPECT_TRUE(head->alive());
  EXPECT_FALSE(link.session().connected);

  ending.end();
  streaming = false;
}

}  // namespace
