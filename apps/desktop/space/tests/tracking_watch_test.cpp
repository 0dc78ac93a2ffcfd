// The tracking watch over FakeApp's windows, a head tracker the test feeds and a fake clock: one tick at a time on
// the test thread, each a 33 ms pause of the clock.
#include "space/tracking_watch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "base/testing/fake_clock.hpp"
#include "glasses/link.hpp"
#include "process/run.hpp"
#include "quon_io/head.hpp"
#include "space/space.hpp"
#include "testing/fake_app.hpp"

namespace quon_app_lib {
namespace {

using quon_app_lib::testing::Emitted;
using quon_app_lib::testing::FakeApp;
using quon_app_lib::testing::FakeWindow;

class TrackingWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manage_states(app);
    fake.add_window("main", FakeWindow{.visible = true});
    fake.add_window("popover", FakeWindow{.visible = true});
  }

  // Glasses plugged in: a head tracker on the same clock, no sample yet.
  void plug() {
    head = std::make_shared<quon_io::head::Head>(std::nullopt, quon_io::head::Io{clock, nullptr});
    app.state<link::GlassesLink>().head_slot.set(quon_io::head::HeadOwner(head));
  }
  void sample(float yaw = 10, float pitch = -5, float roll = 0.5f) {
    head->last_sample_ns = std::max<uint64_t>(head->elapsed_ns(), 1);
    head->tracker.with([&](vorta::head_tracker::HeadTracker& t) {
      vorta::fusion::Pose p;
      p.yaw = yaw;
      p.pitch = pitch;
      p.roll = roll;
      t.last_pose = p;
    });
  }
  // Runs `n` ticks, keeping the samples coming when `feeding`; answers what was emitted meanwhile.
  std::vector<Emitted> ticks(int n, bool feeding = false) {
    for (int i = 0; i < n; ++i) {
      if (feeding) sample();
      watch.tick();
    }
    return fake.take_emitted();
  }
  static size_t count(const std::vector<Emitted>& e, std::string_view name) {
    return std::count_if(e.begin(), e.end(), [&](const Emitted& x) { return x.name == name; });
  }
  void set_window(bool visible, bool minimised) {
    // FakeApp changes windows only through requests: show/hide, and minimising by re-adding.
    fake.add_window("main", FakeWindow{.visible = visible, .minimised = minimised});
  }

  FakeApp fake;
  AppHandle app = fake.handle();
  std::shared_ptr<base::testing::FakeClock> clock = std::make_shared<base::testing::FakeClock>();
  TrackingWatch watch{app, *clock};
  std::shared_ptr<quon_io::head::Head> head;
};

const Emitted kAlive{std::nullopt, "quon://tracking", "true"};
const Emitted kDead{std::nullopt, "quon://tracking", "false"};

TEST_F(TrackingWatchTest, LivenessIsSentOnChangesOnly) {
  EXPECT_TRUE(ticks(40).empty());  // no glasses: nothing at all
  plug();
  EXPECT_TRUE(ticks(40).empty());  // glasses without samples: still nothing
  EXPECT_EQ(clock->sleeps(), std::vector<uint64_t>(80, kTrackingTickNs));

  sample();
  auto e = ticks(1);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], kAlive);
  EXPECT_EQ(e[1], (Emitted{"main", "quon://pose", "[10,-5,0.5]"}));
  e = ticks(60, true);
  EXPECT_EQ(count(e, "quon://tracking"), 0u);  // unchanged: no repeat
  EXPECT_EQ(count(e, "quon://pose"), 60u);

  // Samples stop: one false within 533 ms of the last sample, and the poses stop with it.
  const uint64_t last = clock->now_ns();
  sample();
  bool dead = false;
  while (!dead) {
    e = ticks(1);
    dead = count(e, "quon://tracking") == 1;
    ASSERT_LE(clock->now_ns() - last, 533'000'000u);
  }
  EXPECT_EQ(e.back(), kDead);
  EXPECT_TRUE(ticks(30).empty());
}

TEST_F(TrackingWatchTest, PosesFollowTheMainWindowAndNeverReachThePopover) {
  plug();
  sample();
  ticks(1);
  struct Case {
    bool visible;
    bool minimised;
  } hidden[] = {{false, false}, {true, true}};
  for (const Case& c : hidden) {
    set_window(c.visible, c.minimised);
    // Within 533 ms the poses stop; liveness is not affected.
    int ticks_until_stop = 0;
    while (count(ticks(1, true), "quon://pose") == 1) ASSERT_LE(++ticks_until_stop * 33, 533);
    auto e = ticks(30, true);
    EXPECT_TRUE(e.empty());
    set_window(true, false);
    int ticks_until_back = 0;
    while (count(ticks(1, true), "quon://pose") == 0) ASSERT_LE(++ticks_until_back * 33, 533);
  }
  (void)app.window_hide("main");
  ticks(16, true);  // the next window check comes within 500 ms
  for (const Emitted& x : ticks(40, true)) EXPECT_NE(x.name, "quon://pose");
  (void)app.window_show("main");
  for (const Emitted& x : ticks(40, true)) {
    if (x.name == "quon://pose") {
      EXPECT_EQ(x.label, "main");
    }
  }
}

TEST_F(TrackingWatchTest, ScreenAnchoredSpaceStopsPosesButNotLiveness) {
  plug();
  sample();
  ticks(1);
  space::Space& space = space::space_of(app);
  auto set_open_mode = [&](std::optional<bool> mode) {
    std::lock_guard lock(space.mu);
    space.state->open_mode = mode;
  };
  {
    std::lock_guard lock(space.mu);
    space.state.emplace(quon_render::monitors::Monitors({}, true), quon_render::os::VirtualDisplayPrimitives{});
  }
  set_open_mode(false);  // open, screen-anchored
  EXPECT_EQ(count(ticks(20, true), "quon://pose"), 0u);
  auto e = ticks(20);  // samples stop: liveness still goes out
  EXPECT_EQ(e, std::vector<Emitted>{kDead});
  EXPECT_EQ(ticks(1, true), std::vector<Emitted>{kAlive});
  set_open_mode(true);  // the free Space arrangement
  EXPECT_EQ(count(ticks(5, true), "quon://pose"), 5u);
  set_open_mode(std::nullopt);  // closed
  EXPECT_EQ(count(ticks(5, true), "quon://pose"), 5u);
}

TEST_F(TrackingWatchTest, ANonFiniteAngleGoesAsNull) {
  plug();
  sample(std::numeric_limits<float>::quiet_NaN(), 1.25f, std::numeric_limits<float>::infinity());
  const auto e = ticks(1);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1], (Emitted{"main", "quon://pose", "[null,1.25,null]"}));
}

}  // namespace
}  // namespace quon_app_lib
