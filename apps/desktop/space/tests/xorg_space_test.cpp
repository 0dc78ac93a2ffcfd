// The monitors loop on the Xorg test server with the dummy driver (CTest fixture "xorg"): the renderer's X11
// virtual display host, real RandR modes and the server's reconfiguration notices. The test thread plays the
// main thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/testing/until.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/x11/x11.hpp"
#include "space/space.hpp"
#include "store/settings.hpp"
#include "testing/fake_app.hpp"

#include "quon_os/x11/randr.hpp"  // Xlib: last

namespace {

namespace space = quon_app_lib::space;
namespace event = quon_render::monitors::event;
using quon_app_lib::testing::FakeApp;

// Drives monitor events through the app's space and checks the outcome from several sides: the
// live list the space keeps, the modes the machine reports per display, RandR names read over the
// test's own connection, and log lines caught by a sink. Events run directly on the test thread;
// work posted to the main thread runs only when a test calls `fake_->pump()`.
class XorgSpace : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = quon_os::testing::x_display("xorg");
    if (name_.empty()) GTEST_SKIP() << "no Xorg: run through ctest (fixture xorg)";
    ::setenv("DISPLAY", name_.c_str(), 1);
    auto c = quon_os::x11::open(name_);
    ASSERT_TRUE(c) << c.error().message;
    conn_ = std::move(*c);
    fake_ = std::make_unique<FakeApp>();
    app_ = std::make_unique<quon_app_lib::AppHandle>(fake_->handle());
    app_->manage_new<quon_app_lib::settings::Store>(quon_app_lib::settings::Settings{});
    auto m = std::make_shared<space::Machine>(space::system_machine());
    m->spawn = [](std::function<void()>) {};  // no settle threads: their Recheck is not what this checks
    app_->manage<space::Machine>(m);
    // Records can arrive from the display module's thread, so the sink appends under `mu_`, the
    // same mutex `logged` takes to search them.
    base::logger::set_sink([this](const base::logger::Record& r) {
      std::lock_guard lock(mu_);
      info_.emplace_back(r.text);
    });
  }
  void TearDown() override {
    // The sink captures `this`, so it goes before anything else is torn down.
    base::logger::set_sink({});
    // A skip or a failed connection leaves SetUp before `app_` exists, and TearDown still runs.
    if (!app_) return;
    // The displays are given up while the app still manages the machine; the pump then runs what
    // that posted, before the handle and the fake behind it go.
    quon_app_lib::testing::destroy_space_displays(*app_);
    fake_->pump();
    app_.reset();
    fake_.reset();
  }

  std::optional<quon_render::port::Pixels> pixels(uint32_t id) { return space::machine_of(*app_).displays.pixels(id); }
  std::string output_name(uint32_t id) {
    auto r = quon_os::randr::resources(conn_.get());
    auto o = quon_os::randr::output(conn_.get(), r.get(), id);
    return o ? std::string(o->name) : std::string();
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(mu_);
    for (const auto& l : info_) {
      if (l == line) return true;
    }
    return false;
  }
  // Returns a copy, so the space is locked only for this expression and callers can compare the
  // list freely.
  std::vector<quon_render::monitors::Live> live() { return space::lock_space(*app_)->monitors.live; }

  std::string name_;
  quon_os::x11::Connection conn_;
  std::unique_ptr<FakeApp> fake_;
  std::unique_ptr<quon_app_lib::AppHandle> app_;
  std::mutex mu_;
  std::vector<std::string> info_;
};

TEST_F(XorgSpace, ThePhoneLinkBringsTheSavedMonitorsToLife) {
  space::run_monitor_event(*app_, event::PhoneStarted{1, 5});
  ASSERT_EQ(live().size(), 3u);
  for (const auto& l : live()) {
    EXPECT_EQ(pixels(l.display), (quon_render::port::Pixels{1280, 720})) << l.display;
  }
  EXPECT_EQ(fake_->emitted_names(), std::vector<std::string>{"quon://monitors"});

  const auto added = space::run_monitor_event(*app_, event::Add{});
  ASSERT_EQ(live().size(), 4u);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, live().back().display);

  const uint32_t key = live().back().key;
  space::run_monitor_event(*app_, event::SetResolution{1920, 1080, 0, key});
  // Read again from the live list, found by its unchanged key, so the checks below don't rely on
  // the display id surviving the change of mode.
  const uint32_t fourth = live().back().display;
  EXPECT_EQ(pixels(fourth), (quon_render::port::Pixels{1920, 1080}));

  // A mode set behind the application's back is put back after the server's notice.
  const std::string out = output_name(fourth);
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(quon_os::testing::run_with_display(
                name_, "xrandr --addmode " + out + " 1280x720 && xrandr --output " + out + " --mode 1280x720"),
            0);
  // `logged` compares whole lines, so both the key and the restored size must match.
  const std::string line =
      "monitor Quonix " + std::to_string(key) + ": el servidor X lo tenía en otro modo, vuelve a 1920x1080";
  // The notice comes on the display module's thread; this only bounds how long the test waits for it.
  const auto limit = std::chrono::steady_clock::now() + base::testing::kUntilLimit;
  // Pumping inside the wait lets work posted to the main thread run here; on a timeout the loop
  // just ends and the expectation below reports it.
  while (!logged(line) && std::chrono::steady_clock::now() < limit) {
    fake_->pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(logged(line));
  EXPECT_EQ(pixels(fourth), (quon_render::port::Pixels{1920, 1080}));

  space::run_monitor_event(*app_, event::Remove{0, 0, key});
  ASSERT_EQ(live().size(), 3u);
  EXPECT_FALSE(pixels(fourth).has_value());

  space::run_monitor_event(*app_, event::PhoneStopped{});
  EXPECT_TRUE(live().empty());
  {
    // The block ends the lock before the checks below, which lock the space again.
    auto space = space::lock_space(*app_);
    EXPECT_TRUE(space->host.active().empty());
    // Three saved monitors plus the added one make four: outputs stay in the pool after their
    // monitors are removed or stopped.
    EXPECT_EQ(space->host.pool().size(), 4u);
  }
  const auto path = fake_->data_home() / "com.quonix.desktop" / "espacio.json";
  // Stopping empties the live list but not the saved one: the file must equal the state in memory
  // and hold three monitors, the removed fourth no longer among them.
  EXPECT_EQ(quon_render::monitors::read_saved_space(path).value, space::lock_space(*app_)->monitors.saved);
  EXPECT_EQ(
      quon_render::monitors::read_saved_space(path).value.value_or(quon_render::monitors::SavedSpace{}).screen.size(),
      3u);
}

}  // namespace
