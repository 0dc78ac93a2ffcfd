// The tray's handlers, text measuring and the context thread, with FakeApp where a shell is needed.
#include <gtest/gtest.h>

#include "process/setup.hpp"
#include "shell/context.hpp"
#include "shell/tray.hpp"
#include "testing/fake_app.hpp"

namespace quon_app_lib {
namespace {

using testing::FakeApp;
using testing::FakeWindow;
using testing::Request;

// Feeds the two tray handlers a table of events, each against a fresh FakeApp, and compares the
// window requests and the exit code that come out. The handlers' effects are read only after
// pump(), so that call has to stand between the event and the checks. The text and context tests
// share no state with the table: they call the functions directly and compare plain values. The
// last test needs a process of its own, because the failure it provokes ends the process.
TEST(TrayHandlers, Table) {
  struct Case {
    const char* name;
    bool popover = true;  // the window exists
    bool popover_visible = false;
    std::string menu_id;  // a menu event, else the icon event below
    TrayEvent icon{};
    // Compared whole and in order: a focus before its show, or one request too many, fails the
    // row.
    std::vector<Request> requests;
    // Empty means that no exit was asked for, which the comparison keeps apart from an exit with
    // code 0.
    std::optional<int> exit;
  };
  const TrayEvent left_up{true, TrayButton::Left, TrayButtonState::Up};
  // The near misses change one thing at a time. "Open" differs from "open" only in case, so menu
  // ids have to match exactly, and the row whose icon event starts with false has the right button
  // and state but must still do nothing.
  const std::vector<Case> cases = {
      {"open shows and focuses main", true, false, "open", {}, {{"main", "show"}, {"main", "focus"}}, {}},
      {"quit asks for exit 0", true, false, "quit", {}, {}, 0},
      {"another id does nothing", true, false, "Open", {}, {}, {}},
      {"left release shows a hidden popover",
       true,
       false,
       "",
       left_up,
       {{"popover", "show"}, {"popover", "focus"}},
       {}},
      {"left release hides a shown popover", true, true, "", left_up, {{"popover", "hide"}}, {}},
      {"left press does nothing", true, false, "", {true, TrayButton::Left, TrayButtonState::Down}, {}, {}},
      {"right release does nothing", true, true, "", {true, TrayButton::Right, TrayButtonState::Up}, {}, {}},
      {"middle release does nothing", true, false, "", {true, TrayButton::Middle, TrayButtonState::Up}, {}, {}},
      {"another event does nothing", true, false, "", {false, TrayButton::Left, TrayButtonState::Up}, {}, {}},
      {"no popover, nothing", false, false, "", left_up, {}, {}},
  };
  for (const auto& c : cases) {
    FakeApp fake;
    fake.add_window("main", FakeWindow{});
    if (c.popover) fake.add_window("popover", FakeWindow{c.popover_visible});
    // An empty id selects the icon branch, so a menu event with an empty id cannot be written as a
    // row.
    if (!c.menu_id.empty()) {
      on_tray_menu_event(fake.handle(), c.menu_id);
    } else {
      on_tray_icon_event(fake.handle(), c.icon);
    }
    fake.pump();
    EXPECT_EQ(fake.requests(), c.requests) << c.name;
    EXPECT_EQ(fake.exit_code(), c.exit) << c.name;
  }
}

TEST(MeasureText, NulMeasuresZero) {
  // The length 10 keeps the text behind the NUL in the view (7 letters, the NUL, a space and a
  // digit). A bare literal would end at the NUL and measure only "Monitor", which is not the case
  // meant here.
  EXPECT_EQ(measure_text(std::string_view("Monitor\0 2", 10), 24.0f), 0.0f);
  EXPECT_EQ(measure_text("", 24.0f), 0.0f);
  float one = measure_text("Monitor 2", 24.0f);
  EXPECT_GT(one, 0.0f);
  EXPECT_EQ(one, std::ceil(one));  // whole pixels, rounded up
  EXPECT_GT(measure_text("Monitor 2", 48.0f), one);
}

TEST(Context, BuiltOnItsOwnThread) {
  auto built = context::make(context::inner);
  EXPECT_EQ(built.config.product_name, "Quonix");
  EXPECT_EQ(built.config.version, "0.1.0");
  EXPECT_EQ(built.config.identifier, "com.quonix.desktop");
  // The packaging settings, as the packaging step reads them.
  EXPECT_EQ(built.package.name, "quon-app");
  EXPECT_EQ(built.package.authors, "");
  // The wording is left free; the description only has to be present and on a single line.
  EXPECT_FALSE(built.package.description.empty());
  EXPECT_EQ(built.package.description.find('\n'), std::string::npos);
  EXPECT_EQ(built.package.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  EXPECT_EQ(built.package.macos_minimum, "10.13");
  EXPECT_EQ(built.package.ios_minimum, "14.0");
  EXPECT_EQ(built.package.dmg_window, (Size{660, 400}));
  EXPECT_EQ(built.package.dmg_app_position, (std::array<uint32_t, 2>{180, 170}));
  EXPECT_EQ(built.package.dmg_applications_position, (std::array<uint32_t, 2>{480, 170}));
  EXPECT_EQ(built.package.rpm_release, "1");
  // Fatal on failure, because the checks below index the first window.
  ASSERT_EQ(built.config.windows.size(), 1u);
  EXPECT_EQ(built.config.windows[0].label, "main");
  EXPECT_EQ(built.config.windows[0].size, (Size{440, 600}));
  EXPECT_EQ(built.config.windows[0].min_size, (Size{400, 540}));
  // Only "main" is declared: the popover and the glasses window are made at run time.
  EXPECT_EQ(built.config.window("popover"), nullptr);
  EXPECT_EQ(built.config.window("glasses"), nullptr);
  ASSERT_TRUE(built.icon);
  EXPECT_EQ(built.icon->width, 32u);
  // 32 x 32 pixels at 4 bytes each make 4096.
  EXPECT_EQ(built.icon->rgba.size(), 4096u);
  // Every path of our origin is answered with the embedded page (or its asset) under a policy.
  auto page = built.pages("quon://localhost/any/path?x=1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_NE(page->body.find("<title>Quonix</title>"), std::string::npos);
  bool policy = false;
  // One match is enough, and later headers cannot undo it. The name is compared with its exact
  // case and the policy's value is not looked at.
  for (const auto& [name, value] : page->headers) policy = policy || name == "Content-Security-Policy";
  EXPECT_TRUE(policy);

  // Only a development build loads its pages from the dev server and opens the developer tools.
  const shell::Options shell = context::shell_options(built);
  EXPECT_EQ(shell.page_origin, QUON_DEV_UI ? context::kDevOrigin : shell::kOrigin);
  EXPECT_EQ(shell.developer_extras, bool(QUON_DEV_UI));
  // Holds in both kinds of build: the page server is set even when the pages come from the dev
  // server.
  EXPECT_TRUE(shell.page_server);
}

TEST(ContextDeathTest, ABuilderThatThrowsExits101) {
  // The statement runs in a child process, whose exit code and error output are matched. The
  // lambda names its return type because a body that only throws would be deduced to return void.
  EXPECT_EXIT(context::make([]() -> context::Context { throw std::runtime_error("boom"); }),
              ::testing::ExitedWithCode(101), "the generated context panicked during its creation: boom");
}

}  // namespace
}  // namespace quon_app_lib
