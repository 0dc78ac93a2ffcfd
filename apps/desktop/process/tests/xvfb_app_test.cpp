// The application on the GTK shell: closing "main", the shutdown's order, set-up with the tray and the popover.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>

#include "base/file.hpp"
#include "base/testing/fake_clock.hpp"
#include "base/unique.hpp"
#include "glasses/link.hpp"
#include "process/run.hpp"
#include "process/setup.hpp"
#include "quon_io/head.hpp"
#include "quon_io/testing/fake_usb.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"
#include "store/settings.hpp"
#include "testing/page.hpp"
#include "vorta/profiles.hpp"

namespace quon_app_lib {
namespace {

namespace fs = std::filesystem;

// Runs the application on the GTK shell inside the test process and steers it through closing,
// exit and set-up. make_app joins a shell and a handle without entering the main loop. Each test
// then calls run(), whose callback acts first and may post later steps with post_main, until
// request_exit(0) ends the loop and run() returns the code. What the shutdown left in files and
// settings is checked after that. The tests share one data directory on disk, which the fixture
// removes before and after each of them.
struct App {
  std::shared_ptr<shell::Shell> gtk;
  AppHandle handle;
};

// `store`: register the settings store as set-up would (for tests that run no set-up).
App make_app(std::optional<context::Icon> icon = std::nullopt, bool store = false) {
  context::Context ctx = context::inner();
  // Replaces the icon the context was built with, so the default argument means an application
  // without an icon, not one with the usual icon.
  ctx.icon = std::move(icon);
  shell::Options options;
  options.page_server = ctx.pages;
  auto gtk = std::make_shared<shell::Shell>(std::move(options), ctx.config);
  AppHandle app(gtk);
  manage_states(app);
  // The context is moved away here, so the page server and the configuration have to be taken from
  // it above.
  app.manage<context::Context>(std::make_shared<context::Context>(std::move(ctx)));
  if (store) app.manage<settings::Store>(std::make_shared<settings::Store>(settings::Settings{}));
  gtk->set_commands([](const shell::Call&, shell::Reply&) { return false; });
  // Hands the shell's events to the application's own handler, so the close and exit tests
  // exercise the real reactions. The closure keeps its own copy of the handle and does not depend
  // on this function's locals.
  gtk->set_run_events([app](shell::RunEvent& e) { on_run_event(app, e); });
  return App{gtk, app};
}

// Closes a window as the window manager would, by giving GTK a delete event for the top-level
// window around the page's web view.
void send_delete(shell::Shell& gtk, const std::string& label) {
  auto* window = gtk_widget_get_toplevel(static_cast<GtkWidget*>(gtk.web_view(label)));
  const base::Unique<GdkEvent, gdk_event_free> event{gdk_event_new(GDK_DELETE)};
  // Freeing the event also drops a reference to its window, so the event needs one of its own;
  // without it the live window would lose a reference it still counts on.
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  // GTK destroys the window after a delete event unless a handler claims it, so a window that is
  // still there afterwards shows that the close was intercepted.
  gtk_main_do_event(event.get());
}

class XvfbApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fatal, so a failed environment stops before XDG_DATA_HOME is read: a path cannot be made
    // from a null pointer.
    ASSERT_TRUE(quon_app_lib::testing::gui_environment());
    data_ = fs::path(std::getenv("XDG_DATA_HOME")) / "com.quonix.desktop";
    fs::remove_all(data_);
  }
  void TearDown() override { fs::remove_all(data_); }
  fs::path data_;
};

TEST_F(XvfbApp, ClosingMainHidesItAndShowBringsItBack) {
  App app = make_app(std::nullopt, true);
  int code = app.gtk->run([&]() -> base::Result<void> {
    auto made = app.gtk->create_window(window_spec(*app.handle.config().window("main")));
    if (!made) return made;
    // Each stage is posted from the one before, which gives the main loop a turn to carry out a
    // hide or show before its result is checked. The innermost stage asks for the exit; if the
    // chain broke earlier, nothing here would end the loop.
    app.handle.post_main([&] {
      EXPECT_EQ(app.handle.window_visible("main"), base::Result<bool>(true));
      send_delete(*app.gtk, "main");
      EXPECT_TRUE(app.gtk->has_window("main"));
      app.handle.post_main([&] {
        EXPECT_EQ(app.handle.window_visible("main"), base::Result<bool>(false));
        on_second_instance(app.handle, {"quonix", "--x"}, "/");
        app.handle.post_main([&] {
          EXPECT_EQ(app.handle.window_visible("main"), base::Result<bool>(true));
          app.handle.request_exit(0);
        });
      });
    });
    return {};
  });
  EXPECT_EQ(code, 0);
}

