/*
 * Drives the app's monitor state with events and commands against a machine made of closures, so
 * displays, mode checks, threads and time are under the test's control. The fixture registers that
 * machine with a fake app; an event then changes the shared state, calls back into the rig, saves
 * espacio.json and emits to the UI as needed. Thread bodies and main-queue jobs wait until a test
 * runs them, the body first and then pump(). The state is locked in short scopes that end before
 * the next event. Plain tests at the end check the published monitor list alone.
 */
#include "space/space.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/testing/fake_clock.hpp"
#include "commands/monitors.hpp"
#include "quon_render/testing/fake_ports.hpp"
#include "space/effects.hpp"
#include "space/monitor_list.hpp"
#include "space/reconfigure.hpp"
#include "space/watch_space.hpp"
#include "store/payloads.hpp"
#include "store/settings.hpp"
#include "testing/fake_app.hpp"

namespace {

namespace space = quon_app_lib::space;
namespace event = quon_render::monitors::event;
using quon_app_lib::AppHandle;
using quon_app_lib::testing::FakeApp;
using quon_render::monitors::Monitors;
using quon_render::monitors::SavedMonitor;
using quon_render::monitors::SavedSpace;
using quon_render::port::Bounds;

// The machine as the tests play it: virtual displays numbered from `next`, placed in a row 10000 points apart,
// whose bounds follow their mode; scripted answers of the mode check; the reconfiguration cell; threads kept
// for the test to run.
struct SpaceRig {
  quon_render::testing::FakeDisplays displays;
  // Records the calls in order, refused creations included, so a test can tell what was tried
  // last.
  std::vector<std::string> log;
  // Numbering starts above the machine's own display 1; the first three monitors become 5, 6 and
  // 7.
  uint32_t next = 5;
  bool mode_ok = true;
  bool create_ok = true;
  std::map<uint32_t, std::deque<int>> ensure;  // answers per display; 1 once a script is used up
  // Gets one entry per mode check, repeats included. Tests use its size to count passes: three
  // live monitors give three entries a pass.
  std::vector<uint32_t> ensured;
  std::function<void()> reconfigure;  // the installed handler
  // Counts attempts, also those turned down because a handler is already in place.
  int installs = 0;
  std::vector<std::function<void()>> threads;
  std::shared_ptr<base::testing::FakeClock> clock = std::make_shared<base::testing::FakeClock>();

