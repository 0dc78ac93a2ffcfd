/*
 * Checks how the watch detects the glasses' display, from the pure state step up to whole cycles.
 * The step tests feed one state and one lookup answer; the lookup tests run a closure through a
 * main thread that is idle, refusing or pumping. The cycle tests build a WatchRig, which scripts
 * the lookup answers and records what the watch does to the link, the fake space and the emitted
 * events. Probes and screen mode changes go on after a cycle returns, so tests hold them with a
 * gate or a flag, or wait for them to end, before checking results.
 */
#include "space/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/fake_clock.hpp"
#include "quon_io/testing/fake_net_glasses.hpp"
#include "quon_io/testing/fake_usb.hpp"
#include "store/settings.hpp"
#include "testing/fake_app.hpp"

namespace {

namespace profiles = vorta::profiles;
using quon_app_lib::AppHandle;
using quon_app_lib::link::GlassesLink;
using quon_app_lib::testing::FakeApp;
using quon_app_lib::watch::Change;
using quon_app_lib::watch::LookupAnswer;
using quon_app_lib::watch::SpaceView;
using quon_app_lib::watch::State;
using quon_io::testing::answer_requests;
using quon_io::testing::Bytes;
using quon_io::testing::FakeNetGlasses;
using quon_io::testing::reply_frame;
using quon_io::testing::wait_until;

// NoDisplay is a real answer and counts as a miss; NoAnswer leaves the miss count as it was. Most
// cases below turn on this difference.
constexpr auto kNone = LookupAnswer::Kind::NoDisplay;
constexpr auto kNoAnswer = LookupAnswer::Kind::NoAnswer;

// The default width is below the 2000 that the width test expects to cause no return to the normal
// screen, so a test that doesn't pass a width doesn't start one.
LookupAnswer display(std::string name, uint32_t width = 1920) {
  return {LookupAnswer::Kind::Display, std::move(name), width};
}
LookupAnswer answer(LookupAnswer::Kind kind) { return {kind, "", 0}; }

const std::string kGone = R"({"connected":false,"model":"","screen":false})";
// Builds the exact payload text, so key order and spacing matter. The name goes in unescaped: use
// names without quotes or backslashes.
std::string connected(const std::string& name, bool screen = true) {
  return R"({"connected":true,"model":")" + name + R"(","screen":)" + (screen ? "true" : "false") + "}";
}

// State holds the display name and the misses in a row. For example {"A", 2} with NoDisplay
// reaches the third miss and gives Gone with {nullopt, 0}, while NoAnswer or a busy cycle leaves
// {"A", 2} alone.
TEST(WatchStep, StateTable) {
  const struct {
    const char* what;
    State before;
    bool busy;
    LookupAnswer seen;
    Change change;
    State after;
  } cases[] = {
      {"nothing, none", {std::nullopt, 0}, false, answer(kNone), Change::None, {std::nullopt, 0}},
      {"nothing, no answer", {std::nullopt, 0}, false, answer(kNoAnswer), Change::None, {std::nullopt, 0}},
      {"nothing, busy", {std::nullopt, 0}, true, display("A"), Change::None, {std::nullopt, 0}},
      {"nothing, a name", {std::nullopt, 0}, false, display("A"), Change::Connected, {"A", 0}},
      {"n, n again", {"A", 2}, false, display("A"), Change::None, {"A", 0}},
      {"n, m", {"A", 1}, false, display("B"), Change::Connected, {"B", 0}},
      {"n, first miss", {"A", 0}, false, answer(kNone), Change::None, {"A", 1}},
      {"n, second miss", {"A", 1}, false, answer(kNone), Change::None, {"A", 2}},
      {"n, third miss", {"A", 2}, false, answer(kNone), Change::Gone, {std::nullopt, 0}},
      {"n, no answer", {"A", 2}, false, answer(kNoAnswer), Change::None, {"A", 2}},
      {"n, busy", {"A", 2}, true, answer(kNone), Change::None, {"A", 2}},
      {"n, busy while a name shows", {"A", 1}, true, display("B"), Change::None, {"A", 1}},
  };
  for (const auto& c : cases) {
    // step changes the state in place and returns the change, so it works on a copy and both
    // results are checked.
    State s = c.before;
    EXPECT_EQ(quon_app_lib::watch::step(s, c.busy, c.seen), c.change) << c.what;
    EXPECT_EQ(s, c.after) << c.what;
  }
}

TEST(WatchLookup, AMainLoopThatNeverRunsTheClosureGivesNoAnswerAfterTwoSeconds) {
  FakeApp fake;
  base::testing::FakeClock clock;
  std::atomic<int> ran{0};
  // Nothing pumps the FakeApp here, so the closure stays queued; the two seconds pass on the fake
  // clock.
  const LookupAnswer a = quon_app_lib::watch::lookup_glasses_display(fake.handle(), clock, [&] {
    ++ran;
    return std::optional(std::pair<std::string, uint32_t>{"XREAL One", 1920});
  });
  EXPECT_EQ(a, answer(kNoAnswer));
  EXPECT_EQ(clock.sleeps_secs(), std::vector<double>{2.0});
  EXPECT_EQ(fake.pending_jobs(), 1u);
  // The closure refers to `ran` on this stack frame, so it has to be pumped before the test
  // returns.
  EXPECT_EQ(fake.pump(), 1u);  // running late harms nobody
  EXPECT_EQ(ran.load(), 1);
}

// A shell whose main thread refuses every closure: it drops them unrun.
class RefusingShell final : public quon_app_lib::Shell {
 public:
  base::Result<void> deliver(std::optional<std::string_view>, std::string_view, std::string_view) override {
    return {};
  }
  // Assigning null destroys the closure before post_main returns. The lookup has to notice that
  // destruction, as nothing else tells it that no answer will come.
  void post_main(std::move_only_function<void()> job) override { job = nullptr; }
  base::Result<void> window_show(std::string_view) override { return {}; }
  base::Result<void> window_hide(std::string_view) override { return {}; }
  base::Result<void> window_focus(std::string_view) override { return {}; }
  base::Result<bool> window_visible(std::string_view) override { return false; }
  base::Result<bool> window_minimised(std::string_view) override { return false; }
  base::Result<void> window_set_size(std::string_view, quon_app_lib::Size) override { return {}; }
  base::Result<void> window_set_min_size(std::string_view, std::optional<quon_app_lib::Size>) override { return {}; }
  base::Result<void> window_centre(std::string_view) override { return {}; }
  base::Result<void> tray_set_visible(std::string_view, bool) override { return {}; }
  void request_exit(int) override {}
  void request_restart() override {}
  const quon_app_lib::AppConfig& config() const override { return config_; }
  std::string_view page_origin() const override { return "quon://localhost"; }

