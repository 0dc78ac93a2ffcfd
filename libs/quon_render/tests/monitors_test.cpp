// The monitor manager as tables of (state, event) -> actions, and scripts replayed through the driver.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "quon_render/monitors.hpp"
#include "quon_render/testing/monitors_driver.hpp"

namespace {

using namespace quon_render::monitors;
using quon_render::testing::MonitorsDriver;

// Builds a monitor with no saved position or size; a key of 0 means it has not been numbered yet.
SavedMonitor mon(std::uint32_t key, std::uint32_t w = 1280, std::uint32_t h = 720) {
  return SavedMonitor{{}, {}, w, h, key};
}

// Returns the keys in list order, so comparing the result checks the order of the monitors as well
// as their numbers.
std::vector<std::uint32_t> monitor_keys(const std::vector<SavedMonitor>& l) {
  std::vector<std::uint32_t> out;
  for (const auto& m : l) out.push_back(m.key);
  return out;
}

TEST(Monitors, NewRepairsTheKeysOfEachList) {
  // The first holder of a key keeps it; zeros and repeats get the lowest key used nowhere in the
  // list, later entries included. In {5, 0, 5, 1} the 0 becomes 2, as 1 is taken further on, and
  // the second 5 becomes 3.
  struct Case {
    std::vector<std::uint32_t> in, out;
  } cases[] = {{{0, 0, 0}, {1, 2, 3}}, {{2, 2, 0}, {2, 1, 3}}, {{5, 0, 5, 1}, {5, 2, 3, 1}}, {{}, {}}};
  for (const Case& c : cases) {
    SavedSpace s;
    for (auto k : c.in) s.monitors.push_back(mon(k));
    // The same keys go into both lists and both come out alike: a key is unique within its list,
    // not across the two.
    s.screen = s.monitors;
    const Monitors m(s, true);
    EXPECT_EQ(monitor_keys(m.saved.monitors), c.out);
    EXPECT_EQ(monitor_keys(m.saved.screen), c.out);
  }
  const Monitors m(SavedSpace::defaults(), false);
  EXPECT_EQ(monitor_keys(m.saved.screen), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(Monitors, SpaceStartedSetsTheLimitOfItsKind) {
  // With space true the limit is 6 at both widths. Otherwise it grows with the width, 3840 giving
  // 3 and 12800 giving 10, and never drops below 1 here: 1919, zero, negative and NaN widths all
  // give 1.
  struct Case {
    bool space;
    float width;
    std::uint64_t limit;
  } cases[] = {{false, 1919, 1}, {false, 3840, 3}, {false, 0, 1},    {false, -4000, 1},
               {false, NAN, 1},  {true, 1919, 6},  {true, 12800, 6}, {false, 12800, 10}};
  for (const Case& c : cases) {
    Monitors m(SavedSpace::defaults(), c.space);
    m.update(event::SpaceStarted{c.space, c.width});
    ASSERT_TRUE(m.running.has_value());
    EXPECT_EQ(m.running->limit, c.limit) << c.width;
    // The room is capped at 6 whatever the limit.
    EXPECT_EQ(m.room(), std::min<std::uint64_t>(c.limit, 6)) << c.width;
  }
}

TEST(Monitors, RoomHonoursThePhoneBudget) {
  // The room is what the cap leaves after the displays already present: 4 - 2 = 2. With 5 present
  // under a cap of 4 it is 0, as the unsigned subtraction must not wrap, and 10 - 0 is still held
  // to 6.
  struct Case {
    std::uint64_t present, cap, room;
  } cases[] = {{2, 4, 2}, {5, 4, 0}, {0, 10, 6}, {4, 4, 0}};
  for (const Case& c : cases) {
    Monitors m(SavedSpace::defaults(), true);
    // This kind of space has a limit of 6, so any smaller room below comes from the phone's
    // numbers.
    m.update(event::SpaceStarted{true, 1920});
    m.update(event::PhoneStarted{c.present, c.cap});
    EXPECT_EQ(m.room(), c.room) << c.present << " " << c.cap;
  }
}

// A manager with a running space of the given kind, its monitors live as displays 100, 101, ...
MonitorsDriver running(bool space, std::vector<SavedMonitor> list, float width = 3840) {
  SavedSpace s = SavedSpace::defaults();
  (space ? s.monitors : s.screen) = std::move(list);
  MonitorsDriver d(Monitors(s, space), true);
  // Posting goes through the driver, which carries out the actions and feeds the created displays
  // back, so the monitors are live on return. The log is then cleared and a test sees only its own
  // steps.
  d.post(event::SpaceStarted{space, width});
  d.log.clear();
  return d;
}

TEST(Monitors, AddAtRoomChangesNothingOrReportsTheScreenFull) {
  {
    // Six monitors fill the room of this kind, and the refusal is silent: no action and no change
    // to the saved lists.
    auto d = running(true, {mon(1), mon(2), mon(3), mon(4), mon(5), mon(6)});
    const auto before = d.manager.saved;
    // Calling update on the manager only returns the actions; unlike post, it has no display made
    // and no answer fed back.
    EXPECT_EQ(d.manager.update(event::Add{}), std::vector<Action>{});
    EXPECT_EQ(d.manager.saved, before);
  }
  {
    // A width of 1280 gives a limit of 1, already used by the one monitor. Here, unlike above, the
    // refusal is reported with Full.
    auto d = running(false, {mon(1)}, 1280);
    EXPECT_EQ(d.manager.update(event::Add{}), std::vector<Action>{action::Full{}});
    EXPECT_EQ(d.manager.saved.screen.size(), 1u);
  }
  {
    // Below the room: the lowest free key, created at once.
    auto d = running(true, {mon(1), mon(3)});
    // Keys 1 and 3 leave 2 free. The new monitor is appended and not sorted in, hence 1, 3, 2, and
    // the Save already contains it.
    const auto acts = d.manager.update(event::Add{});
    ASSERT_EQ(acts.size(), 3u);
    EXPECT_EQ(acts[0], Action(action::CreateDisplay{{"Quonix 2", 1280, 720, true}, 2}));
    EXPECT_EQ(acts[1], Action(action::Save{d.manager.saved}));
    EXPECT_EQ(acts[2], Action(action::Publish{}));
    EXPECT_EQ(monitor_keys(d.manager.saved.monitors), (std::vector<std::uint32_t>{1, 3, 2}));
  }
}

TEST(Monitors, RemoveKeepsTheLastMonitorExceptForThePhoneWithoutASpace) {
  {
    auto d = running(true, {mon(1)});
    // The second field says how the last one is read: 0 for a key, as here, 1 for a display id, as
    // in the next event.
    EXPECT_EQ(d.manager.update(event::Remove{0, 0, 1}), std::vector<Action>{});
    EXPECT_EQ(d.manager.update(event::Remove{2, 1, 100}), std::vector<Action>{});  // the space runs
  }
  {
    SavedSpace s = SavedSpace::defaults();
    s.screen = {mon(1)};
    Monitors m(s, false);
    // With the phone alone there is no running space, which is what lets the same Remove{2, 1,
    // 100} refused above take the last monitor.
    m.update(event::PhoneStarted{0, 4});
    // No driver runs here, so the test itself reports the display as made; without this, display
    // 100 would be unknown to the manager.
    m.update(event::Created{1, 100});
    const auto acts = m.update(event::Remove{2, 1, 100});
    EXPECT_EQ(acts, (std::vector<Action>{action::DestroyDisplay{100}, action::Save{m.saved}, action::Publish{}}));
    EXPECT_TRUE(m.saved.screen.empty());
    EXPECT_TRUE(m.live.empty());
  }
  {
    // In a running space: out of the space, destroyed, its arrangement entry dropped.
    auto d = running(true, {mon(1), mon(2)});
    d.manager.update(event::PhoneArrangement{{{100, 0, 0, 1, 1}, {101, 1, 0, 1, 1}}});
    const auto acts = d.manager.update(event::Remove{1, 1, 101});
    // The order matters: the display leaves the space before it is destroyed, and the save follows
    // with the monitor already out of the list.
    EXPECT_EQ(acts, (std::vector<Action>{action::RemoveFromSpace{101}, action::DestroyDisplay{101},
                                         action::Save{d.manager.saved}, action::Publish{}}));
    ASSERT_TRUE(d.manager.arrangement.has_value());
    ASSERT_EQ(d.manager.arrangement->size(), 1u);
    EXPECT_EQ(d.manager.arrangement->front().id, 100u);
    // Unknown display and key: nothing.
    EXPECT_EQ(d.manager.update(event::Remove{0, 1, 555}), std::vector<Action>{});
    EXPECT_EQ(d.manager.update(event::Remove{0, 0, 9}), std::vector<Action>{});
  }
}

TEST(Monitors, SetResolutionKeepsTheSizeOnlyForTheSameAspect) {
  // The monitor starts at 1920x1080, which is 16:9. 1280x720 and 3840x2160 have that shape and
  // keep the size; 1080x1920 is turned and 1280x1024 is 5:4, so the saved 800x450 would no longer
  // fit and is dropped.
  struct Case {
    std::uint32_t w, h;
    bool size_kept;
  } cases[] = {{1280, 720, true}, {1080, 1920, false}, {3840, 2160, true}, {1280, 1024, false}};
  for (const Case& c : cases) {
    SavedMonitor m0 = mon(1, 1920, 1080);
    m0.pos = Pair{0.1f, 0.2f};
    m0.size = Pair{800, 450};
    SavedSpace s = SavedSpace::defaults();
    s.monitors = {m0, mon(2)};
    Monitors m(s, true);
    const auto acts = m.update(event::SetResolution{c.w, c.h, 0, 1});
    const SavedMonitor& got = m.saved.monitors[0];
    EXPECT_EQ(got.width, c.w);
    EXPECT_EQ(got.height, c.h);
    EXPECT_EQ(got.size.has_value(), c.size_kept) << c.w << "x" << c.h;
    // The position does not depend on the shape, so it stays in all four cases.
    EXPECT_EQ(got.pos, m0.pos);
    EXPECT_EQ(acts, (std::vector<Action>{action::Save{m.saved}, action::Publish{}}));  // not live: no SetMode
    // Asking for the resolution it already has gives no actions, so the file is not written again
    // for nothing.
    EXPECT_EQ(m.update(event::SetResolution{c.w, c.h, 0, 1}), std::vector<Action>{});  // the same size
  }
}

TEST(Monitors, ASavedMonitorWithoutADisplayStaysSavedAndIsNotShown) {
  SavedSpace s = SavedSpace::defaults();
  Monitors m(s, true);
  // Starting the phone puts the list in use, so that the Created answers below are taken in. After
  // PhoneStopped a late display is no longer wanted and must be destroyed.
  m.update(event::PhoneStarted{0, 6});
  // Taken from the manager and not from s, because construction has already replaced the default
  // zero keys with 1, 2 and 3.
  const SavedSpace before = m.saved;
  // Created with no display id reports that the display could not be made.
  EXPECT_EQ(m.update(event::Created{2, std::nullopt}), (std::vector<Action>{action::Publish{}}));
  EXPECT_EQ(m.saved, before);  // nothing to save: the file keeps it as it was
  EXPECT_EQ(m.not_shown, (std::set<std::uint32_t>{2}));
  // A key the list does not hold: nothing.
  EXPECT_EQ(m.update(event::Created{9, std::nullopt}), std::vector<Action>{});
  // Made at a later try: shown again.
  m.update(event::Created{2, 20});
  EXPECT_TRUE(m.not_shown.empty());
  m.update(event::Created{3, std::nullopt});
  // Only the user's own removal takes it out of the list.
  const auto acts = m.update(event::Remove{0, 0, 3});
  // No DestroyDisplay among the actions, since monitor 3 never got a display. It can still be
  // removed by its key.
  EXPECT_EQ(acts, (std::vector<Action>{action::Save{m.saved}, action::Publish{}}));
  EXPECT_EQ(monitor_keys(m.saved.monitors), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(m.not_shown.empty());
  // Giving the displays up forgets what was not shown; a display made after that is destroyed at once.
  m.update(event::Created{1, std::nullopt});
  m.update(event::PhoneStopped{});
  EXPECT_TRUE(m.not_shown.empty());
  EXPECT_EQ(m.update(event::Created{1, 77}), (std::vector<Action>{action::DestroyDisplay{77}}));
}

TEST(MonitorsDriver, AnAddWhoseDisplayCannotBeMadeIsNotKept) {
  auto d = running(true, {mon(1), mon(2)});
  d.log.clear();
  // The host takes its answers from this list in order, one for each creation; once they are used
  // up, creations succeed.
  d.host.create_ok = {false};
  d.post(event::Add{});
  // The only save comes after the failed creation, so the file never holds key 3. A monitor just
  // added is taken back, whereas one already saved stays in the list and is only marked as not
  // shown.
  EXPECT_EQ(d.log, (std::vector<std::string>{"create Quonix 3 1280x720 -> none", "save", "publish"}));
  EXPECT_EQ(monitor_keys(d.manager.saved.monitors), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(monitor_keys(d.saved.back().monitors), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(d.manager.not_shown.empty());
  EXPECT_FALSE(d.added);
}

TEST(MonitorsDriver, OpeningWithoutRoomSavesNothingAndShowsWhatFits) {
  SavedSpace s = SavedSpace::defaults();
  s.monitors = {mon(1, 1920, 1080), mon(2, 1920, 1080), mon(3, 1920, 1080)};
  MonitorsDriver d(Monitors(s, true), true);
  d.host.create_ok = {true, false, false};
  d.post(event::SpaceStarted{true, 1920});
  // All creations are tried before the first engine add, and one failure does not stop the rest.
  // Only monitor 1 got a display, so only display 100 is handed to the engine.
  EXPECT_EQ(d.log, (std::vector<std::string>{"create Quonix 1 1920x1080 -> 100", "create Quonix 2 1920x1080 -> none",
                                             "create Quonix 3 1920x1080 -> none", "engine add 100 1920x1080 key 1",
                                             "publish"}));
  // A failed opening must not write the file, or monitors 2 and 3 would be lost for good.
  EXPECT_TRUE(d.saved.empty());
  EXPECT_EQ(d.manager.saved, Monitors(s, true).saved);
  EXPECT_EQ(d.manager.not_shown, (std::set<std::uint32_t>{2, 3}));
  // The next opening tries them again.
  d.log.clear();
  d.post(event::SpaceStopped{});
  // The scripted failures are used up, so this time all three displays are made.
  d.post(event::SpaceStarted{true, 1920});
  EXPECT_TRUE(d.manager.not_shown.empty());
  EXPECT_EQ(d.manager.live.size(), 3u);
}

TEST(Monitors, SpaceStoppedWithoutPhoneGivesEveryDisplayUp) {
  auto d = running(true, {mon(1), mon(2)});
  ASSERT_EQ(d.manager.live.size(), 2u);
  const auto acts =
      d.manager.update(event::SpaceStopped{{quon_render::Placement{101, Pair{0.5f, -0.25f}, std::nullopt}}});
  // The placement names display 101, which belongs to the second monitor, key 2, so the position
  // lands at index 1.
  EXPECT_EQ(d.manager.saved.monitors[1].pos, (Pair{0.5f, -0.25f}));
  // Saving comes first and already holds the new position; after that each display is given up in
  // list order.
  EXPECT_EQ(acts, (std::vector<Action>{action::Save{d.manager.saved}, action::DestroyDisplay{100},
                                       action::DestroyDisplay{101}, action::Publish{}}));
  EXPECT_FALSE(d.manager.active.has_value());
  EXPECT_FALSE(d.manager.running.has_value());
  EXPECT_TRUE(d.manager.live.empty());
}

TEST(Monitors, SpaceStoppedWithThePhoneKeepsTheDisplaysAndArranges) {
  auto d = running(true, {mon(1), mon(2)});
  d.manager.update(event::PhoneStarted{1, 4});
  d.manager.update(event::PhoneArrangement{{{100, 0, 0, 1, 1}}});
  const auto acts = d.manager.update(event::SpaceStopped{});
  // The phone still uses the displays, so none is destroyed. The arrangement it sent earlier is
  // applied again now that the space has let go of them.
  EXPECT_EQ(acts, (std::vector<Action>{action::Save{d.manager.saved}, action::Arrange{{{100, 0, 0, 1, 1}}},
                                       action::Publish{}}));
  EXPECT_EQ(d.manager.live.size(), 2u);
  EXPECT_EQ(d.manager.active, true);
}

TEST(MonitorsDriver, OpeningTheSpaceCreatesAndShowsEveryMonitor) {
  MonitorsDriver d(Monitors(SavedSpace::defaults(), false), true);
  d.post(event::SpaceStarted{false, 3840});
  EXPECT_EQ(d.log,
            (std::vector<std::string>{"create Quonix 1 1280x720 -> 100", "create Quonix 2 1280x720 -> 101",
                                      "create Quonix 3 1280x720 -> 102", "engine add 100 1280x720 key 1",
                                      "engine add 101 1280x720 key 2", "engine add 102 1280x720 key 3", "publish"}));
  EXPECT_EQ(d.manager.live.size(), 3u);
  // The second kind: every display of the first is given up, the other list's made.
  d.log.clear();
  // Changes the list directly and then starts the other kind without a SpaceStopped between, so
  // the switch itself has to clean up.
  d.manager.saved.monitors = {mon(1)};
  d.post(event::SpaceStarted{true, 3840});
  // The old displays go before the new one is made. Both lists use key 1, yet the new display gets
  // id 103: the key names the monitor, the id one particular display.
  EXPECT_EQ(d.log,
            (std::vector<std::string>{"destroy 100", "destroy 101", "destroy 102", "create Quonix 1 1280x720 -> 103",
                                      "engine add 103 1280x720 key 1", "publish"}));
}

TEST(MonitorsDriver, LiveStaysInListOrderWhenCreationsComeBackOutOfOrder) {
  SavedSpace s = SavedSpace::defaults();
  s.monitors = {mon(1), mon(2), mon(3)};
  Monitors m(s, true);
  m.update(event::PhoneStarted{0, 6});
  // The answers arrive as 3, 1, 2, but live must follow the saved list, so the displays read 10,
  // 20, 30 and not 30, 10, 20.
  m.update(event::Created{3, 30});
  m.update(event::Created{1, 10});
  m.update(event::Created{2, 20});
  std::vector<std::uint32_t> shown;
  for (const auto& l : m.live) shown.push_back(l.display);
  EXPECT_EQ(shown, (std::vector<std::uint32_t>{10, 20, 30}));
}

TEST(MonitorsDriver, ResolutionChangeFallsBackToANewDisplaySwappedIn) {
  auto d = running(true, {mon(1), mon(2)});
  d.manager.update(event::PhoneStarted{0, 6});
  // Only display 101 is in the arrangement, so the check below can tell that its entry moves to
  // the replacement, 102.
  d.manager.update(event::PhoneArrangement{{{101, 0, 0, 1, 1}}});
  d.host.mode_ok = {false};
  d.post(event::SetResolution{1920, 1080, 1, 101});
  // The old display is destroyed only after the engine has switched to the new one, so the monitor
  // is never without a display. The save waits until the outcome is known.
  EXPECT_EQ(d.log, (std::vector<std::string>{"set_mode 101 1920x1080 -> false", "create Quonix 2 1920x1080 -> 102",
                                             "engine replace 101 -> 102 1920x1080", "destroy 101", "settle 102", "save",
                                             "publish"}));
  // Same index and key as before; only the display id and the resolution have changed.
  EXPECT_EQ(d.manager.live[1], (Live{1920, 1080, 2, 102}));
  EXPECT_EQ(d.manager.arrangement->front().id, 102u);
  EXPECT_EQ(d.saved.back().monitors[1].width, 1920u);
  d.log.clear();
  d.post(event::Settled{});
  EXPECT_EQ(d.log, (std::vector<std::string>{"engine follow"}));

  // The mode taken at once: re-laid out in place.
  d.log.clear();
  d.post(event::SetResolution{1280, 720, 0, 2});
  // No new display is needed, so the engine is told to replace 102 by itself, which makes it take
  // up the new size.
  EXPECT_EQ(d.log, (std::vector<std::string>{"set_mode 102 1280x720 -> true", "engine replace 102 -> 102 1280x720",
                                             "settle 102", "save", "publish"}));

  // Neither the mode nor a new display: the live resolution is saved back.
  d.log.clear();
  d.host.mode_ok = {false};
  d.host.create_ok = {false};
  d.post(event::SetResolution{800, 600, 0, 2});
  EXPECT_EQ(d.log, (std::vector<std::string>{"set_mode 102 800x600 -> false", "create Quonix 2 800x600 -> none", "save",
                                             "publish"}));
  // The request for 800x600 is undone in the saved list, which returns to the live 1280x720, so
  // the file and the display agree.
  EXPECT_EQ(d.manager.saved.monitors[1].width, 1280u);
  EXPECT_EQ(d.saved.back().monitors[1].height, 720u);
  EXPECT_EQ(d.manager.live[1], (Live{1280, 720, 2, 102}));
}

TEST(MonitorsDriver, ThePhoneAddAnswersTheNewLiveDisplay) {
  SavedSpace s = SavedSpace::defaults();
  s.screen = {mon(1)};
  MonitorsDriver d(Monitors(s, false), false);
  // One display present under a cap of 3 leaves room for two: the saved monitor takes 100, the
  // first Add takes 101, and the next Add finds no room.
  d.post(event::PhoneStarted{1, 3});
  EXPECT_EQ(d.added, 100u);
  d.post(event::Add{});
  EXPECT_EQ(d.added, 101u);
  EXPECT_EQ(d.log.back(), "publish");
  d.post(event::Add{});  // the budget is spent
  // The answer is cleared for each request, so a refused Add does not repeat the earlier 101.
  EXPECT_EQ(d.added, std::nullopt);
  d.host.create_ok = {false};
  // Raising the cap to 4 makes room for one more, so the next Add fails because of the host and
  // not the budget.
  d.post(event::PhoneCap{4});
  d.post(event::Add{});
  EXPECT_EQ(d.added, std::nullopt);
  EXPECT_EQ(d.manager.saved.screen.size(), 2u);  // the monitor that could not be made is gone
  // Stopping the phone with no space running gives the displays up.
  d.log.clear();
  d.post(event::PhoneStopped{});
  EXPECT_EQ(d.log, (std::vector<std::string>{"destroy 100", "destroy 101", "publish"}));
  EXPECT_FALSE(d.manager.active.has_value());
}

TEST(Monitors, RestoreAnswersTheSavedPlaceOfEachLiveMonitor) {
  SavedMonitor placed = mon(2);
  placed.size = Pair{400, 225};
  auto d = running(true, {mon(1), placed});
  const auto r = d.manager.restore();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (Restored{1, std::nullopt}));
  // A size without a position still gives a pair, with its first half empty; the outer nullopt of
  // monitor 1 means that neither was saved.
  EXPECT_EQ(r[1], (Restored{2, std::pair{std::optional<Pair>{}, std::optional<Pair>{Pair{400, 225}}}}));
}

}  // namespace