  // The closures hold `this`, so the rig must stay at the same address for as long as the machine
  // can be called.
  space::Machine machine() {
    space::Machine m;
    m.primitives.create = [this](uint32_t w, uint32_t h, bool, uint32_t, std::string_view name) {
      // A refusal returns before `next` moves on, so it uses up no display number.
      if (!create_ok) {
        log.push_back("create " + std::string(name) + " refused");
        return std::optional<uint32_t>();
      }
      const uint32_t id = next++;
      log.push_back("create " + std::string(name));
      displays.entries.push_back({id, false});
      // Display 5 stands at x 50000 and display 6 at 60000, so no two of them overlap at the sizes
      // used here.
      displays.bounds[id] = Bounds{10000.0 * id, 0, double(w), double(h)};
      return std::optional<uint32_t>(id);
    };
    m.primitives.enable = [this](uint32_t id, bool on) {
      log.push_back((on ? "enable " : "disable ") + std::to_string(id));
      return true;
    };
    m.primitives.set_mode = [this](uint32_t id, uint32_t w, uint32_t h, bool, uint32_t) {
      log.push_back("set_mode " + std::to_string(id) + " " + std::to_string(w) + "x" + std::to_string(h));
      // A refused mode leaves the bounds as they were. An accepted one keeps x but sets y back to
      // 0.
      if (mode_ok) displays.bounds[id] = Bounds{displays.bounds[id].x, 0, double(w), double(h)};
      return mode_ok;
    };
    // Just logs: the display stays in `displays`, so a test that needs it gone must change the
    // entries or bounds itself.
    m.primitives.destroy = [this](uint32_t id) { log.push_back("destroy " + std::to_string(id)); };
    m.displays = displays.port();
    m.ensure_mode = [this](uint32_t id, uint32_t, uint32_t, bool) {
      ensured.push_back(id);
      // A display without a script gets an empty one here and so answers 1, already in the right
      // mode. An answer of 2 stands for one found in another mode and put back.
      auto& script = ensure[id];
      if (script.empty()) return 1;
      const int a = script.front();
      script.pop_front();
      return a;
    };
    m.install_reconfigure = [this](std::function<void()> fn) {
      ++installs;
      // The cell takes one handler. A later one is turned down and the first stays in force.
      if (reconfigure) return false;
      reconfigure = std::move(fn);
      return true;
    };
    // The body is kept and not started, which lets a test look at the state before and after it
    // runs.
    m.spawn = [this](std::function<void()> body) { threads.push_back(std::move(body)); };
    m.clock = clock;
    return m;
  }
};

struct SpaceLogged {
  base::logger::Level level;
  std::string text;
};

class SpaceTest : public ::testing::Test {
 protected:
  // Both registrations come before the first use of the space state, which is built on demand.
  // Tests can therefore still put a file in place after SetUp and have it read.
  void SetUp() override {
    app.manage_new<quon_app_lib::settings::Store>(quon_app_lib::settings::Settings{});
    app.manage<space::Machine>(std::make_shared<space::Machine>(rig.machine()));
    base::logger::set_sink([this](const base::logger::Record& r) {
      // Messages may come from a thread other than the test's, so the list is guarded here and in
      // lines().
      std::lock_guard lock(log_mu);
      logged.push_back({r.level, std::string(r.text)});
    });
  }
  // The sink holds `this`; left installed, it would write into a destroyed fixture at the next
  // message.
  void TearDown() override { base::logger::set_sink({}); }

  std::filesystem::path dir() const { return fake.data_home() / "com.quonix.desktop"; }
  std::filesystem::path file() const { return dir() / "espacio.json"; }
  // A missing or refused file reads as the defaults here.
  SavedSpace on_disk() const {
    return quon_render::monitors::read_saved_space(file()).value.value_or(SavedSpace::defaults());
  }

  std::optional<uint32_t> run(space::MonitorEvent e) { return space::run_monitor_event(app, std::move(e)); }
  // Counts what was emitted since the last take_emitted().
  size_t count(const std::string& name) const {
    size_t n = 0;
    for (const auto& e : fake.emitted()) n += e.name == name;
    return n;
  }
  std::vector<std::string> lines(base::logger::Level level) {
    std::lock_guard lock(log_mu);
    std::vector<std::string> out;
    for (const auto& l : logged) {
      if (l.level == level) out.push_back(l.text);
    }
    return out;
  }
  // Three monitors live for a phone that takes five displays beside one of the machine's own.
  void link_phone() {
    // Five places less the machine's own display leave four. The three saved monitors go live and
    // one more still fits, which the Add tests use.
    run(event::PhoneStarted{1, 5});
    ASSERT_EQ(space::lock_space(app)->monitors.live.size(), 3u);
    // Throws away what the link itself emitted, so later counts start at zero.
    fake.take_emitted();
  }

