/*
 * Exercises the application handle against a fake application: typed states, event names and
 * delivery, window and tray requests, posted jobs and the process environment. A test that needs
 * an application builds its own FakeApp, acts through the handle it gives out, and then reads back
 * what the fake recorded. No state is shared between tests, so they can run in any order.
 */
#include "app.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/fake_app.hpp"

namespace {

using quon_app_lib::AppHandle;
using quon_app_lib::testing::Emitted;
using quon_app_lib::testing::FakeApp;
using quon_app_lib::testing::Request;

struct Counter {
  int n = 0;
};

// The refused second registration must leave the first value alone: 1 plus the 10 added through
// the copy is 11, where a replaced value would give 12. It also shows that a copied handle reaches
// the same states.
TEST(AppHandle, StatesAreFoundByTypeAndRegisteredOnce) {
  FakeApp fake;
  const AppHandle app = fake.handle();
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  EXPECT_TRUE(app.manage_new<Counter>(Counter{1}));
  EXPECT_FALSE(app.manage_new<Counter>(Counter{2}));
  const AppHandle copy = app;
  copy.state<Counter>().n += 10;
  EXPECT_EQ(app.state<Counter>().n, 11);
}

// EXPECT_DEATH runs the statement in a child process and matches the pattern against its standard
// error, so the parentheses of the message are escaped.
TEST(AppHandleDeathTest, StateBeforeManageEndsTheProcess) {
  FakeApp fake;
  const AppHandle app = fake.handle();
  EXPECT_DEATH(app.state<Counter>(), "state\\(\\) called before manage\\(\\) for \\(anonymous namespace\\)::Counter");
}

// Letters outside ASCII pass, while the empty name, a space, a dot and the lone byte 0xFF, which
// is not valid UTF-8, are refused.
TEST(AppHandle, EventNames) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"quon://settings", true},
      {"quon://needs-permission", true},
      {"a_b:c/d-1", true},
      {"quon://año", true},
      {"", false},
      {"quon://a b", false},
      {"quon.x", false},
      {"x\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(quon_app_lib::event_name_ok(c.name), c.ok) << c.name;
}

TEST(AppHandle, EmitChecksTheNameAndDeliversToEveryWindowOrOneLabel) {
  FakeApp fake;
  const AppHandle app = fake.handle();
  ASSERT_TRUE(app.emit("quon://space", "true"));
  ASSERT_TRUE(app.emit_to("main", "quon://pose", "[1.0,2.0,null]"));
  const auto bad = app.emit("quon space", "1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, base::ErrorKind::Invalid);
  EXPECT_EQ(fake.emitted(),
            (std::vector<Emitted>{{std::nullopt, "quon://space", "true"}, {"main", "quon://pose", "[1.0,2.0,null]"}}));
  // A delivery failure reaches the caller even for a good name, and nothing is recorded, so the
  // count stays at two.
  fake.fail_emits(true);
  EXPECT_FALSE(app.emit("quon://space", "false"));
  EXPECT_EQ(fake.emitted().size(), 2u);
}

TEST(FakeApp, WindowAndTrayRequestsAreRecordedAndMissingOnesAnswerNotFound) {
  FakeApp fake;
  fake.add_window("main");
  fake.add_tray("quon-tray", false);
  const AppHandle app = fake.handle();
  EXPECT_TRUE(app.window_show("main"));
  EXPECT_TRUE(app.window_focus("main"));
  EXPECT_TRUE(app.window_set_size("main", {440, 600}));
  EXPECT_TRUE(app.window_set_min_size("main", std::nullopt));
  EXPECT_TRUE(app.tray_set_visible("quon-tray", true));
  EXPECT_EQ(app.window_hide("popover").error().kind, base::ErrorKind::NotFound);
  EXPECT_EQ(app.window_visible("popover").error().kind, base::ErrorKind::NotFound);
  EXPECT_EQ(*app.window_visible("main"), true);
  EXPECT_EQ(fake.window("main")->focused, true);
  EXPECT_EQ(fake.tray_visible("quon-tray"), true);
  // The hide of the missing popover is recorded although it failed, while the visibility queries
  // leave no entry.
  EXPECT_EQ(fake.requests(), (std::vector<Request>{{"main", "show"},
                                                   {"main", "focus"},
                                                   {"main", "size 440x600"},
                                                   {"main", "min_size none"},
                                                   {"quon-tray", "tray show"},
                                                   {"popover", "hide"}}));
  app.request_exit(3);
  EXPECT_EQ(fake.exit_code(), 3);
}

TEST(FakeApp, PostedJobsRunOnlyWhenPumpedInOrder) {
  FakeApp fake;
  const AppHandle app = fake.handle();
  std::string order;
  app.post_main([&] {
    order += "a";
    app.post_main([&] { order += "c"; });
  });
  app.post_main([&] { order += "b"; });
  EXPECT_EQ(order, "");
  EXPECT_EQ(fake.pending_jobs(), 2u);
  // A job posted by a running job goes behind those already queued but still runs in the same
  // pump: two were pending, three ran.
  EXPECT_EQ(fake.pump(), 3u);
  EXPECT_EQ(order, "abc");
}

TEST(FakeApp, GivesEachTestItsOwnHomeAndPutsTheEnvironmentBack) {
  const char* before = std::getenv("HOME");
  // The value is copied because the pointer from getenv may not survive a change of the variable.
  const std::string saved = before ? before : "";
  std::filesystem::path root;
  {
    FakeApp fake;
    root = fake.root();
    EXPECT_EQ(std::getenv("HOME"), fake.home().string());
    EXPECT_EQ(std::getenv("XDG_DATA_HOME"), fake.data_home().string());
    EXPECT_TRUE(std::filesystem::is_directory(fake.home()));
  }
  EXPECT_FALSE(std::filesystem::exists(root));
  const char* after = std::getenv("HOME");
  EXPECT_EQ(after ? std::string(after) : "", saved);
}

}  // namespace
