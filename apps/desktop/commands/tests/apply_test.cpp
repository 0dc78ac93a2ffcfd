// Applying a setting through the application handle, with the glasses link and the phone link as the
// application registers them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/testing/fake_clock.hpp"
#include "glasses/link.hpp"
#include "phone/remote.hpp"
#include "store/payloads.hpp"
#include "store/settings.hpp"
#include "testing/fake_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quon_app_lib::settings;
using quon_app_lib::AppHandle;
using quon_app_lib::link::GlassesLink;
using quon_app_lib::remote::Remote;
using quon_app_lib::testing::Emitted;
using quon_app_lib::testing::FakeApp;
using quon_app_lib::testing::FakeWindow;
using quon_app_lib::testing::Request;
using Kind = Setting::Kind;

// Records the log lines of one test.
class LogLines {
 public:
  // The sink captures this, so the recorder has to stay alive and in place while it is installed.
  // Each record is copied into one string, "target: text", which the tests compare whole.
  LogLines() {
    base::logger::set_sink([this](const base::logger::Record& r) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(r.target) + ": " + std::string(r.text));
    });
  }
  // An empty sink replaces the lambda before the members go, so a later log line cannot reach a
  // destroyed vector.
  ~LogLines() { base::logger::set_sink({}); }
  // Returns a copy taken under the lock, so the caller can compare it while other threads may
  // still log.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Mutable so that the const lines() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Registers two visible windows, the tray and both links, but no settings store. Each test calls
// start_with first, because it chooses the settings the store begins with.
class Apply : public ::testing::Test {
 protected:
  Apply() : app(fake.handle()) {
    FakeWindow shown;
    shown.visible = true;
    fake.add_window("main", shown);
    fake.add_window("popover", shown);
    fake.add_tray("quon-tray", true);
    app.manage_new<GlassesLink>();
    app.manage_new<Remote>();
  }
  // The settings go through the file before they reach the store, so the store holds what loading
  // gives back and workspace.json exists before the first apply.
  void start_with(Settings s) {
    save_workspace_settings(app, s);
    app.manage_new<Store>(load_workspace_settings(app));
  }
  fs::path file() const { return fake.data_home() / "com.quonix.desktop" / "workspace.json"; }
  // Reads the file anew instead of asking the store. Together with current(app) it tells a change
  // that was saved from one that only reached memory.
  Settings on_disk() const { return load_workspace_settings(app); }
  // Serialises the store as it is at the moment of the call, so use it after apply to get the
  // payload expected from that change.
  std::string settings_payload() const { return quon_app_lib::payloads::serialize_workspace_settings(current(app)); }

  // Declared before app, because the constructor initialises app from fake.handle() and members
  // are built in declaration order.
  FakeApp fake;
  AppHandle app;
};

TEST_F(Apply, EveryKindSavesAndEmitsSettingsEvenWhenUnchanged) {
  start_with({});
  const Settings defaults;
  // Each value equals the default of its setting, which is why the file must still compare equal
  // to defaults after every round.
  const Setting unchanged[] = {{Kind::MenuBar, true},
                               {Kind::AutoOpen, true},
                               {Kind::Follow, false},
                               {Kind::Remote, false},
                               {Kind::PauseUniversalControl, true}};
  for (const Setting& s : unchanged) {
    // With the old file gone, the exists check below proves that this round's apply wrote it, even
    // though the values did not change.
    fs::remove(file());
    fake.take_emitted();
    apply(app, s);
    EXPECT_EQ(on_disk(), defaults) << int(s.kind);
    EXPECT_TRUE(fs::exists(file())) << int(s.kind);
    const auto emitted = fake.take_emitted();
    // Asserted, not expected, because the next line indexes emitted[0]. Only the first event is
    // compared, since a kind may announce more than the settings.
    ASSERT_FALSE(emitted.empty()) << int(s.kind);
    EXPECT_EQ(emitted[0], (Emitted{std::nullopt, "quon://settings", settings_payload()})) << int(s.kind);
  }
  // The anchor is stored and announced, and waits for the space's next opening.
  fake.take_emitted();
  // The boolean picks between two anchors: true stores Anchor::Space and false stores
  // Anchor::Screen.
  apply(app, {Kind::Anchor, true});
  EXPECT_EQ(on_disk().anchor, Anchor::Space);
  EXPECT_EQ(fake.take_emitted(), (std::vector<Emitted>{{std::nullopt, "quon://settings", settings_payload()}}));
  apply(app, {Kind::Anchor, false});
  EXPECT_EQ(on_disk().anchor, Anchor::Screen);
}