  FakeApp fake;
  AppHandle app = fake.handle();
  SpaceRig rig;
  std::mutex log_mu;
  std::vector<SpaceLogged> logged;
};

TEST_F(SpaceTest, AddCreatesItsDisplayInTheSameCall) {
  link_phone();
  const auto answer = run(event::Add{});
  auto space = space::lock_space(app);
  ASSERT_EQ(space->monitors.live.size(), 4u);
  // The call returns the new display at once, with no pump in between: after 5, 6 and 7 this is 8.
  EXPECT_EQ(answer, space->monitors.live.back().display);
  EXPECT_EQ(rig.log.back(), "create Quonix 4");
  EXPECT_EQ(count("quon://monitors"), 1u);
  // The file and the state in memory must agree after the event, not just in the number of
  // monitors.
  EXPECT_EQ(on_disk(), space->monitors.saved);
  EXPECT_EQ(on_disk().screen.size(), 4u);
  // The published list is the one the builder gives.
  EXPECT_EQ(fake.emitted().back().payload,
            quon_app_lib::payloads::serialize_monitor_list(space::monitor_list(space->monitors)));
}

TEST_F(SpaceTest, AddAtTheLimitShowsScreenFull) {
  // A screen-kind space two monitors wide: the saved three are cut to two, both live without an engine.
  run(event::SpaceStarted{false, 2560});
  {
    // The scope gives the lock back before the next event needs it.
    auto space = space::lock_space(app);
    EXPECT_EQ(space->engine, nullptr);
    EXPECT_EQ(space->monitors.live.size(), 2u);
  }
  fake.take_emitted();
  // The fake clock does not move by itself, so the deadline can be compared exactly, without a
  // tolerance.
  const uint64_t before = rig.clock->now_ns();
  EXPECT_EQ(run(event::Add{}), std::nullopt);
  const auto emitted = fake.emitted();
  // A refused Add sends this one message and no monitor list, as the list has not changed.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].name, "quon://screen-full");
  EXPECT_EQ(emitted[0].payload, "5000");
  EXPECT_EQ(space::lock_space(app)->screen_full_until, before + space::kScreenFullNs);
}

TEST_F(SpaceTest, TheLastSaveOfACascadeIsWritten) {
  link_phone();
  // The new mode is refused and so is the replacement display: the first save holds 1920 x 1080, the second
  // the size the live display kept.
  rig.mode_ok = false;
  rig.create_ok = false;
  // Events name a monitor by its key, not by its display number or its place in the list.
  const uint32_t key = space::lock_space(app)->monitors.live[0].key;
  run(event::SetResolution{1920, 1080, 0, key});
  // Were the two saves written in the wrong order, the file would hold 1920 x 1080, a size no live
  // display has.
  EXPECT_EQ(on_disk().screen[0].width, 1280u);
  EXPECT_EQ(on_disk().screen[0].height, 720u);
  EXPECT_EQ(rig.log.back(), "create Quonix 1 refused");
}

TEST_F(SpaceTest, ALiveDisplayInAnotherModeIsSwitchedBackOnTheMainThreadOnly) {
  link_phone();
  const uint32_t display = space::lock_space(app)->monitors.live[1].display;
  // One scripted answer for the second monitor; later checks of it find the script used up and
  // answer 1.
  rig.ensure[display] = {2};
  rig.ensured.clear();
  {
    // The can-add check of the phone link runs off the main thread: nothing is repaired there.
    auto space = space::lock_space(app);
    // The handler works on a state the caller has already locked, so the test takes the lock
    // itself and gives it back at the end of the scope.
    space::on_monitors_event(app, *space, event::PhoneCap{5}, space::OnThread::Other);
  }
  EXPECT_TRUE(rig.ensured.empty());
  EXPECT_EQ(fake.pending_jobs(), 0u);

  // Every call repairs: the SpaceMode sent first finds the display, the event after it finds it right.
  run(event::Preference{false});
  // Two passes, one for the SpaceMode and one for the Preference, over three monitors each.
  EXPECT_EQ(rig.ensured.size(), 6u);
  // One message, although the display was checked twice: the second pass found it in the right
  // mode.
  EXPECT_EQ(lines(base::logger::Level::Info),
            std::vector<std::string>{"monitor Quonix 2: el servidor X lo tenía en otro modo, vuelve a 1280x720"});
  // The Recheck follows on the main queue; the display is right again then.
  EXPECT_EQ(fake.pending_jobs(), 1u);
  EXPECT_EQ(fake.pump(), 1u);
  EXPECT_EQ(rig.ensured.size(), 12u);  // two more calls (SpaceMode, Recheck), three monitors each
  // The Recheck repaired nothing and so queued no further one; without that the queue would never
  // run empty.
  EXPECT_EQ(fake.pending_jobs(), 0u);
}

TEST_F(SpaceTest, WithoutAFileTheStateHoldsTheDefaults) {
  // The defaults are passed through Monitors as well, so both sides have had the same treatment
  // before they are compared.
  EXPECT_EQ(space::lock_space(app)->monitors.saved, Monitors(SavedSpace::defaults(), false).saved);
  // A missing file is an ordinary first start: nothing is set aside and nobody is warned.
  EXPECT_FALSE(std::filesystem::exists(dir() / "espacio.json.bad"));
  EXPECT_TRUE(lines(base::logger::Level::Warn).empty());
}

TEST_F(SpaceTest, TheStateIsBuiltFromTheFile) {
  std::filesystem::create_directories(dir());
  const SavedMonitor wide{quon_render::monitors::Pair{0.5f, -0.25f}, std::nullopt, 1920, 1080, 7};
  const SavedSpace mine{{wide}, {wide}, true};
  // Written before the first lock_space(), which is when the state reads the file.
  ASSERT_TRUE(quon_render::monitors::write_saved_space(file(), mine));
  EXPECT_EQ(space::lock_space(app)->monitors.saved, mine);
}

TEST_F(SpaceTest, ARefusedFileIsSetAsideBeforeTheFirstSave) {
  std::filesystem::create_directories(dir());
  // The position has one number where a pair is needed, which is enough for the file to be refused
  // as a whole.
  const std::string text = R"({"monitors": [{"width": 800, "height": 600, "pos": [1.5]}]})";
  std::ofstream(file()) << text;
  // The first event builds the state and then saves it. The refused text must have been moved by
  // then, or this save would overwrite it.
  run(event::GuideDone{false});
  std::ifstream bad(dir() / "espacio.json.bad");
  std::stringstream held;
  held << bad.rdbuf();
  EXPECT_EQ(held.str(), text);
  EXPECT_EQ(on_disk(), Monitors(SavedSpace::defaults(), false).saved);
  const auto warns = lines(base::logger::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  // The warning names both paths, so a user can find the file that was set aside.
  EXPECT_NE(warns[0].find(file().string()), std::string::npos) << warns[0];
  EXPECT_NE(warns[0].find((dir() / "espacio.json.bad").string()), std::string::npos) << warns[0];
}

TEST_F(SpaceTest, AFailedSaveIsLoggedAndTheNextOneWrites) {
  // A plain file where the data directory should be.
  std::filesystem::create_directories(fake.data_home());
  // With a plain file in the directory's place, a path below it cannot be created, so the save
  // fails.
  std::ofstream(dir()) << "x";
  link_phone();
  run(event::Add{});
  const auto warns = lines(base::logger::Level::Warn);
  // One warning for the two events: linking the phone saves nothing, and the Add tries once.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("no se pudo guardar espacio.json: ")) << warns[0];
  // Nothing else is lost: the monitor is there and the UI heard of it.
  EXPECT_EQ(space::lock_space(app)->monitors.live.size(), 4u);
  EXPECT_EQ(count("quon://monitors"), 1u);

  std::filesystem::remove(dir());
  // This event writes the whole state, not just its own change, so the monitor whose save failed
  // reaches the disk too.
  run(event::GuideDone{true});
  EXPECT_EQ(on_disk().screen.size(), 4u);
  EXPECT_TRUE(on_disk().guide_done);
  EXPECT_EQ(on_disk(), space::lock_space(app)->monitors.saved);
}

// Three ways a wait can end: bounds that differ from the reference at once, twenty readings
// without a change, and a change on the third reading. The number of sleeps shows which one
// happened, as each reading follows one sleep.
TEST_F(SpaceTest, SettleWaitsForTheBoundsToChange) {
  link_phone();
  const uint32_t display = space::lock_space(app)->monitors.live[0].display;
  const uint32_t key = space::lock_space(app)->monitors.live[0].key;
  // After a mode change through the loop: the bounds before it are the reference, so the first reading (the
  // new size) ends the wait.
  run(event::SetResolution{1920, 1080, 0, key});
  ASSERT_EQ(rig.threads.size(), 1u);
  rig.threads[0]();
  EXPECT_EQ(rig.clock->sleeps().size(), 1u);
  EXPECT_EQ(rig.clock->sleeps()[0], space::kSettleStepNs);
  // The end of the wait is handed to the main queue, not handled in the thread body.
  EXPECT_EQ(fake.pending_jobs(), 1u);
  fake.pump();

  // Without a change: the twentieth equal reading ends it.
  rig.clock->clear_sleeps();
  {
    // The effects work on a locked state. The scope ends before the thread body runs.
    auto space = space::lock_space(app);
    space::OsEffects effects(app, *space, space::machine_of(app));
    // No mode change came before, so the present bounds are the reference and nothing will differ
    // from them.
    effects.settle(display);
  }
  rig.threads.back()();
  EXPECT_EQ(rig.clock->sleeps().size(), 20u);
  EXPECT_EQ(fake.pending_jobs(), 1u);
  fake.pump();

  // Two mode changes in one batch: the bounds seen before the second are the reference.
  rig.clock->clear_sleeps();
  {
    auto space = space::lock_space(app);
    space::OsEffects effects(app, *space, space::machine_of(app));
    ASSERT_TRUE(effects.set_mode(display, {"Quonix 1", 1600, 900, true}));
    // The first call already moved the bounds to 1600 x 900, so those are what the second one
    // finds. Had the older 1920 x 1080 stayed the reference, the first reading would end the wait.
    ASSERT_TRUE(effects.set_mode(display, {"Quonix 1", 1600, 900, true}));
    effects.settle(display);
  }
  rig.clock->on_sleep([&](uint64_t) {
    // The move happens during the third sleep, so the third reading is the first to see y 40.
    if (rig.clock->sleeps().size() == 3) rig.displays.bounds[display].y = 40;
  });
  rig.threads.back()();
  // Takes the hook away before `display`, which it holds by reference, goes out of scope.
  rig.clock->on_sleep({});
  EXPECT_EQ(rig.clock->sleeps().size(), 3u);
  EXPECT_EQ(fake.pending_jobs(), 1u);
  fake.pump();
}

TEST_F(SpaceTest, ArrangeFollowsThePhoneAndLogsTheResult) {
  rig.displays.entries.push_back({1, true});
  rig.displays.bounds[1] = Bounds{0, 0, 1920, 1080};
  rig.displays.main = 1;
  link_phone();                       // displays 5, 6, 7
  // Empty bounds are how a display that has gone away looks to the code, even though its entry is
  // still listed.
  rig.displays.bounds[6] = Bounds{};  // gone
  // The one display named is gone, so there is nothing to arrange and nothing to log.
  run(event::PhoneArrangement{{{6, 0, 0, 1, 1}}});
  EXPECT_TRUE(rig.displays.arranged.empty());
  EXPECT_TRUE(lines(base::logger::Level::Info).empty());

  // A repeated display and an entry for display 0 add nothing that could be placed.
  run(event::PhoneArrangement{{{6, 0, 0, 1, 1}, {6, 0.5f, 0, 1, 1}, {0, 0, 0, 0, 0}}});
  run(event::PhoneArrangement{{{6, 0, 0, 1, 1}, {0, 0, 0, 0, 0}}});
  EXPECT_TRUE(rig.displays.arranged.empty());

  // Display 5 is live and named, so it alone is arranged. Display 7 is live but unnamed and is
  // reported as having no place; display 6 is left out of both lists.
  run(event::PhoneArrangement{{{6, 0, 0, 1, 1}, {5, 0, 0, 1, 1}}});
  ASSERT_EQ(rig.displays.arranged.size(), 1u);
  EXPECT_EQ(rig.displays.arranged[0].ids, std::vector<uint32_t>{5});
  const auto info = lines(base::logger::Level::Info);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].starts_with("orden del teléfono: 1 monitores (sin lugar: [7]) → [(5, ")) << info[0];
  // Sizes are logged with a decimal, as coordinate_text() gives them.
  EXPECT_TRUE(info[0].ends_with(", 1280.0, 720.0)]")) << info[0];
}

