// The embedded web UI in the real WebKitGTK window on the test Xvfb: the page and its policy as the program
// serves them, the bridge, the access list, an event from the native side, and a picture of the window.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "context.hpp"
#include "shell.hpp"
#include "testing/page.hpp"

namespace quon_app_lib::shell {
namespace {

using quon_app_lib::testing::run_js;
using quon_app_lib::testing::snapshot_png;
using quon_app_lib::testing::wait_loaded;

class XvfbEmbeddedUi : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(quon_app_lib::testing::gui_environment()); }
};

std::string shots_dir() {
  const auto dir = std::filesystem::path(QUON_UI_SHOTS);
  std::filesystem::create_directories(dir);
  return dir.string();
}

TEST_F(XvfbEmbeddedUi, MainShowsTheEmbeddedPageUnderItsPolicy) {
  Options o;
  o.page_server = context::embedded_pages();
  // The application's command table is not part of this test: it answers the version only.
  o.commands = [](const Call& call, Reply& reply) {
    if (call.name != "app_version") return false;
    reply.resolve("\"0.1.0\"");
    return true;
  };
  Shell shell(std::move(o), AppConfig{});
  WindowSpec main;
  main.label = "main";
  main.title = "Quonix";
  main.width = 440;
  main.height = 600;
  ASSERT_TRUE(shell.create_window(main));
  ASSERT_TRUE(wait_loaded(shell, "main"));

  // The page's module ran and its kit's style element got past the policy with the page's nonce.
  EXPECT_EQ(run_js(shell, "main", R"(
    for (let i = 0; i < 200 && !document.getElementById('qn-keyframes'); i++) await new Promise((r) => setTimeout(r, 25));
    const kit = document.getElementById('qn-keyframes');
    return [document.documentElement.lang.length === 2, kit !== null && kit.sheet.cssRules.length > 20,
            kit !== null && /^\d+$/.test(kit.nonce)];)"),
            "[true,true,true]");

  EXPECT_EQ(run_js(shell, "main", "return await __QUON__.invoke('app_version');"), R"("0.1.0")");
  EXPECT_EQ(run_js(shell, "main",
                   "try { await __QUON__.invoke('plugin:window|set_size', {width: 1}); return 'ok'; } "
                   "catch (e) { return e; }"),
            R"("Command plugin:window|set_size not allowed by ACL")");

  // A settings event from the native side reaches the page's own listener with its payload.
  ASSERT_EQ(run_js(shell, "main", R"(
    window.settingsSeen = [];
    window.violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    await __QUON__.listen('quon://settings', (e) => settingsSeen.push(e.payload));
    return true;)"),
            "true");
  ASSERT_TRUE(shell.deliver(std::nullopt, "quon://settings", R"({"menuBar":false,"autoOpen":true})"));
  EXPECT_EQ(run_js(shell, "main", R"(
    for (let i = 0; i < 200 && settingsSeen.length === 0; i++) await new Promise((r) => setTimeout(r, 25));
    return settingsSeen.map((p) => [p.menuBar, p.autoOpen]);)"),
            "[[false,true]]");

  // Nothing so far broke the policy; an inline script without the nonce does.
  EXPECT_EQ(run_js(shell, "main", "return violations;"), "[]");
  EXPECT_EQ(run_js(shell, "main", R"(
    const s = document.createElement('script');
    s.textContent = 'window.ran = true';
    document.body.appendChild(s);
    for (let i = 0; i < 200 && violations.length === 0; i++) await new Promise((r) => setTimeout(r, 25));
    return [window.ran === true, violations.some((v) => v.startsWith('script-src'))];)"),
            "[false,true]");

  EXPECT_TRUE(snapshot_png(shell, "main", shots_dir() + "/webkit-main.png"));
}

}  // namespace
}  // namespace quon_app_lib::shell