// The second apply has to keep what the first one changed, so both fields are compared together in
// memory, on disk and in the last event.
TEST_F(Apply, ChangesReachTheFileAndTheEvent) {
  start_with({});
  apply(app, {Kind::AutoOpen, false});
  apply(app, {Kind::PauseUniversalControl, false});
  const Settings expected = [] {
    Settings s;
    s.auto_open = false;
    s.pause_universal_control = false;
    return s;
  }();
  EXPECT_EQ(current(app), expected);
  EXPECT_EQ(on_disk(), expected);
  EXPECT_EQ(fake.emitted().back().payload, quon_app_lib::payloads::serialize_workspace_settings(expected));
}

// Hiding and showing are not symmetric: turning the setting off also hides the popover, while
// turning it on brings back only the tray icon.
TEST_F(Apply, MenuBarHidesTrayAndPopoverAndShowsOnlyTheTray) {
  start_with({});
  apply(app, {Kind::MenuBar, false});
  EXPECT_EQ(fake.tray_visible("quon-tray"), false);
  EXPECT_FALSE(fake.window("popover")->visible);
  EXPECT_TRUE(fake.window("main")->visible);
  EXPECT_FALSE(current(app).menu_bar);
  apply(app, {Kind::MenuBar, true});
  EXPECT_EQ(fake.tray_visible("quon-tray"), true);
  EXPECT_FALSE(fake.window("popover")->visible);
  // The whole list is compared, so the order counts and no request for "main" may slip in.
  EXPECT_EQ(fake.requests(),
            (std::vector<Request>{{"quon-tray", "tray hide"}, {"popover", "hide"}, {"quon-tray", "tray show"}}));
}

// The requests are still made when neither target exists: two for hiding (tray and popover) and
// one for showing, three in total.
TEST(ApplyMenuBar, WithoutTrayOrPopoverNothingFails) {
  FakeApp fake;
  apply_menu_bar(fake.handle(), false);
  apply_menu_bar(fake.handle(), true);
  EXPECT_EQ(fake.requests().size(), 3u);
  EXPECT_EQ(fake.tray_visible("quon-tray"), std::nullopt);
}

TEST_F(Apply, FollowReachesTheHeadTrackerOfTheGlassesLink) {
  start_with({});
  apply(app, {Kind::Follow, true});  // no glasses: only stored
  EXPECT_TRUE(current(app).follow);

  quon_io::head::Io io{std::make_shared<base::testing::FakeClock>(), nullptr};
  auto head = std::make_shared<quon_io::head::Head>(std::nullopt, io);
  // Reads the mode inside the tracker's with() callback, at the time of the call, so each check
  // sees the effect of the latest apply.
  const auto mode = [&] {
    return head->tracker.with([](vorta::head_tracker::HeadTracker& t) { return t.anchor.mode; });
  };
  app.state<GlassesLink>().head_slot.set(quon_io::head::HeadOwner(head));
  // Confirms that the link hands out this very head. Otherwise mode() would watch an object that
  // apply does not reach.
  ASSERT_EQ(app.state<GlassesLink>().head(), head);
  // The stored setting is already true from the first apply. Turning follow off on the head alone
  // shows that apply passes the value on even when the stored one does not change.
  head->set_follow(false);
  apply(app, {Kind::Follow, true});
  EXPECT_EQ(mode(), vorta::anchor::Mode::Follow);
  apply(app, {Kind::Follow, false});
  EXPECT_EQ(mode(), vorta::anchor::Mode::Hold);
  EXPECT_FALSE(current(app).follow);
}

TEST_F(Apply, PauseUniversalControlGivesBackWhatThisProgramHeld) {
  Settings held;
  // The saved mark says this program holds Universal Control. Giving it back is what clears the
  // mark.
  held.restore.universal_control = true;
  start_with(held);
  LogLines log;
  apply(app, {Kind::PauseUniversalControl, true});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"quon_app_lib::remote: Universal Control devuelto"});
  EXPECT_FALSE(current(app).restore.universal_control);
  EXPECT_FALSE(on_disk().restore.universal_control);
  // The setting's own event, then the one of the mark cleared.
  const auto emitted = fake.emitted();
  ASSERT_EQ(emitted.size(), 2u);
  // The first event still carries the mark as true, because the setting is stored and announced
  // before the mark is cleared.
  EXPECT_NE(emitted[0].payload.find(R"("universalControl":true)"), std::string::npos);
  EXPECT_EQ(emitted[1], (Emitted{std::nullopt, "quon://settings", settings_payload()}));
}