TEST(CoordinateText, ShortestWithADecimal) {
  // Whole numbers keep one decimal, so a coordinate always reads as a fraction and never as a bare
  // integer.
  EXPECT_EQ(space::coordinate_text(1920), "1920.0");
  EXPECT_EQ(space::coordinate_text(-960), "-960.0");
  EXPECT_EQ(space::coordinate_text(0.5), "0.5");
  EXPECT_EQ(space::coordinate_text(0), "0.0");
}

TEST_F(SpaceTest, TheReconfigurationWatchIsInstalledOnceAndRefreshesOnly) {
  link_phone();
  space::watch_reconfigure(app);
  // Linking the phone made the first attempt; this second one is turned down and the first handler
  // stays.
  EXPECT_EQ(rig.installs, 2);
  ASSERT_TRUE(rig.reconfigure);
  rig.ensured.clear();
  // The handler just queues a job, and the monitors are checked when the queue is pumped.
  rig.reconfigure();
  EXPECT_EQ(fake.pending_jobs(), 1u);
  fake.pump();
  EXPECT_EQ(rig.ensured.size(), 3u);  // one SpaceMode event over three live monitors
  // A refresh that finds each display in its mode publishes nothing, so it causes no needless UI
  // update.
  EXPECT_TRUE(fake.emitted().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));  // nothing saved
}