// An exit request stops the phone link ("quon://remote", before any memory is written), closes the space
// ("quon://space" false), then saves the gyro-bias memory of a head tracker that learned something.
TEST_F(XvfbApp, ExitRequestRunsTheShutdownInOrder) {
  auto glasses_dir = data_ / "gafas";
  // The pass without a head shows that the shutdown sends the same two events and writes no memory
  // file when there is nothing to save.
  for (bool with_head : {false, true}) {
    App app = make_app(std::nullopt, true);
    std::vector<std::string> seen;
    // Counts by adding a bool for each name with the prefix. A missing directory counts as 0,
    // which the pass without a head needs because it never creates one.
    auto memory_files = [&] {
      size_t n = 0;
      if (fs::exists(glasses_dir)) {
        for (auto& e : fs::directory_iterator(glasses_dir)) n += e.path().filename().string().starts_with("sesgo-");
      }
      return n;
    };
    // The count is taken at the moment of the event, so each entry records both the order of the
    // events and whether the memory was already on disk.
    app.gtk->listen("quon://remote", "", [&](std::string_view n, std::string_view p) {
      seen.push_back(std::string(n) + " " + std::string(p) + " files " + std::to_string(memory_files()));
    });
    app.gtk->listen("quon://space", "", [&](std::string_view n, std::string_view p) {
      seen.push_back(std::string(n) + " " + std::string(p) + " files " + std::to_string(memory_files()));
    });
    if (with_head) {
      fs::create_directories(glasses_dir);
      auto clock = std::make_shared<base::testing::FakeClock>();
      auto owner = quon_io::head::Head::spawn(
          vorta::profiles::profile_for(vorta::profiles::Model::EpsonMoverioBt40), glasses_dir,
          quon_io::head::Io{clock, std::make_shared<quon_io::testing::FakeBackend>()});
      // The head and its tracker's bias get the same key. The file name expected below is built
      // from it with the punctuation left out: "AB-12:cd" gives "sesgo-AB12cd.txt".
      owner->device_key.with([](auto& k) { k = "AB-12:cd"; });
      owner->tracker.with(
          [](vorta::head_tracker::HeadTracker& t) { t.tracker.bias.restore("AB-12:cd", std::nullopt); });
      app.handle.state<link::GlassesLink>().head_slot.set(std::move(owner));
    }
    int code = app.gtk->run([&]() -> base::Result<void> {
      app.handle.request_exit(0);
      return {};
    });
    EXPECT_EQ(code, 0);
    ASSERT_EQ(seen.size(), 2u);
    // Only the event's name and the file count are fixed for the first entry; what the phone link
    // reports in between is left open.
    EXPECT_EQ(seen[0].substr(0, seen[0].find(' ')), "quon://remote");
    EXPECT_TRUE(seen[0].ends_with(" files 0")) << seen[0];
    EXPECT_EQ(seen[1], "quon://space false files 0");
    EXPECT_EQ(memory_files(), with_head ? 1u : 0u);
    EXPECT_EQ(with_head, fs::exists(glasses_dir / "sesgo-AB12cd.txt"));
    if (with_head) app.handle.state<link::GlassesLink>().head_slot.set({});
  }
}

TEST_F(XvfbApp, SetupMakesThePopoverAndTheTrayAndGivesBackAPause) {
  fs::create_directories(data_);
  // Written before set-up, which loads the settings itself; that is why make_app is not asked for
  // a store here. The true under "restore" is the mark of a pause that was never given back.
  ASSERT_TRUE(base::write_file_atomic(
      data_ / "workspace.json", R"({"menuBar": true, "restore": {"universalControl": true, "screenSize": null}})"));
  context::Icon icon{32, 32, std::vector<uint8_t>(32 * 32 * 4, 0)};
  // Sets the first and last byte of every 4-byte pixel, which makes the icon opaque red.
  for (size_t i = 0; i < icon.rgba.size(); i += 4) icon.rgba[i] = 0xFF, icon.rgba[i + 3] = 0xFF;
  App app = make_app(icon);
  std::string icon_path;
  int code = app.gtk->run([&]() -> base::Result<void> {
    auto made = app.gtk->create_window(window_spec(*app.handle.config().window("main")));
    if (!made) return made;
    auto r = setup(app.handle);
    if (!r) return r;
    app.handle.post_main([&] {
      EXPECT_EQ(app.gtk->labels(), (std::vector<std::string>{"main", "popover"}));
      EXPECT_EQ(app.handle.window_visible("popover"), base::Result<bool>(false));
      // Succeeds only when a tray with this id exists; the test without an icon gets NotFound from
      // the same call.
      EXPECT_TRUE(app.handle.tray_set_visible("quon-tray", true));
      EXPECT_EQ(app.handle.state<link::GlassesLink>().glasses_dir.copy(), data_ / "gafas");
      app.handle.request_exit(0);
    });
    return {};
  });
  EXPECT_EQ(code, 0);
  // The pause an earlier run left is given back and the mark cleared in the file.
  EXPECT_FALSE(settings::current(app.handle).restore.universal_control);
  auto text = base::read_file(data_ / "workspace.json");
  ASSERT_TRUE(text);
  // The space after the colon is part of the match, so this check also depends on how the saved
  // JSON is laid out.
  EXPECT_NE(text->find("\"universalControl\": false"), std::string::npos) << *text;
}

TEST_F(XvfbApp, SetupWithoutAnIconSkipsTheTray) {
  App app = make_app();
  ::testing::internal::CaptureStderr();
  int code = app.gtk->run([&]() -> base::Result<void> {
    auto r = setup(app.handle);
    // Asked for whatever set-up gave, before its result is returned.
    app.handle.request_exit(0);
    return r;
  });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0);
  EXPECT_NE(err.find("[quon] no bundle icon yet — tray skipped"), std::string::npos) << err;
  auto tray = app.handle.tray_set_visible("quon-tray", true);
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error().kind, base::ErrorKind::NotFound);
  // No settings file exists in this test, so this is the default value, and skipping the tray must
  // not switch it off.
  EXPECT_TRUE(settings::current(app.handle).menu_bar);
}

}  // namespace
}  // namespace quon_app_lib