TEST_F(Apply, PauseUniversalControlWhileStreamingLeavesItAloneWhenTheSystemDoesNotAllowIt) {
  start_with({});
  {
    Remote& remote = app.state<Remote>();
    // The guard ends with the block, before apply runs, so apply is free to lock the status
    // itself.
    std::lock_guard lock(remote.status_mu);
    remote.status.on = true;
    remote.status.connected = {"Ana"};
  }
  LogLines log;
  apply(app, {Kind::PauseUniversalControl, true});
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(current(app).restore.universal_control);
  // The mark did not change, so there is no second settings event as in the test above.
  EXPECT_EQ(fake.emitted_names(), std::vector<std::string>{"quon://settings"});
}

// Universal Control is given back when it is held, unless the link is streaming and the setting is
// on. With {true, true, true} it stays held; with {true, false, true} it is given back.
TEST_F(Apply, PauseUniversalControlTable) {
  const struct {
    bool streaming, setting, held;
    bool given_back;
  } cases[] = {
      {true, true, false, false}, {true, true, true, false},  {true, false, true, true},   {true, false, false, false},
      {false, true, true, true},  {false, false, true, true}, {false, true, false, false},
  };
  Settings s;
  start_with(s);
  for (const auto& c : cases) {
    // Puts the store into the row's state. The events this may cause are dropped below, so the
    // counts belong to pause_universal_control alone.
    update(app, [&](Settings& x) {
      x.pause_universal_control = c.setting;
      x.restore.universal_control = c.held;
    });
    fake.take_emitted();
    // A new recorder for each row. It leaves at the end of the iteration, so the log count starts
    // from zero again.
    LogLines log;
    quon_app_lib::remote::pause_universal_control(app, c.streaming);
    const bool held_after = current(app).restore.universal_control;
    EXPECT_EQ(held_after, c.held && !c.given_back);
    EXPECT_EQ(log.lines().size(), c.given_back ? 1u : 0u);
    EXPECT_EQ(fake.emitted_names().size(), c.given_back ? 1u : 0u);
  }
}

TEST_F(Apply, RemoteOffStopsTheLinkGivesUniversalControlBackAndPublishesTheOffStatus) {
  Settings s;
  s.remote = true;
  s.restore.universal_control = true;
  start_with(s);
  {
    Remote& remote = app.state<Remote>();
    std::lock_guard lock(remote.status_mu);
    // Every field that differs from an idle link is filled where possible, so the comparison with
    // a default PairingStatus shows that they were really reset.
    remote.status = {true, "Ana", "123456", {}, "x", quon_remote_net::announce::State::Registered};
  }
  apply(app, {Kind::Remote, false});
  EXPECT_EQ(quon_app_lib::remote_state_snapshot(app.state<Remote>()), quon_app_lib::payloads::PairingStatus{});
  EXPECT_FALSE(on_disk().remote);
  EXPECT_FALSE(on_disk().restore.universal_control);
  // Two settings events, for the stored switch and for the cleared mark, come before the link's
  // new status.
  EXPECT_EQ(fake.emitted_names(), (std::vector<std::string>{"quon://settings", "quon://settings", "quon://remote"}));
  EXPECT_EQ(fake.emitted().back().payload,
            R"({"on":false,"asking":null,"code":null,"connected":[],"error":null,"announce":"none"})");
}

// A failed emit must not undo or prevent the save.
TEST_F(Apply, EmitFailuresAreDropped) {
  start_with({});
  fake.fail_emits(true);
  apply(app, {Kind::Follow, true});
  EXPECT_TRUE(on_disk().follow);
}

TEST(GlassesLink, InitialValue) {
  GlassesLink link;
  EXPECT_EQ(link.session(), (quon_app_lib::link::Session{"One Pro", 1, false}));
  EXPECT_TRUE(link.controls().empty());
  EXPECT_FALSE(link.probing->load());
  EXPECT_EQ(link.head(), nullptr);
  EXPECT_EQ(link.profile().product_name, "XREAL (X1)");
  EXPECT_EQ(link.profile().imu_source, vorta::profiles::kImuFromNetwork);
  EXPECT_EQ(link.glasses_dir.copy(), std::nullopt);
}

TEST(GlassesLink, RequestIdsSkipZeroAfterTheSessionSlotIsSet) {
  GlassesLink link;
  EXPECT_EQ(link.next_request_id(), 1u);
  EXPECT_EQ(link.next_request_id(), 2u);
  // Sets the counter to the largest 32-bit value. That value is still handed out, and the next id
  // is 1 instead of the 0 that wrapping would give.
  link.session_slot->set({"x", 0xFFFFFFFFu, true});
  EXPECT_EQ(link.next_request_id(), 0xFFFFFFFFu);
  EXPECT_EQ(link.next_request_id(), 1u);
}

}  // namespace