 private:
  quon_app_lib::AppConfig config_;
};

TEST(WatchLookup, AClosureTheShellDropsIsNoAnswerAtOnce) {
  const AppHandle app(std::make_shared<RefusingShell>());
  base::testing::FakeClock clock;
  bool ran = false;
  const LookupAnswer a = quon_app_lib::watch::lookup_glasses_display(app, clock, [&] {
    ran = true;
    return std::optional<std::pair<std::string, uint32_t>>();
  });
  EXPECT_EQ(a, answer(kNoAnswer));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(clock.sleeps().empty());  // no waiting for a closure that will never run
}

TEST(WatchLookup, TheMainThreadAnswersADisplayOrNone) {
  FakeApp fake;
  std::atomic<bool> done{false};
  // Plays the main thread by pumping every millisecond. The lookup waits on a real thread, hence
  // the system clock below rather than a fake one.
  std::thread main_loop([&] {
    while (!done) {
      fake.pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::optional<std::pair<std::string, uint32_t>> shown{{"XREAL One", 3840}};
  auto lookup = [&] {
    // `shown` is read on the pumping thread and has no lock; the test changes it only between
    // lookups, after the earlier closure has answered.
    return quon_app_lib::watch::lookup_glasses_display(fake.handle(), base::system_clock(), [&] { return shown; });
  };
  // EXPECT rather than ASSERT: an early return would destroy a thread that is still joinable,
  // which terminates the process.
  EXPECT_EQ(lookup(), display("XREAL One", 3840));
  shown.reset();
  EXPECT_EQ(lookup(), answer(kNone));
  done = true;
  main_loop.join();
}

// The space as the watch sees it, recording what the watch asks of it.
class FakeSpace final : public quon_app_lib::watch::Space {
 public:
  SpaceView read() override {
    std::lock_guard lock(mu_);
    return view_;
  }
  void launch(const AppHandle&) override { ++launches; }
  void post_stop(const AppHandle&) override { ++stops; }
  // Counts the switch in the view, where a count above zero makes the watch's cycles busy until
  // end_switch takes it back.
  void begin_switch() override {
    std::lock_guard lock(mu_);
    view_.exists = true;
    ++view_.switches;
    ++begins;
  }
  void end_switch() override {
    std::lock_guard lock(mu_);
    --view_.switches;
  }
  bool set_screen_mode(GlassesLink&, bool wide, bool extras) override {
    std::unique_lock lock(mu_);
    // Recorded before the wait, so mode_calls() already reports the call while it is held. The
    // wait releases mu_, which lets read() and hold() go on meanwhile.
    modes.emplace_back(wide, extras);
    cv_.wait(lock, [&] { return !hold_; });
    return true;
  }

  void set_view(SpaceView v) {
    std::lock_guard lock(mu_);
    view_ = v;
  }
  void hold(bool h) {
    {
      std::lock_guard lock(mu_);
      hold_ = h;
    }
    cv_.notify_all();
  }
  // Locked because set_screen_mode appends from another thread while the test polls.
  size_t mode_calls() {
    std::lock_guard lock(mu_);
    return modes.size();
  }

  std::atomic<int> launches{0};
  std::atomic<int> stops{0};
  std::atomic<int> begins{0};
  // Not atomic, unlike the counters above: read it directly only once the switch has ended, and
  // use mode_calls() before that.
  std::vector<std::pair<bool, bool>> modes;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  SpaceView view_;
  bool hold_ = false;
};

// Tells the probe's requests from others that reach the same control handler. One full probe asks
// for each of these once, which is where the expected counts of 9 and 18 come from.
const std::set<uint16_t> kProbeProperties = {10010, 10011, 10270, 10271, 10399, 10400, 10396, 10397, 10352};

// A watch over a FakeApp, loopback glasses, a fake space and scripted lookups; cycles pause on a fake clock.
struct WatchRig {
  explicit WatchRig(bool auto_open = false, bool follow = false) {
    quon_app_lib::settings::Settings s;
    s.auto_open = auto_open;
    s.follow = follow;
    app.manage_new<quon_app_lib::settings::Store>(s);
    app.manage_new<GlassesLink>(std::make_shared<base::testing::FakeClock>());
    glasses.control.set_handler(answer_requests([this](const Bytes& r) -> std::optional<Bytes> {
      // The property id is the first two bytes, high byte first: 0x28, 0x70 gives 10352.
      const uint16_t prop = static_cast<uint16_t>(r[0] << 8 | r[1]);
      if (!kProbeProperties.contains(prop)) return std::nullopt;  // the tracker's calibration
      // Counted before the gate, so a request held there is already included.
      ++probe_requests;
      std::unique_lock lock(gate_mu);
      // A closed gate blocks the handler, which keeps a probe unfinished for as long as a test
      // needs.
      gate_cv.wait(lock, [&] { return gate_open; });
      if (prop == 10352) return reply_frame(Bytes{0x22, 0x02, 0x10, 0x01});  // frame-rate boost on
      return std::nullopt;
    }));
    profile = glasses.profile(profiles::Model::XrealOne);
    quon_app_lib::watch::Deps deps;
    deps.clock = clock;
    deps.space = space;
    // Ignores the name and copies the rig's current profile at each call, so a test can swap or
    // edit `profile` before the next cycle.
    deps.profile = [this](std::string_view) { return profile; };
    deps.lookup = [this] {
      ++lookups;
      // An exhausted script gives NoAnswer, so extra cycles neither add a miss nor drop the
      // glasses.
      if (script.empty()) return answer(kNoAnswer);
      LookupAnswer a = script.front();
      script.pop_front();
      return a;
    };
    // The aliasing constructor with an empty owner makes a pointer that never deletes the system
    // clock, which the rig doesn't own. The tracker thus runs on real time while the cycles pause
    // on the fake clock.
    deps.head_io = {std::shared_ptr<base::Clock>(std::shared_ptr<void>(), &base::system_clock()),
                    std::make_shared<quon_io::testing::FakeBackend>()};
    watch.emplace(app, std::move(deps));
  }

  // One cycle per answer; a busy cycle for each nullopt.
  void run(std::initializer_list<std::optional<LookupAnswer>> answers) {
    for (const auto& a : answers) {
      if (a) {
        script.push_back(*a);
      } else {
        // A switch count of 1 makes the coming cycle busy, and the engine flag is kept. The count
        // is overwritten, not added to, so don't pass nullopt while a real switch is running: its
        // end_switch would no longer match.
        space->set_view({true, 1, space->read().engine});
      }
      watch->cycle();
      if (!a) space->set_view({true, 0, space->read().engine});
    }
  }
  std::vector<std::string> glasses_events() {
    std::vector<std::string> out;
    // Reads all events since the rig was built, so expected lists grow over a test and nothing is
    // drained.
    for (const auto& e : fake.emitted()) {
      if (e.name == "quon://glasses") out.push_back(e.payload);
    }
    return out;
  }
  bool probe_done() {
    // False means the wait timed out. Tests wait here before the rig goes away, because the
    // probe's requests are answered by a handler that uses the rig's gate and counters.
    return wait_until([&] { return !link().probing->load(); });
  }
  void gate(bool open) {
    {
      std::lock_guard lock(gate_mu);
      gate_open = open;
    }
    gate_cv.notify_all();
  }
  GlassesLink& link() { return app.state<GlassesLink>(); }

  FakeApp fake;
  AppHandle app = fake.handle();
  FakeNetGlasses glasses;
  profiles::Profile profile;
  std::shared_ptr<base::testing::FakeClock> clock = std::make_shared<base::testing::FakeClock>();
  std::shared_ptr<FakeSpace> space = std::make_shared<FakeSpace>();
  std::deque<LookupAnswer> script;
  int lookups = 0;
  std::atomic<int> probe_requests{0};
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = true;
  // Declared last so that it is destroyed first, while the members its callbacks reach through
  // `this` still exist. Optional because its deps are put together in the constructor body.
  std::optional<quon_app_lib::watch::Watch> watch;
};

TEST(WatchCycle, MissesCountOnlyOnAnsweredLookupsAndTheThirdGivesTheGlassesUp) {
  WatchRig rig;
  rig.run({display("XREAL One")});
  EXPECT_EQ(rig.glasses_events(), std::vector<std::string>{connected("XREAL One")});
  // next_id is taken from the session itself, so the comparison covers just the name and the
  // connected flag.
  EXPECT_EQ(rig.link().session(), (quon_app_lib::link::Session{"XREAL One", rig.link().session().next_id, true}));
  const auto head = rig.link().head();
  ASSERT_NE(head, nullptr);
  EXPECT_TRUE(rig.link().control_link.copy().has_value());
  ASSERT_TRUE(rig.probe_done());
  EXPECT_EQ(rig.link().controls().size(), 5u);

  // Two misses, no answer and a busy cycle between them, then back: nothing happens.
  rig.run({answer(kNone), answer(kNoAnswer), std::nullopt, answer(kNone), display("XREAL One")});
  // The misses go 1, 1 (no answer), 1 (busy), 2, and the returning name sets them to 0.
  EXPECT_EQ(rig.watch->state(), (State{"XREAL One", 0}));
  EXPECT_EQ(rig.lookups, 5);  // the busy cycle made none
  EXPECT_EQ(rig.glasses_events().size(), 1u);

  // Three misses with unanswered and busy cycles between them: gone, once.
  rig.run({answer(kNone), answer(kNone), answer(kNoAnswer), std::nullopt, std::nullopt});
  EXPECT_EQ(rig.glasses_events().size(), 1u);
  // Two misses counted, then three cycles that leave the count at 2; the next NoDisplay is the
  // third.
  EXPECT_EQ(rig.watch->state(), (State{"XREAL One", 2}));
  rig.run({answer(kNone)});
  EXPECT_EQ(rig.glasses_events(), (std::vector<std::string>{connected("XREAL One"), kGone}));
  EXPECT_EQ(rig.watch->state(), (State{std::nullopt, 0}));
  EXPECT_FALSE(rig.link().session().connected);
  EXPECT_EQ(rig.link().session().display_name, "XREAL One");
  EXPECT_EQ(rig.link().head(), head);  // the tracker stays
  EXPECT_FALSE(head->stop.load());
  EXPECT_EQ(rig.space->stops.load(), 0);  // no engine, nothing to close
  // With no name held there is nothing to lose, so further misses emit no second gone event.
  rig.run({answer(kNone), answer(kNone), answer(kNone)});
  EXPECT_EQ(rig.glasses_events().size(), 2u);

  // With the space open the closing is queued.
  rig.run({display("XREAL One")});
  // The last field says an engine is running, which is what makes the third miss ask for a stop.
  rig.space->set_view({true, 0, true});
  rig.run({answer(kNone), answer(kNone), answer(kNone)});
  EXPECT_EQ(rig.glasses_events().back(), kGone);
  EXPECT_EQ(rig.space->stops.load(), 1);

  // Every cycle pauses 1 s on the clock.
  EXPECT_EQ(rig.clock->sleeps_secs(), std::vector<double>(19, 1.0));
  ASSERT_TRUE(rig.probe_done());
}

TEST(WatchCycle, SameModelKeepsTheTrackerAnotherReplacesItAndEveryConnectionLaunches) {
  WatchRig rig(/*auto_open=*/true, /*follow=*/true);
  rig.run({display("XREAL One", 3840)});
  ASSERT_TRUE(rig.probe_done());
  const auto first = rig.link().head();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->tracker.with([](auto& t) { return t.anchor.mode; }), vorta::anchor::Mode::Follow);
  EXPECT_EQ(rig.space->launches.load(), 1);
  EXPECT_EQ(rig.probe_requests.load(), 9);

  // Gone and back with the same model: every step again but the tracker.
  rig.run({answer(kNone), answer(kNone), answer(kNone), display("XREAL One", 3840)});
  ASSERT_TRUE(rig.probe_done());
  EXPECT_EQ(rig.link().head(), first);
  EXPECT_EQ(rig.probe_requests.load(), 18);
  EXPECT_EQ(rig.space->launches.load(), 2);
  EXPECT_EQ(rig.glasses_events(), (std::vector<std::string>{connected("XREAL One"), kGone, connected("XREAL One")}));

  // A changed name with another model: a new tracker, the old one told to stop, the controls emptied until the
  // next probe fills them.
  rig.gate(false);
  // The gate is closed before the cycle, or the new probe could fill the controls before the check
  // that they are empty. The name changes with no miss between, so the watch goes straight to
  // connected without a gone event.
  rig.profile = rig.glasses.profile(profiles::Model::XrealAura);
  rig.run({display("XREAL Aura", 3840)});
  const auto second = rig.link().head();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_TRUE(first->stop.load());
  EXPECT_FALSE(second->stop.load());
  EXPECT_TRUE(rig.link().controls().empty());
  rig.gate(true);
  ASSERT_TRUE(rig.probe_done());
  EXPECT_EQ(rig.link().controls().size(), 5u);
  EXPECT_EQ(rig.link().profile().product_name, "XREAL Aura");
  EXPECT_EQ(rig.space->launches.load(), 3);
  EXPECT_EQ(rig.space->begins.load(), 0);  // autoOpen: never the return to the normal screen
  EXPECT_EQ(rig.glasses_events().back(), connected("XREAL Aura"));
}

TEST(WatchCycle, WideGlassesReturnToTheNormalScreenOnlyWhenReachableAndNotOpened) {
  // The width limit is pinned between 2000, which doesn't switch, and 2100, which does. The last
  // three cases are wide enough and each removes one other condition.
  const struct {
    const char* what;
    bool auto_open;
    uint32_t width;
    bool width_unknown;
    bool service_up;
    bool switched;
  } cases[] = {
      {"wide", false, 2100, false, true, true},
      {"not wide enough", false, 2000, false, true, false},
      {"profile width 0", false, 3840, true, true, false},
      {"autoOpen", true, 3840, false, true, false},
      {"service down", false, 3840, false, false, false},
  };
  for (const auto& c : cases) {
    WatchRig rig(c.auto_open);
    // The profile and the service have to be changed before run(), since the cycle uses both when
    // it connects.
    if (c.width_unknown) rig.profile.display_width = 0;
    if (!c.service_up) rig.glasses.control.shutdown();
    rig.run({display("XREAL One", c.width)});
    EXPECT_EQ(rig.space->begins.load(), c.switched ? 1 : 0) << c.what;
    EXPECT_EQ(rig.space->launches.load(), c.auto_open ? 1 : 0) << c.what;
    EXPECT_EQ(rig.link().session().connected, c.service_up) << c.what;
    EXPECT_TRUE(rig.link().control_link.copy().has_value()) << c.what;  // started also when the probe failed
    if (c.switched) {
      // The mode change ends on another thread. Waiting for the count to return to 0 also makes
      // the direct read of `modes` below sound.
      ASSERT_TRUE(wait_until([&] { return rig.space->read().switches == 0 && rig.space->mode_calls() == 1; }));
      EXPECT_EQ(rig.space->modes, (std::vector<std::pair<bool, bool>>{{false, false}})) << c.what;
    }
    if (!c.service_up) {
      EXPECT_EQ(rig.probe_requests.load(), 0) << c.what;  // no display-control probe
      EXPECT_FALSE(rig.link().probing->load()) << c.what;
    }
    ASSERT_TRUE(rig.probe_done());
  }
}

TEST(WatchCycle, UsbOnlyGlassesAreConnectedWithoutAControlService) {
  WatchRig rig;
  rig.profile = profiles::profile_for(profiles::Model::XrealAir);
  rig.run({display("XREAL Air", 1920)});
  ASSERT_TRUE(rig.probe_done());
  EXPECT_TRUE(rig.link().session().connected);
  EXPECT_FALSE(rig.link().control_link.copy().has_value());
  EXPECT_TRUE(rig.link().controls().empty());
  EXPECT_NE(rig.link().head(), nullptr);
  // The loopback control service is up in this rig, so zero accepted connections shows that the
  // watch didn't try it for this profile.
  EXPECT_EQ(rig.glasses.control.accepted(), 0);
  EXPECT_EQ(rig.glasses_events(), std::vector<std::string>{connected("XREAL Air", false)});
}

TEST(WatchCycle, TheReturnToTheNormalScreenHoldsTheLookupsOff) {
  WatchRig rig;
  // Held before the cycle that starts the mode change, so set_screen_mode blocks and the switch
  // count stays at 1.
  rig.space->hold(true);
  rig.run({display("XREAL One", 3840)});
  ASSERT_TRUE(wait_until([&] { return rig.space->mode_calls() == 1; }));
  EXPECT_EQ(rig.space->read().switches, 1u);
  // The display vanishes while the mode changes: the watch does not look.
  for (int i = 0; i < 4; ++i) rig.script.push_back(answer(kNone));
  for (int i = 0; i < 4; ++i) rig.watch->cycle();
  // The one lookup is the first connection's. The four busy cycles left all four queued answers in
  // the script.
  EXPECT_EQ(rig.lookups, 1);
  EXPECT_EQ(rig.glasses_events(), std::vector<std::string>{connected("XREAL One")});
  rig.space->hold(false);
  ASSERT_TRUE(wait_until([&] { return rig.space->read().switches == 0; }));
  // Three of the queued NoDisplay answers are now used, which makes the three misses for gone; the
  // fourth stays unused.
  for (int i = 0; i < 3; ++i) rig.watch->cycle();
  EXPECT_EQ(rig.glasses_events(), (std::vector<std::string>{connected("XREAL One"), kGone}));
  ASSERT_TRUE(rig.probe_done());
}

}  // namespace