TEST_F(SpaceTest, TheWatchReadsTheState) {
  const auto space = space::watch_space(app);
  // Reading through the watch does not build the state; the first begin_switch() does.
  EXPECT_FALSE(space->read().exists);
  space->begin_switch();
  space->begin_switch();
  // Switches are counted, not flagged, so two that overlap need two ends: after one end_switch()
  // the count is still 1.
  EXPECT_EQ(space->read().switches, 2u);
  EXPECT_TRUE(space->read().exists);
  EXPECT_FALSE(space->read().engine);
  space->end_switch();
  EXPECT_EQ(space->read().switches, 1u);
}

TEST(MonitorList, Shapes) {
  // The ratio decides: 1440 x 900 is 1.6 and standard, 2560 x 1080 is about 2.37 and ultrawide,
  // and a height above the width is vertical. Sizes with a zero must get an answer too.
  const struct {
    uint32_t w, h;
    const char* shape;
  } cases[] = {{1440, 900, "standard"}, {2560, 1080, "ultrawide"}, {1080, 1920, "vertical"}, {3840, 1080, "ultrawide"},
               {0, 0, "standard"},      {1280, 0, "ultrawide"},    {0, 720, "vertical"}};
  for (const auto& c : cases) EXPECT_EQ(space::shape(c.w, c.h), c.shape) << c.w << "x" << c.h;
}

