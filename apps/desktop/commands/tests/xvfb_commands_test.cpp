// The command table behind the real pages on the test Xvfb: what a page gets back for a known command, an
// unknown name and a bad argument, a window change it asks for, and a page in a window of no standing.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "commands/table.hpp"
#include "process/run.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"
#include "store/settings.hpp"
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

TEST_F(XvfbCommands, PagesReachTheTableAndOnlyOursAreServed) {
  context::Context ctx = context::inner();
  shell::Options options;
  options.page_server = ctx.pages;
  auto gtk = std::make_shared<shell::Shell>(std::move(options), ctx.config);
  AppHandle app(gtk);
  manage_states(app);
  app.manage<settings::Store>(std::make_shared<settings::Store>(settings::Settings{}));
  gtk->set_commands([app](const shell::Call& call, shell::Reply& reply) { return serve_page_call(app, call, reply); });

  ASSERT_TRUE(gtk->create_window(window_spec(*app.config().window("main"))));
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
  auto* window = GTK_WINDOW(gtk->gtk_window("main"));
  int width = 0;
  int height = 0;
  EXPECT_TRUE(gtk->pump_until(
      [&] {
        gtk_window_get_size(window, &width, &height);
        return width == 1200 && height == 780;
      },
      30'000))
      << width << " x " << height;
}

}  // namespace
}  // namespace quon_app_lib
