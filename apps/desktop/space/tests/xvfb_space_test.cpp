// The monitors loop on an X server with no room for another display (CTest fixture "xvfb": one output driving a
// screen as large as the server allows): the renderer's X11 virtual display host and the real "espacio.json".
// The test thread plays the main thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/vdisplay.hpp"
#include "quon_os/x11/x11.hpp"
#include "space/monitor_list.hpp"
#include "space/space.hpp"
#include "store/settings.hpp"
#include "testing/fake_app.hpp"

#include "quon_os/x11/randr.hpp"  // Xlib: last

namespace {

namespace space = quon_app_lib::space;
namespace event = quon_render::monitors::event;
using quon_app_lib::testing::FakeApp;
using quon_render::monitors::SavedMonitor;
using quon_render::monitors::SavedSpace;

// Gives each test an application on the fixture's X server with default settings and the system's
// space machine. The handle comes from the fake, so the fake is built first and released last.
class XvfbSpace : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = quon_os::testing::x_display("xvfb");
    if (name_.empty()) GTEST_SKIP() << "no Xvfb: run through ctest (fixture xvfb)";
    ::setenv("DISPLAY", name_.c_str(), 1);
    fake_ = std::make_unique<FakeApp>();
    app_ = std::make_unique<quon_app_lib::AppHandle>(fake_->handle());
    app_->manage_new<quon_app_lib::settings::Store>(quon_app_lib::settings::Settings{});
    auto m = std::make_shared<space::Machine>(space::system_machine());
    // Work handed to spawn is dropped unrun, so nothing started that way can touch the space or
    // the file beside the test thread.
    m->spawn = [](std::function<void()>) {};
    app_->manage<space::Machine>(m);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, and then neither the handle nor the fake exists.
    if (!app_) return;
    // The displays go while the handle is still usable, and the pump then runs what that left
    // queued before both objects are released.
    quon_app_lib::testing::destroy_space_displays(*app_);
    fake_->pump();
    app_.reset();
    fake_.reset();
  }
  std::filesystem::path file() const { return fake_->data_home() / "com.quonix.desktop" / "espacio.json"; }
  std::string last_monitors() {
    std::string payload;
    for (const auto& e : fake_->emitted())
      if (e.name == "quon://monitors") payload = e.payload;
    return payload;
  }

  std::string name_;
  std::unique_ptr<FakeApp> fake_;
  std::unique_ptr<quon_app_lib::AppHandle> app_;
};

TEST_F(XvfbSpace, WithoutRoomOpeningKeepsTheSavedMonitorsAsTheyWereAndListsThemNotShown) {
  auto c = quon_os::x11::open(name_);
  ASSERT_TRUE(c) << c.error().message;
  const auto max = quon_os::randr::max_screen(c->get());
  ASSERT_TRUE(max);
  // The precondition of the whole test: the screen is already as wide as the server permits, so it
  // cannot be widened for another output.
  ASSERT_EQ(DisplayWidth(c->get(), DefaultScreen(c->get())), max->first) << "the screen can still grow";
  EXPECT_FALSE(quon_os::vdisplay::available());

  SavedSpace saved;
  // Keys 1 to 3 get different x positions (0.1, 0.2, 0.3), so the comparisons at the end can tell
  // which monitor was removed.
  for (uint32_t key = 1; key <= 3; ++key)
    saved.monitors.push_back(SavedMonitor{quon_render::monitors::Pair{0.1f * float(key), -0.25f},
                                          quon_render::monitors::Pair{800, 450}, 1920, 1080, key});
  saved.screen = {SavedMonitor{{}, {}, 1280, 720, 1}, SavedMonitor{{}, {}, 1280, 720, 2}};
  saved.guide_done = true;
  const std::string text = quon_render::monitors::saved_space_text(saved);
  ASSERT_TRUE(base::write_file_atomic(file(), text));

  // What opening the space sends: every creation fails for lack of room.
  space::run_monitor_event(*app_, event::SpaceStarted{true, 1920});
  EXPECT_TRUE(space::lock_space(*app_)->monitors.live.empty());
  // Compares the whole text, so a dropped monitor, a changed field or a lost screen entry would
  // all show up here.
  EXPECT_EQ(base::read_file(file()).value_or(""), text);
  const std::string payload = last_monitors();
  size_t marked = 0;
  // Each search starts one character after the last hit, so every marker in the payload is counted
  // once.
  for (size_t at = payload.find(R"("notShown":true)"); at != std::string::npos;
       at = payload.find(R"("notShown":true)", at + 1))
    ++marked;
  EXPECT_EQ(marked, 3u) << payload;
  {
    // The guard lives only in this block, so the space is unlocked again before the next event
    // runs.
    auto space = space::lock_space(*app_);
    const auto list = space::monitor_list(space->monitors);
    ASSERT_EQ(list.monitors.size(), 3u);
    for (const auto& m : list.monitors) EXPECT_TRUE(m.not_shown) << m.id;
  }

  // Closing and opening again changes nothing on disk either; only the user's removal takes one away.
  space::run_monitor_event(*app_, event::SpaceStopped{});
  space::run_monitor_event(*app_, event::SpaceStarted{true, 1920});
  EXPECT_EQ(base::read_file(file()).value_or(""), text);
  // The 2 is a key, not an index: the second monitor goes, and the third, with key 3, moves up to
  // index 1.
  space::run_monitor_event(*app_, event::Remove{0, 0, 2});
  const auto kept = quon_render::monitors::read_saved_space(file());
  const auto& after = kept.value;
  ASSERT_TRUE(after);
  ASSERT_EQ(after->monitors.size(), 2u);
  EXPECT_EQ(after->monitors[0], saved.monitors[0]);
  EXPECT_EQ(after->monitors[1], saved.monitors[2]);
}

}  // namespace