TEST(MonitorList, OfferedSizes) {
  const auto list = space::monitor_list(Monitors(SavedSpace::defaults(), true));
  ASSERT_EQ(list.resolutions.size(), 13u);
  const char* shapes[] = {"standard",  "standard",  "standard", "standard", "standard", "standard", "ultrawide",
                          "ultrawide", "ultrawide", "vertical", "vertical", "vertical", "vertical"};
  // The UI gets the sizes grouped by shape, six standard, three ultrawide and four vertical, and
  // the first entry is the one marked sharpest.
  for (size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(list.resolutions[i].shape, shapes[i]) << i;
    EXPECT_EQ(list.resolutions[i].sharpest, i == 0) << i;
  }
  EXPECT_EQ(list.resolutions[2].name, "1080p");
  EXPECT_EQ(list.monitors.size(), 3u);
  EXPECT_TRUE(list.monitors[0].sharpest);
  EXPECT_EQ(list.monitors[2].id, 3u);
  EXPECT_EQ(list.anchor, 1);
  const std::string json = quon_app_lib::payloads::serialize_monitor_list(list);
  // The text is compared, not the values, so renaming or reordering a key breaks the test as it
  // would change what the UI receives.
  EXPECT_TRUE(json.starts_with(R"({"monitors":[{"id":1,"width":1280,"height":720,"shape":"standard","name":"720p",)"
                               R"("sharpest":true,"notShown":false},)"))
      << json;
  EXPECT_NE(json.find(R"(],"room":6,"canAdd":true,"canRemove":true,"anchor":"space","resolutions":[)"),
            std::string::npos)
      << json;
  EXPECT_TRUE(json.ends_with(R"("sharpest":false}],"driver":"ready"})")) << json;

  // A saved monitor the system had no room for is listed, marked.
  Monitors m(SavedSpace::defaults(), true);
  m.update(quon_render::monitors::event::PhoneStarted{0, 6});
  // A Created without a display reports that creating the monitor with key 2 failed. It stays in
  // the list, and its neighbours keep their places.
  m.update(quon_render::monitors::event::Created{2, std::nullopt});
  const auto marked = space::monitor_list(m);
  ASSERT_EQ(marked.monitors.size(), 3u);
  EXPECT_FALSE(marked.monitors[0].not_shown);
  EXPECT_TRUE(marked.monitors[1].not_shown);
  EXPECT_FALSE(marked.monitors[2].not_shown);
}

