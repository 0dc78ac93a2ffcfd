// The command table behind the real pages on the test Xvfb: what a page gets back for a known command, an
// unknown name and a bad argument, a window change it asks for (also while "main" is hidden), a page in a window
// of no standing, and the pages of a development build's dev server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "commands/table.hpp"
#include "process/run.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"
#include "store/settings.hpp"
#include "testing/http_server.hpp"
#include "testing/page.hpp"

namespace quon_app_lib {
namespace {

using quon_app_lib::testing::run_js;
using quon_app_lib::testing::wait_loaded;

class XvfbCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(quon_app_lib::testing::gui_environment()); }
};

// The page's answer or, when the call fails, what it failed with.
std::string invoke(shell::Shell& gtk, const std::string& label, const std::string& call) {
  return run_js(gtk, label, "try { return await __QUON__.invoke(" + call + "); } catch (e) { return 'error: ' + e; }");
}

// The real shell with the application's states and its command table behind the pages: the embedded pages, or a
// development build's dev server at `dev_origin`.
std::shared_ptr<shell::Shell> served_shell(const std::string& dev_origin = "") {
  context::Context ctx = context::inner();
  shell::Options options;
  if (dev_origin.empty()) {
    options.page_server = ctx.pages;
  } else {
    options.page_origin = dev_origin;
  }
  auto gtk = std::make_shared<shell::Shell>(std::move(options), ctx.config);
  AppHandle app(gtk);
  manage_states(app);
  app.manage<settings::Store>(std::make_shared<settings::Store>(settings::Settings{}));
  gtk->set_commands([app](const shell::Call& call, shell::Reply& reply) { return serve_page_call(app, call, reply); });
  return gtk;
}

// Pumps until "main" has the size width x height; false (with the size it has) after 30 s.
::testing::AssertionResult main_size_becomes(shell::Shell& gtk, int width, int height) {
  auto* window = GTK_WINDOW(gtk.gtk_window("main"));
  int w = 0;
  int h = 0;
  if (gtk.pump_until(
          [&] {
            gtk_window_get_size(window, &w, &h);
            return w == width && h == height;
          },
          30'000)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "main is " << w << " x " << h;
}

TEST_F(XvfbCommands, PagesReachTheTableAndOnlyOursAreServed) {
  auto gtk = served_shell();

  ASSERT_TRUE(gtk->create_window(window_spec(*gtk->config().window("main"))));
  shell::WindowSpec third;
  third.label = "third";
  ASSERT_TRUE(gtk->create_window(third));
  ASSERT_TRUE(wait_loaded(*gtk, "main"));
  ASSERT_TRUE(wait_loaded(*gtk, "third"));

  EXPECT_EQ(invoke(*gtk, "main", "'app_version'"), R"("0.1.0")");
  EXPECT_EQ(invoke(*gtk, "main", "'Quit'"), R"("error: Command Quit not found")");
  const std::string bad = invoke(*gtk, "main", "'remove_monitor', {id: -1}");
  EXPECT_TRUE(bad.starts_with(R"("error: invalid args `id` for command `remove_monitor`: )")) << bad;
  EXPECT_EQ(invoke(*gtk, "third", "'app_version'"), R"("error: Command app_version not allowed by ACL")");

  EXPECT_EQ(invoke(*gtk, "main", "'set_compact', {compact: false}"), "null");
  EXPECT_TRUE(main_size_becomes(*gtk, 1200, 780));
}

// A size asked for while "main" is hidden (closing it hides it; the popover stays) is the size it shows with.
TEST_F(XvfbCommands, CompactWhileMainIsHiddenIsSeenAtItsNextShowing) {
  auto gtk = served_shell();
  ASSERT_TRUE(gtk->create_window(window_spec(*gtk->config().window("main"))));
  shell::WindowSpec popover;
  popover.label = "popover";
  popover.page = "index.html?view=popover";
  ASSERT_TRUE(gtk->create_window(popover));
  ASSERT_TRUE(wait_loaded(*gtk, "main"));
  ASSERT_TRUE(wait_loaded(*gtk, "popover"));
  ASSERT_TRUE(main_size_becomes(*gtk, 440, 600));

  ASSERT_TRUE(gtk->window_hide("main"));
  ASSERT_TRUE(gtk->pump_until([&] { return gtk->window_visible("main") == base::Result<bool>(false); }, 30'000));
  EXPECT_EQ(invoke(*gtk, "popover", "'set_compact', {compact: false}"), "null");
  ASSERT_TRUE(gtk->window_show("main"));
  ASSERT_TRUE(gtk->pump_until([&] { return gtk->window_visible("main") == base::Result<bool>(true); }, 30'000));
  EXPECT_TRUE(main_size_becomes(*gtk, 1200, 780));
}

// A development build's pages come from its dev server: the command table answers them as it answers ours, and
// still refuses a window of no standing there.
TEST_F(XvfbCommands, DevServerPagesAreAnswered) {
  quon_app_lib::testing::HttpServer dev;
  dev.set("/index.html", {.body = "<!doctype html><title>dev</title><p>dev</p>", .content_type = "text/html"});
  auto gtk = served_shell(dev.url(""));
  ASSERT_TRUE(gtk->create_window(window_spec(*gtk->config().window("main"))));
  shell::WindowSpec third;
  third.label = "third";
  ASSERT_TRUE(gtk->create_window(third));
  ASSERT_TRUE(wait_loaded(*gtk, "main"));
  ASSERT_TRUE(wait_loaded(*gtk, "third"));
  EXPECT_EQ(run_js(*gtk, "main", "return location.origin;"), "\"" + dev.url("") + "\"");
  EXPECT_EQ(invoke(*gtk, "main", "'app_version'"), R"("0.1.0")");
  EXPECT_NE(invoke(*gtk, "main", "'get_settings'").find(R"("menuBar":)"), std::string::npos);
  EXPECT_EQ(invoke(*gtk, "third", "'app_version'"), R"("error: Command app_version not allowed by ACL")");
}

}  // namespace
}  // namespace quon_app_lib