// Room is what the space or phone leaves: 3840 wide holds 3840 / 1280 = 3 monitors, and a budget
// of 2 beside one own display leaves 1. With three own displays against 2 the result stops at 0
// and does not wrap round, which matters as room is unsigned. The last remaining monitor cannot be
// removed.
TEST(MonitorList, Room) {
  const SavedMonitor one{std::nullopt, std::nullopt, 1920, 1080, 1};
  const struct {
    const char* what;
    std::vector<SavedMonitor> list;
    std::vector<event::SpaceStarted> opened;
    std::optional<event::PhoneStarted> phone;
    uint64_t room;
    bool can_add, can_remove;
  } cases[] = {
      {"no space, six monitors", std::vector<SavedMonitor>(6, one), {}, std::nullopt, 6, false, true},
      {"screen space three wide", {one}, {{false, 3840}}, std::nullopt, 3, true, false},
      {"budget 2 beside one own display", {one}, {}, event::PhoneStarted{1, 2}, 1, false, false},
      {"budget below the own displays", {}, {}, event::PhoneStarted{3, 2}, 0, false, false},
  };
  for (const auto& c : cases) {
    // The list under test goes in as the Screen list, and the false preference makes that the one
    // in force.
    Monitors m(SavedSpace{{}, c.list, false}, false);
    for (const auto& o : c.opened) m.update(o);
    if (c.phone) m.update(*c.phone);
    const auto list = space::monitor_list(m);
    EXPECT_EQ(list.room, c.room) << c.what;
    EXPECT_EQ(list.can_add, c.can_add) << c.what;
    EXPECT_EQ(list.can_remove, c.can_remove) << c.what;
    EXPECT_EQ(list.driver, quon_app_lib::payloads::Driver::Ready) << c.what;
  }
}

}  // namespace

namespace {

TEST_F(SpaceTest, TheMonitorCommandsPostTheirEvents) {
  EXPECT_EQ(space::monitors_command(app).monitors.size(), 3u);  // the state is built on the spot
  // The commands queue their work, so the four calls take effect in this order at the pump below.
  space::add_monitor(app);
  space::set_monitor_resolution(app, 1, 1920, 1080);
  space::remove_monitor(app, 2);
  space::replay_guide(app);
  // The replay flag is set right away, before the queue has run.
  EXPECT_TRUE(space::lock_space(app)->guide_replay);
  EXPECT_EQ(fake.pump(), 4u);
  const auto list = space::monitors_command(app);
  ASSERT_EQ(list.monitors.size(), 3u);
  EXPECT_EQ(list.monitors[0].width, 1920u);
  // Numbers are not reused or closed up: 2 was removed and the added monitor took 4 before that,
  // leaving 1, 3 and 4.
  EXPECT_EQ(list.monitors[1].id, 3u);
  EXPECT_EQ(list.monitors[2].id, 4u);
  EXPECT_FALSE(on_disk().guide_done);
  EXPECT_EQ(on_disk(), space::lock_space(app)->monitors.saved);
}

}  // namespace
