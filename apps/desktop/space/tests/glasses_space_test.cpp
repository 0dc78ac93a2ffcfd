// Opening, drawing, switching and closing the glasses space over fake ports: the machine's displays and
// virtual displays, a fake window, an offscreen GPU context on llvmpipe, a fake capture registry and the fake
// clock; the glasses' control service is a loopback service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/fake_clock.hpp"
#include "glasses/link.hpp"
#include "quon_io/testing/fake_net_glasses.hpp"
#include "quon_render/testing/fake_ports.hpp"
#include "quon_render/testing/llvmpipe.hpp"
#include "quon_render/tests/space_fixture.hpp"
#include "space/frame_loop.hpp"
#include "space/glasses_ports.hpp"
#include "space/imp.hpp"
#include "space/refresh.hpp"
#include "space/space.hpp"
#include "store/settings.hpp"
#include "testing/fake_app.hpp"
#include "vorta/glasses.hpp"

namespace {

namespace space = quon_app_lib::space;
namespace link = quon_app_lib::link;
namespace settings = quon_app_lib::settings;
namespace profiles = vorta::profiles;
namespace fx = quon_render::space::fixture;
namespace sp = quon_render::space;
namespace wc = vorta::widgets::window_chrome;
using quon_app_lib::AppHandle;
using quon_app_lib::testing::FakeApp;
using quon_io::testing::Bytes;
using quon_render::port::Bounds;
using vorta::display_controls::ControlId;
using vorta::display_controls::ControlState;

// Matches a whole entry, not a part of it, so a caller has to spell the text exactly as the fake
// port notes it. Tests that care about a prefix use rfind(..., 0) on the log instead.
bool contains(const std::vector<std::string>& log, const std::string& entry) {
  return std::find(log.begin(), log.end(), entry) != log.end();
}

// The machine as these tests play it. Glasses display 7 (when `glasses`), virtual displays from 20 on; every
// call to a port is logged; detached threads are kept for the test to run.
struct GlassesSpaceRig {
  quon_render::testing::FakeDisplays displays;
  quon_render::testing::FakeCapture capture;
  // Built from capture's port, so capture has to stay declared above it; the reverse order would
  // hand the registry a port of an object that is not constructed yet.
  quon_render::os::Registry registry{capture.port()};
  std::shared_ptr<base::testing::FakeClock> clock = std::make_shared<base::testing::FakeClock>();
  // Guards log, threads and hz, which the port lambdas may touch from other threads. It is not
  // recursive: a lambda that also calls note() must do so before it takes the lock itself.
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<std::function<void()>> threads;
  // Starts well above 7, so a virtual display cannot get the id the tests give to the glasses.
  uint32_t next = 20;

  bool allowed = true;
  // Display id and name; empty plays a machine without glasses. The preview test shows that an id
  // of 0 also counts as no glasses.
  std::optional<std::pair<uint32_t, std::string>> glasses;
  uint32_t glasses_width = 1920;  // pixels
  // Refresh rates by display. A display without an entry reads as 0.0, the unknown rate, and
  // use_native does not add one.
  std::map<uint32_t, double> hz;
  bool native_ok = true;
  bool low = false;
  bool trusted = true;
  bool window = false;
  // The window's size in pixels when the shell can tell it. Empty makes the attach fall back on
  // the size that the launch passed along.
  std::optional<std::pair<uint32_t, uint32_t>> inner;
  std::atomic<uint32_t> window_scale{1};
  std::optional<std::string> gpu_error;
  // Counts attempts to make a GPU context, failed ones included, so 0 proves that an opening ended
  // before it got that far.
  int gpus = 0;
  bool run_render = false;  // else the compositor thread ends at once

  void note(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu);
    return log;
  }
  // Runs the kept threads (and those they start) on the calling thread.
  void run_threads() {
    // Takes one body from the front under the lock and runs it after the lock is released. A body
    // may spawn another one, and the spawn port locks mu too, so running it inside the block would
    // deadlock. Going round until the list is empty is what picks up threads started by threads.
    for (;;) {
      std::function<void()> t;
      {
        std::lock_guard lock(mu);
        if (threads.empty()) return;
        t = std::move(threads.front());
        threads.erase(threads.begin());
      }
      t();
    }
  }
  size_t kept() {
    std::lock_guard lock(mu);
    return threads.size();
  }

  // The lambdas hold a pointer to this rig and read its fields when they are called. A test can
  // therefore change a field after set-up and the next port call sees it, but the rig has to
  // outlive whoever holds the ports.
  space::Machine machine() {
    space::Machine m;
    m.primitives.create = [this](uint32_t w, uint32_t h, bool, uint32_t, std::string_view) {
      const uint32_t id = next++;
      displays.entries.push_back({id, false});
      // Spreads the displays along x so that their rectangles do not overlap: display 20 starts at
      // 200000, display 21 at 210000, far from the glasses at 1920.
      displays.bounds[id] = Bounds{10000.0 * id, 0, double(w), double(h)};
      displays.pixels[id] = {w, h};
      return std::optional<uint32_t>(id);
    };
    m.primitives.enable = [](uint32_t, bool) { return true; };
    m.primitives.set_mode = [](uint32_t, uint32_t, uint32_t, bool, uint32_t) { return true; };
    // The destroy is logged and nothing more: the display stays in the fake list, so tests judge a
    // removal by the monitor manager's own state.
    m.primitives.destroy = [this](uint32_t id) { note("destroy " + std::to_string(id)); };
    m.displays = displays.port();
    m.ensure_mode = [](uint32_t, uint32_t, uint32_t, bool) { return 1; };
    m.install_reconfigure = [](std::function<void()>) { return true; };
    m.spawn = [this](std::function<void()> body) {
      std::lock_guard lock(mu);
      threads.push_back(std::move(body));
    };
    m.clock = clock;
    return m;
  }

  space::GlassesPorts ports() {
    space::GlassesPorts p;
    p.clock = clock;
    p.spawn = [this](std::function<void()> body) {
      std::lock_guard lock(mu);
      threads.push_back(std::move(body));
    };
    p.spawn_render = [this](std::function<void()> body) -> std::optional<std::thread> {
      note("render thread");
      if (run_render) return std::thread(std::move(body));
      // Even without a render loop this returns a real, joinable thread, so the code that keeps
      // and later joins the compositor thread runs as usual.
      return std::thread([] {});
    };
    p.screen_capture_allowed = [this](bool ask) {
      note(ask ? "permission ask" : "permission");
      return allowed;
    };
    p.accessibility_trusted = [this] { return trusted; };
    p.glasses_display = [this] { return glasses; };
    p.pixels = [this](uint32_t d) -> std::optional<quon_render::port::Pixels> {
      // Answers for the glasses display alone. Other ids, the virtual displays among them, give no
      // size here; their sizes come from the machine's displays port.
      if (glasses && d == glasses->first) return quon_render::port::Pixels{glasses_width, 1080};
      return std::nullopt;
    };
    p.bounds = [this](uint32_t d) -> std::optional<Bounds> {
      if (glasses && d == glasses->first) return Bounds{1920, 0, double(glasses_width), 1080};
      return std::nullopt;
    };
    p.refresh = [this](uint32_t d) {
      std::lock_guard lock(mu);
      return hz.count(d) ? hz[d] : 0.0;
    };
    p.use_native = [this](uint32_t d, double rate) {
      // Noted before the lock is taken, because note() locks the same mutex. The rate is cut to a
      // whole number in the text, so 119.6 would appear as 119.
      note("use_native " + std::to_string(d) + " " + std::to_string(int(rate)));
      std::lock_guard lock(mu);
      // A rate of 0 leaves the table as it is: the "use_native 7 0" of an opening keeps display 7
      // at its 120 Hz. A positive rate is stored even when native_ok makes the call report
      // failure.
      if (rate > 0 && hz.count(d)) hz[d] = rate;
      return native_ok;
    };
    p.restore_displays = [this] { note("restore"); };
    p.enter_fullscreen = [this](unsigned long, uint32_t d) {
      note("fullscreen " + std::to_string(d));
      return true;
    };
    p.exit_fullscreen = [this] { note("exit fullscreen"); };
    p.low_power = [this] { return low; };
    p.thread_cpu_ns = [] { return uint64_t{0}; };
    p.language = [] { return std::string("es-ES"); };
    p.arrange_start = [this] {
      note("arrange start");
      return true;
    };
    p.arrange_enable = [this](bool on) { note(on ? "arrange on" : "arrange off"); };
    p.pointer_visible = [this](bool show) { note(show ? "pointer shown" : "pointer hidden"); };
    p.window.exists = [this] { return window; };
    p.window.build = [this](const std::string& title, double w, double h) -> base::Result<void> {
      note("build '" + title + "' " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
      window = true;
      return {};
    };
    p.window.focus = [this] { note("focus"); };
    p.window.native = []() -> base::Result<unsigned long> { return 77ul; };
    p.window.inner_size = [this] { return inner; };
    p.window.scale = [this] { return window_scale.load(); };
    p.window.close = [this] {
      note("close");
      window = false;
    };
    p.make_gpu = [this](unsigned long, uint32_t w, uint32_t h) -> base::Result<quon_render::render::gpu::GpuCtx> {
      // Counted ahead of the error check, which is why the opening that ends without a GPU still
      // expects 1.
      ++gpus;
      note("gpu " + std::to_string(w) + "x" + std::to_string(h));
      if (gpu_error) return base::fail(base::ErrorKind::Unsupported, *gpu_error);
      // The native window handle is ignored; drawing goes to an offscreen context of the requested
      // pixel size.
      return quon_render::render::gpu::GpuCtx::offscreen(w, h);
    };
    p.registry = &registry;
    // A fixed width per byte in place of real font metrics: four bytes at size 10 measure 20.
    // Layouts come out the same on machines with different fonts.
    p.measure = [](std::string_view text, float size) { return float(text.size()) * size * 0.5f; };
    return p;
  }
};

// Joins the rig to a fake app. A launch goes through three places: the direct call, thread bodies
// kept in the rig, and jobs posted to the fake main thread. A test advances each of them by hand,
// so it can stop between two stages and look at the state there.
class GlassesSpace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Chosen before a test makes its first GPU context, so rendering runs in software and does not
    // depend on the machine's graphics card.
    quon_render::testing::force_llvmpipe();
    // Keeps Mesa from reading or writing its on-disk shader cache, so a run neither depends on an
    // earlier one nor leaves files behind. The 1 overrides a value already in the environment.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    app.manage_new<settings::Store>(settings::Settings{});
    app.manage<space::Machine>(std::make_shared<space::Machine>(rig.machine()));
    app.manage<space::GlassesPorts>(std::make_shared<space::GlassesPorts>(rig.ports()));
    app.manage<link::GlassesLink>(std::make_shared<link::GlassesLink>(rig.clock));
  }
  void TearDown() override {
    // The compositor thread uses the app and the rig, so it has to end before the members are
    // destroyed. A std::thread destroyed while still joinable would also terminate the process.
    space::join_compositor(app);
    // Drops a hook that a test may have left on the clock, since such hooks refer to the fixture
    // or to locals of the test body.
    rig.clock->on_sleep({});
  }

  link::GlassesLink& glasses() { return app.state<link::GlassesLink>(); }
  // The fake app's jobs run whenever a thread of the test waits on the clock (the test thread plays the main
  // thread for the bodies it runs itself).
  void pump_on_waits() {
    rig.clock->on_sleep([this](uint64_t) { fake.pump(); });
  }
  // Reads through the optional without a check and without the space lock. It is valid once a
  // launch or lock_space has created the state, and while no other thread is changing it.
  space::SpaceState& state() { return *space::space_of(app).state; }
  bool open() { return space::space_running(app); }
  void launch() { space::launch_on_main(app); }
  // The opening, then every thread it started and every job they posted.
  void launch_all() {
    // The order matters: the attach is a job that a kept thread posts, so pumping first would find
    // nothing. Just one round is made, so a thread started by the attach itself, such as the
    // set-up of the glasses, stays kept for the test to run or drop.
    launch();
    rig.run_threads();
    fake.pump();
  }
  size_t emitted(const std::string& name, const std::string& payload) {
    size_t n = 0;
    // The comparison binds tighter than ?:, so this adds 1 per event whose name and payload both
    // match. The events pile up over a test until take_emitted empties them.
    for (const auto& e : fake.emitted()) n += e.name == name && e.payload == payload ? 1 : 0;
    return n;
  }

  // Declared before the app so that it is destroyed after it: the ports stored in the app point
  // back into the rig.
  GlassesSpaceRig rig;
  FakeApp fake;
  AppHandle app = fake.handle();
};

TEST_F(GlassesSpace, WithoutGlassesAPreviewOpensInTheSpaceLayout) {
  for (const bool id_zero : {false, true}) {
    SCOPED_TRACE(id_zero);
    // Second round: a display is reported, but with id 0, and the opening has to treat it like no
    // glasses and show the preview again.
    if (id_zero) rig.glasses = std::pair{0u, std::string("One Pro")};
    rig.log.clear();
    launch();
    EXPECT_FALSE(open());  // the attach is posted by a thread
    rig.run_threads();
    fake.pump();
    ASSERT_TRUE(open());
    const auto calls = rig.calls();
    EXPECT_TRUE(contains(calls, "build 'Quonix — vista previa' 960x540")) << calls.size();
    EXPECT_TRUE(contains(calls, "focus"));
    EXPECT_TRUE(contains(calls, "gpu 960x540"));
    EXPECT_FALSE(
        std::any_of(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("fullscreen", 0) == 0; }));
    EXPECT_EQ(state().open_mode, std::optional<bool>(true));
    EXPECT_EQ(state().engine->displays().size(), 3u);
    // The event count covers both rounds, hence 2 in the second one.
    EXPECT_EQ(emitted("quon://space", "true"), id_zero ? 2u : 1u);
    // Closes the preview so that the next round starts from a closed space and its EXPECT_FALSE
    // right after the launch means something.
    space::stop(app);
    EXPECT_FALSE(open());
  }
}

TEST_F(GlassesSpace, GlassesOpenFullScreenAndAttachAfterTheDelay) {
  settings::update(app, [](settings::Settings& s) { s.anchor = settings::Anchor::Space; });
  rig.glasses = std::pair{7u, std::string("One Pro")};
  rig.hz[7] = 120;
  launch();
  const auto calls = rig.calls();
  EXPECT_TRUE(contains(calls, "use_native 7 0"));
  EXPECT_TRUE(contains(calls, "build '' 1920x1080"));
  EXPECT_TRUE(contains(calls, "fullscreen 7"));
  EXPECT_FALSE(contains(calls, "focus"));
  // Forgets earlier waits so that the first recorded sleep below is the pause of the attach
  // thread.
  rig.clock->clear_sleeps();
  rig.run_threads();  // the 1 s pause, then the post; then the set-up thread of the attach is kept
  EXPECT_EQ(rig.clock->sleeps().front(), space::kAttachDelayNs);
  fake.pump();
  ASSERT_TRUE(open());
  EXPECT_EQ(state().switches, 1u);  // until the set-up thread ends

  // Launching again while full screen is entered attaches at once.
  rig.log.clear();
  launch();
  EXPECT_TRUE(open());
  // Neither threads nor jobs are run after the second launch, so the space being open shows that
  // the attach happened inside the call. The GPU count of 2 shows that it built a new context
  // instead of keeping the first.
  EXPECT_FALSE(contains(rig.calls(), "fullscreen 7"));
  EXPECT_EQ(rig.gpus, 2);
}

TEST_F(GlassesSpace, TwoLaunchesBuildOnlyTheSecondAttach) {
  launch();
  // Raises the launch generation while the first attach is still waiting. Both threads later post
  // their attach, but the first carries the older number and is turned away before it makes a GPU
  // context.
  launch();
  rig.run_threads();
  fake.pump();
  EXPECT_TRUE(open());
  EXPECT_EQ(rig.gpus, 1);
  EXPECT_EQ(emitted("quon://space", "true"), 1u);
}

TEST_F(GlassesSpace, TheShapeCheckSwitchesOnceThenOpensWithTheShapeTheGlassesHave) {
  settings::update(app, [](settings::Settings& s) { s.anchor = settings::Anchor::Space; });
  rig.glasses = std::pair{7u, std::string("One Pro")};
  const uint16_t native = glasses().profile().display_width;
  ASSERT_GT(native, 0);

  // Exactly 1.05 times the native width is not wide: the Space layout opens without a switch.
  rig.glasses_width = static_cast<uint32_t>(native * 105 / 100);
  ASSERT_EQ(rig.glasses_width * 100, native * 105u);
  launch();
  EXPECT_EQ(rig.kept(), 1u);  // the attach thread, no switch
  EXPECT_FALSE(state().switch_tried);
  // Drops the kept attach, so the space stays closed and the next launch goes through the shape
  // check again.
  rig.threads.clear();

  // Wide while Space is wanted: one switch and nothing opened.
  rig.glasses_width = native * 2;
  rig.log.clear();
  launch();
  // This flag limits the launch to one switch. With it set, the next launch takes the shape it
  // finds instead of switching again, which would go on for ever with glasses that do not react.
  EXPECT_TRUE(state().switch_tried);
  EXPECT_TRUE(state().left_screen_mode);
  EXPECT_EQ(state().switches, 1u);
  EXPECT_EQ(rig.kept(), 1u);  // the switch thread
  EXPECT_FALSE(
      std::any_of(rig.log.begin(), rig.log.end(), [](const std::string& c) { return c.rfind("build", 0) == 0; }));
  rig.threads.clear();

  // Still wide at the relaunch: the Screen layout opens, with the line.
  ::testing::internal::CaptureStderr();
  launch_all();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quon] las gafas no cambiaron de modo: se abre con la forma que tienen\n"), std::string::npos);
  ASSERT_TRUE(open());
  EXPECT_EQ(state().open_mode, std::optional<bool>(false));
  // Cleared by the opening, so a later launch may try a switch again.
  EXPECT_FALSE(state().switch_tried);
}

TEST_F(GlassesSpace, SpaceModeFollowsTheAnchorOnlyForScreenCapableGlasses) {
  EXPECT_FALSE(space::space_mode(app));  // anchor null, screen-capable: Screen
  settings::update(app, [](settings::Settings& s) { s.anchor = settings::Anchor::Space; });
  EXPECT_TRUE(space::space_mode(app));
  settings::update(app, [](settings::Settings& s) { s.anchor = settings::Anchor::Screen; });
  EXPECT_FALSE(space::space_mode(app));
  glasses().profile_slot.set(profiles::profile_for(profiles::Model::XrealAir));
  // Glasses without a screen mode of their own get the Space layout even though the anchor still
  // says Screen.
  EXPECT_TRUE(space::space_mode(app));
}

TEST_F(GlassesSpace, WithoutScreenRecordingNothingOpens) {
  rig.allowed = false;
  ::testing::internal::CaptureStderr();
  launch_all();
  // Compares the whole of stderr, so a second message would fail the test as well.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[quon] falta el permiso de Grabación de pantalla\n");
  // The payload is JSON text, which is why the word carries its own quotes.
  EXPECT_EQ(emitted("quon://needs-permission", "\"screen\""), 1u);
  EXPECT_FALSE(rig.window);
  EXPECT_FALSE(open());
  // The launch is counted although it stopped at the permission.
  EXPECT_EQ(state().launch_generation, 1u);
}

TEST_F(GlassesSpace, AttachBuildsTheEngineFromTheViewSizeAndTheRestoredKeys) {
  // The expected scales fit 1.6 times the width over 1920: 960 pixels give 0.8, 3840 stops at 1.6
  // instead of reaching 3.2, and a width of 0 counts as one pixel.
  struct Case {
    uint32_t width;
    float ui_scale;
    float fov;  // 0: not checked
  } cases[] = {{3840, 1.6f, 0}, {960, 0.8f, 0}, {0, 1.6f / 1920, 39.1f}};
  // Without a width the glasses optics give focal 0, and the field of view is the default one.
  glasses().profile_slot.set([] {
    auto p = link::default_profile();
    p.display_width = 0;
    return p;
  }());
  launch();  // three live monitors, keys 1, 2, 3
  // The launch was needed for its monitors; its own attach is dropped because the test calls
  // attach_and_run directly with chosen arguments.
  rig.threads.clear();
  const auto live = state().monitors.live;
  ASSERT_EQ(live.size(), 3u);
  std::vector<quon_render::engine::ShownDisplay> prepared;
  for (const auto& m : live) prepared.push_back({m.display, m.width, m.height});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    rig.inner = std::pair{c.width, c.width * 9 / 16};
    uint64_t g = 0;
    {
      space::SpaceGuard s = space::lock_space(app);
      // A fresh generation per case, as a launch would take, so that the attach is accepted. The
      // block ends the guard before the attach is called, so this thread does not enter it holding
      // the space lock.
      g = ++s->launch_generation;
    }
    // The restored list is shorter: the others get keys from its length + 1 on.
    space::attach_and_run(app, prepared, {{5, std::nullopt}}, g, true, 1, 1);
    ASSERT_TRUE(open());
    const auto& space = state().engine->space();
    EXPECT_FLOAT_EQ(space.ui_scale, c.ui_scale);
    if (c.fov > 0) {
      EXPECT_FLOAT_EQ(space.optics.monitor_fov, c.fov);
    }
    EXPECT_EQ(space.lang, 1);  // "es-ES"
    std::vector<uint32_t> keys;
    for (const auto& m : space.monitors) keys.push_back(m.key);
    // One key was restored for three monitors. The first takes 5; the list length is 1, so the
    // others continue with 2 and 3.
    EXPECT_EQ(keys, (std::vector<uint32_t>{5, 2, 3}));
  }
  // A window size the shell cannot tell: the launch's size.
  rig.inner.reset();
  rig.log.clear();
  // Fractional sizes are cut, not rounded: 1280.7 by 720.2 becomes a context of 1280x720.
  space::attach_and_run(app, prepared, {}, state().launch_generation, true, 1280.7, 720.2);
  EXPECT_TRUE(contains(rig.calls(), "gpu 1280x720"));
}

TEST_F(GlassesSpace, AttachReconcilesWithTheLiveMonitorsAndIgnoresAStaleGeneration) {
  launch();  // creates three live monitors; the attach thread is kept
  ASSERT_EQ(state().monitors.live.size(), 3u);
  rig.threads.clear();
  const auto live = state().monitors.live;
  const uint64_t g = state().launch_generation;

  // A generation ahead of the current one is refused just like an older one: the attach needs an
  // exact match. The GPU count of 0 shows that the check comes before the costly part.
  space::attach_and_run(app, {{live[0].display, 1280, 720}}, {}, g + 1, true, 960, 540);
  EXPECT_EQ(rig.gpus, 0);
  EXPECT_FALSE(open());

  // Display 0 prepared at another size, a display that is not live, two live ones missing.
  space::attach_and_run(app, {{live[0].display, 640, 480}, {99, 1280, 720}}, {}, g, true, 960, 540);
  ASSERT_TRUE(open());
  std::vector<quon_render::engine::ShownDisplay> expected;
  for (const auto& m : live) expected.push_back({m.display, m.width, m.height});
  auto shown = state().engine->displays();
  // The order of the engine's list is not part of the check. Sorting by id matches it with the
  // live list, whose ids were handed out in rising order.
  std::sort(shown.begin(), shown.end(), [](auto& a, auto& b) { return a.display < b.display; });
  EXPECT_EQ(shown, expected);
}

TEST_F(GlassesSpace, AGpuThatCannotBeMadeEndsTheOpeningNotTheProcess) {
  rig.gpu_error = "sin EGL";
  ::testing::internal::CaptureStderr();
  launch_all();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quon] no se pudo preparar la GPU de las gafas: sin EGL\n"), std::string::npos);
  EXPECT_FALSE(open());
  EXPECT_FALSE(rig.window);
  EXPECT_TRUE(contains(rig.calls(), "restore"));
  EXPECT_EQ(emitted("quon://space", "false"), 1u);
  EXPECT_EQ(emitted("quon://space", "true"), 0u);
  rig.gpu_error.reset();
  // A second opening on the same app has to work, which shows that the failed one left nothing
  // behind that blocks it.
  launch_all();
  EXPECT_TRUE(open());
}

// How an opening of the glasses (full screen, then the attach after the delay) ends before an engine exists.
enum class OpeningEnd : uint8_t { WindowClosedInTheDelay, SpaceClosedInTheDelay, NoGpu };

class GlassesSpaceOpeningEnd : public GlassesSpace, public ::testing::WithParamInterface<OpeningEnd> {};

TEST_P(GlassesSpaceOpeningEnd, StopsEveryCaptureTheOpeningStarted) {
  settings::update(app, [](settings::Settings& s) { s.anchor = settings::Anchor::Space; });
  rig.glasses = std::pair{7u, std::string("One Pro")};
  if (GetParam() == OpeningEnd::NoGpu) rig.gpu_error = "sin EGL";
  launch();
  ASSERT_EQ(rig.kept(), 1u);  // the attach, after the delay
  // Captures start during the launch, before an engine exists to own them. That is why an opening
  // that ends early has to stop them on its own.
  ASSERT_EQ(rig.capture.running(), 3u);
  // Plays a window that vanished without a call to stop or to the close port, so the attach has to
  // find out by asking whether the window exists.
  if (GetParam() == OpeningEnd::WindowClosedInTheDelay) rig.window = false;
  if (GetParam() == OpeningEnd::SpaceClosedInTheDelay) space::stop(app);
  ::testing::internal::CaptureStderr();
  rig.run_threads();
  fake.pump();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(open());
  // The two closings in the delay end before a context is tried; the GPU case fails at its single
  // try.
  EXPECT_EQ(rig.gpus, GetParam() == OpeningEnd::NoGpu ? 1 : 0);
  EXPECT_EQ(rig.capture.running(), 0u);
  EXPECT_TRUE(rig.registry.displays().empty());

  // The next opening starts them again and its engine holds them.
  rig.gpu_error.reset();
  launch_all();
  ASSERT_TRUE(open());
  // Equality matters in both directions: a lower count would mean a display without pictures, a
  // higher one a capture left over from the opening that ended.
  EXPECT_EQ(rig.capture.running(), state().engine->displays().size());
}

INSTANTIATE_TEST_SUITE_P(Ways, GlassesSpaceOpeningEnd,
                         ::testing::Values(OpeningEnd::WindowClosedInTheDelay, OpeningEnd::SpaceClosedInTheDelay,
                                           OpeningEnd::NoGpu),
                         [](const ::testing::TestParamInfo<OpeningEnd>& info) -> std::string {
                           switch (info.param) {
                             case OpeningEnd::WindowClosedInTheDelay:
                               return "WindowClosedInTheDelay";
                             case OpeningEnd::SpaceClosedInTheDelay:
                               return "SpaceClosedInTheDelay";
                             case OpeningEnd::NoGpu:
                               return "NoGpu";
                           }
                           // No listed value reaches this line; it gives the lambda a result on
                           // the path after the switch. GoogleTest needs a distinct, non-empty
                           // name per parameter, so a new enumerator needs its own case.
                           return "";
                         });

// Frame steps that count frames, set the stop flag after `frames`, or throw at the first frame.
struct CountingSteps final : space::FrameSteps {
  // Shared with the render loop, which checks the same flag to decide whether to draw another
  // frame.
  std::shared_ptr<std::atomic<bool>> stop;
  int frames = 1;
  bool fail = false;
  // Held by pointer because the loop owns the steps and destroys them; the test reads the count
  // afterwards. It has to be set before the first frame that does not throw.
  std::shared_ptr<std::atomic<int>> seen;
  space::FrameInput before_draw(const space::FrameView&) override {
    // Thrown before the count goes up, so a failing run reports 0 frames seen.
    if (fail) throw std::runtime_error("cuadro roto");
    // The stop is raised inside a frame, and that frame still finishes. With frames at 3 the third
    // call raises it and the count ends at exactly 3.
    if (++*seen >= frames) stop->store(true);
    return {};
  }
  bool after_draw(const space::FrameView&, const quon_render::engine::FrameOut&) override { return false; }
};

TEST_F(GlassesSpace, TheFrameLoopAlwaysEndsWithTheTapDisarmedAndThePointerShown) {
  launch_all();
  ASSERT_TRUE(open());
  // Three ways out of the loop: stopped before the first frame, stopped after the third, and an
  // exception in the first. The failing case stands last because its posted stop closes the space
  // that the others need open.
  struct Case {
    bool stop_first;
    bool fail;
    int frames_seen;
  } cases[] = {{true, false, 0}, {false, false, 3}, {false, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.stop_first << c.fail);
    rig.log.clear();
    auto stop = std::make_shared<std::atomic<bool>>(c.stop_first);
    auto seen = std::make_shared<std::atomic<int>>(0);
    space::MakeFrameSteps make = [&](const AppHandle&, bool) {
      auto s = std::make_unique<CountingSteps>();
      s->stop = stop;
      s->frames = 3;
      s->fail = c.fail;
      s->seen = seen;
      return std::unique_ptr<space::FrameSteps>(std::move(s));
    };
    rig.clock->clear_sleeps();
    ::testing::internal::CaptureStderr();
    // Runs on the test thread and returns when the loop has ended, so the maker may capture the
    // locals of this round by reference.
    space::render_loop({app, stop, true, make});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen->load(), c.frames_seen);
    const auto calls = rig.calls();
    // An exact list: the same three calls in the same order, whichever way the loop ended, so the
    // clean-up also has to run when a frame throws.
    EXPECT_EQ(calls, (std::vector<std::string>{"arrange start", "arrange off", "pointer shown"}));
    if (c.fail) {
      EXPECT_NE(err.find("[quon] el compositor de las gafas falló: cuadro roto\n"), std::string::npos) << err;
      fake.pump();  // the posted stop
      EXPECT_FALSE(open());
      EXPECT_EQ(emitted("quon://space", "false"), 1u);
    } else {
      EXPECT_TRUE(open());
    }
    // Pacing: a presented frame sleeps the rest of a 60 Hz period (no refresh rate known; the fake clock saw no
    // time pass while drawing), a frame that presented nothing 4 ms.
    const auto sleeps = rig.clock->sleeps();
    // One second divided by 60, cut to whole nanoseconds, is 16666666.
    for (uint64_t ns : sleeps) EXPECT_TRUE(ns == space::kIdleSleepNs || ns == 16'666'666u) << ns;
    if (c.frames_seen > 0) {
      EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 16'666'666u), sleeps.end());
    }
  }
}

// Whether another thread could take the space lock at this moment.
bool space_lock_free(const AppHandle& app) {
  bool free = false;
  // Asked from a second thread because try_lock on a std::mutex that the calling thread already
  // holds is undefined. The join makes the answer ready before the return; it describes that
  // moment and no later one.
  std::thread([&] {
    std::mutex& mu = space::space_of(app).mu;
    free = mu.try_lock();
    if (free) mu.unlock();
  }).join();
  return free;
}

// Frame steps that play the wearer's pointer: each frame the next move of the script, aimed at a control of the
// chrome of the monitor nearest the view's centre through the previous frame's chrome quads (the first move
// rests at the centre). The stop flag is set with the last move; with `guide_ends` the guide ends in that frame.
struct PointerScript final : space::FrameSteps {
  using Aim = std::function<wc::Rect(fx::Driver& d, uint32_t tile)>;
  // One frame of the script. The aim is a function and not a point, since the place of a control
  // is not known until the frames before it have been laid out.
  struct Move {
    Aim at;  // none: the view's centre
    uint8_t arrange = sp::kArrangeUp;
    uint64_t then_ns = 0;  // the clock moves on by this after the frame
  };
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<base::testing::FakeClock> clock;
  std::vector<Move> moves;
  bool guide_ends = false;
  // Written through a shared pointer so that the test still has the display after the loop has
  // destroyed these steps.
  std::shared_ptr<uint32_t> aimed;  // the display of the monitor aimed at
  std::unique_ptr<fx::Driver> driver;
  // 0 means that no monitor has been picked yet; once picked, the choice stays for the rest of the
  // script.
  uint32_t tile = 0;
  size_t next = 0;

  space::FrameInput before_draw(const space::FrameView& view) override {
    if (!driver) driver = std::make_unique<fx::Driver>(view.engine.space());
    // The script needs at least one move. at() throws on an index past the end, and since the stop
    // flag goes up with the last move, a normal run does not get there.
    const Move& m = moves.at(next);
    std::array<float, 2> at{view.view[0] / 2, view.view[1] / 2};
    // The control's centre is carried to view coordinates by way of the last frame's output, so
    // there has to be a previous frame. In the first one tile is still 0 and the pointer stays at
    // the centre of the view.
    if (m.at && tile != 0) at = driver->on_view(tile, fx::centre(m.at(*driver, tile)));
    // Moves on already here, so after_draw finds the move of the current frame at next - 1.
    if (++next == moves.size()) stop->store(true);
    space::FrameInput in;
    in.pointer = {at, true, m.arrange};
    return in;
  }

  bool after_draw(const space::FrameView& view, const quon_render::engine::FrameOut& out) override {
    // Kept for the next before_draw, which aims through these quads.
    driver->last = out;
    if (tile == 0) {
      float best = std::numeric_limits<float>::max();
      for (const auto& w : out.windows) {
        float x = 0;
        float y = 0;
        for (const auto& c : w.tile.corners) {
          // Adding a quarter of each of the four corners gives the middle of the quad.
          x += c.x / 4;
          y += c.y / 4;
        }
        const float d = std::hypot(x - view.view[0] / 2, y - view.view[1] / 2);
        // A strict comparison, so of two monitors equally far from the centre the first in the
        // list is kept. A frame without windows leaves tile at 0 and the search is repeated on the
        // next one.
        if (d < best) {
          best = d;
          tile = w.key;
          *aimed = w.display;
        }
      }
    }
    // The fake clock stands still while drawing, so a dwell time has to be added by hand once the
    // frame is done.
    clock->advance_ns(moves.at(next - 1).then_ns);
    return guide_ends && next == moves.size();
  }
};

using Moves = std::vector<PointerScript::Move>;
using Aim = PointerScript::Aim;

// Moves onto the control, presses and lets go there.
void click(Moves& moves, const Aim& at) {
  // Three frames: up to arrive on the control, down to press, up to let go. The first lets the
  // pointer reach the control before the press begins.
  for (uint8_t arrange : {sp::kArrangeUp, sp::kArrangeDown, sp::kArrangeUp}) moves.push_back({at, arrange});
}

// A frame at the view's centre, then a rest on the title until the tile's chrome is attached.
Moves hover() {
  const Aim title = [](fx::Driver& d, uint32_t t) { return d.layout(t).title; };
  // The fake 400 ms after the second frame stand in for resting on the title; the two frames that
  // follow let the chrome appear before a script aims at its buttons.
  return {{}, {title, sp::kArrangeUp, 400'000'000}, {title}, {title}};
}

// Opens the tile's menu and chooses the row of `kind`.
Moves choose_row(sp::Row kind) {
  const Aim more = [](fx::Driver& d, uint32_t t) { return d.layout(t).more; };
  // Takes kind by value because the function is called during later frames, long after choose_row
  // has returned.
  const Aim row = [kind](fx::Driver& d, uint32_t t) {
    const auto rows = sp::monitor_menu(d.space.monitors, t);
    // Position of the wanted row in the menu. If the row is not there, i ends at the list's size
    // and the aim falls just below the menu, so the click misses and the test fails at its check.
    size_t i = 0;
    while (i < rows.size() && rows[i].first != kind) ++i;
    wc::Rect r = d.layout(t).menu;
    const auto n = static_cast<float>(d.space.cached_config(t).menu.size());
    // Cuts the menu's rectangle into rows of equal height: with a height of 200 and 5 rows, row 2
    // starts 80 down and is 40 high. The offset has to be worked out before r.h is divided on the
    // next line.
    r.y += static_cast<float>(i) * r.h / n;
    r.h /= n;
    return r;
  };
  Moves m = hover();
  click(m, more);
  click(m, row);
  return m;
}

TEST_F(GlassesSpace, EachFrameGivesTheGpuContextTheWindowsScaleAtTheSamePixels) {
  launch_all();
  ASSERT_TRUE(open());
  // Goes to 2 and back to 1, so the second round shows that a scale is also lowered again and not
  // just raised.
  for (const uint32_t scale : {2u, 1u}) {
    SCOPED_TRACE(scale);
    rig.window_scale = scale;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    space::MakeFrameSteps make = [&](const AppHandle&, bool) {
      auto s = std::make_unique<CountingSteps>();
      s->stop = stop;
      s->seen = std::make_shared<std::atomic<int>>(0);
      return std::unique_ptr<space::FrameSteps>(std::move(s));
    };
    space::render_loop({app, stop, true, make});
    const auto& config = state().engine->compositor().gpu().config();
    EXPECT_EQ(config.scale, scale);
    // The scale may change while the pixel size stays that of the preview window, 960x540.
    EXPECT_EQ(std::pair(config.width, config.height), std::pair(960u, 540u));
  }
}

TEST_F(GlassesSpace, WhatAFrameReportsIsPostedAfterTheSpaceLockIsReleased) {
  // Each case opens the space afresh (three monitors), runs the frame loop with its script and looks at every
  // post as it is made; then the main thread runs the posts and the monitor manager shows their payloads.
  struct Case {
    const char* name;
    Moves moves;
    bool guide_ends;
    // After the posts ran: the monitor manager's state, the display of the monitor the script aimed at, the
    // engine's arrangement of that display when the loop ended.
    std::function<void(space::SpaceState&, uint32_t display, const std::optional<quon_render::Placement>&)> check;
  };
  // Three clicks in total: the menu button, the resolution row, then the fourth entry of the list
  // that opens. Index 3 is the same one the check looks up in kResolutions.
  Moves resize = choose_row(sp::Row::Resolution);
  click(resize, [](fx::Driver& d, uint32_t t) { return d.layout(t, wc::PickerKind::List).options.at(3); });
  Moves close = hover();
  click(close, [](fx::Driver& d, uint32_t t) { return d.layout(t).close; });
  // Goes from the display id to the live monitor's key and from there to the saved entry, since
  // saved monitors are found by key. Gives null when either step finds nothing, which is what the
  // removal case expects. The pointer is good until the saved list changes.
  const auto saved_of = [](space::SpaceState& s, uint32_t display) -> const quon_render::monitors::SavedMonitor* {
    for (const auto& l : s.monitors.live) {
      if (l.display != display) continue;
      for (const auto& m : s.monitors.saved.monitors) {
        if (m.key == l.key) return &m;
      }
    }
    return nullptr;
  };
  const Case cases[] = {
      {"GuideDone",
       {{}},
       true,
       [](space::SpaceState& s, uint32_t, const auto&) { EXPECT_TRUE(s.monitors.saved.guide_done); }},
      {"SpaceArranged", choose_row(sp::Row::ResetSize), false,
       [&](space::SpaceState& s, uint32_t display, const std::optional<quon_render::Placement>& placed) {
         // The saved entry was emptied before the loop ran, so a position and size equal to the
         // engine's can have come from the posted arrangement alone.
         const auto* m = saved_of(s, display);
         ASSERT_NE(m, nullptr);
         ASSERT_TRUE(placed.has_value());
         ASSERT_TRUE(placed->size.has_value());
         EXPECT_EQ(m->pos, placed->pos);
         EXPECT_EQ(m->size, placed->size);
       }},
      {"Resize", resize, false,
       [&](space::SpaceState& s, uint32_t display, const auto&) {
         const auto* m = saved_of(s, display);
         ASSERT_NE(m, nullptr);
         EXPECT_EQ(m->width, sp::kResolutions[3].width);
         EXPECT_EQ(m->height, sp::kResolutions[3].height);
       }},
      {"Remove", close, false,
       [&](space::SpaceState& s, uint32_t display, const auto&) {
         EXPECT_EQ(saved_of(s, display), nullptr);
         EXPECT_EQ(s.monitors.live.size(), 2u);
         EXPECT_EQ(s.monitors.saved.monitors.size(), 2u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launch_all();
    ASSERT_TRUE(open());
    // Nothing may be waiting here, or the pump after the loop would run jobs that the loop did not
    // post.
    ASSERT_EQ(fake.pending_jobs(), 0u);
    {
      // The saved places are forgotten: only the arrangement's post gives them back.
      space::SpaceGuard s = space::lock_space(app);
      for (auto& m : s->monitors.saved.monitors) m.pos = m.size = std::nullopt;
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto aimed = std::make_shared<uint32_t>(0);
    space::MakeFrameSteps make = [&](const AppHandle&, bool) {
      auto s = std::make_unique<PointerScript>();
      s->stop = stop;
      s->clock = rig.clock;
      s->moves = c.moves;
      s->guide_ends = c.guide_ends;
      s->aimed = aimed;
      return std::unique_ptr<space::FrameSteps>(std::move(s));
    };
    std::vector<bool> posts;  // whether the space lock was free at each post
    // The hook runs while a post is being made, so it sees whether the frame loop still held the
    // lock at that moment. Posting under the lock would risk a deadlock with a main thread that
    // wants the lock for the job.
    fake.on_post([&] { posts.push_back(space_lock_free(app)); });
    space::render_loop({app, stop, true, make});
    // Removed before the pump, because it refers to locals of this round and would record later
    // posts too.
    fake.on_post({});
    const uint32_t display = *aimed;
    ASSERT_NE(display, 0u);
    // Read before the posted job runs, since that job may change or remove the monitor and with it
    // the engine's arrangement.
    const std::optional<quon_render::Placement> placed = state().engine->space().arrangement(display);
    EXPECT_EQ(posts, std::vector<bool>{true});  // one post, made with the lock free
    fake.pump();
    c.check(state(), display, placed);
    space::stop(app);
  }
}

TEST_F(GlassesSpace, ACompositorThreadThatFailedDoesNotStopTheClose) {
  launch_all();
  ASSERT_TRUE(open());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto seen = std::make_shared<std::atomic<int>>(0);
  // Captures by value, unlike the makers above, because a second thread calls it.
  space::MakeFrameSteps make = [stop, seen](const AppHandle&, bool) {
    auto s = std::make_unique<CountingSteps>();
    s->stop = stop;
    s->fail = true;
    s->seen = seen;
    return std::unique_ptr<space::FrameSteps>(std::move(s));
  };
  ::testing::internal::CaptureStderr();
  {
    space::CompositorSlot& slot = space::compositor_slot(app);
    std::lock_guard lock(slot.mu);
    ASSERT_TRUE(slot.running.has_value());
    // Needed before the assignment below: assigning over a std::thread that is still joinable
    // terminates the process.
    slot.running->thread.join();  // the attach's thread, which ended at once here
    slot.running = space::Compositor{stop, std::thread([this, stop, make] {
                                       space::render_loop({app, stop, true, make});
                                     })};
  }
  // The thread's first frame throws; it ends after posting the stop.
  for (int i = 0; i < 10'000 && fake.pending_jobs() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(fake.pending_jobs(), 1u);
  // Called before the posted stop has run, so the close has to cope with a compositor thread that
  // ended by itself.
  space::stop(app);  // joins the ended thread and closes
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quon] el compositor de las gafas falló: cuadro roto\n"), std::string::npos) << err;
  EXPECT_FALSE(open());
  EXPECT_FALSE(rig.window);
  EXPECT_FALSE(space::compositor_slot(app).running.has_value());
  EXPECT_TRUE(contains(rig.calls(), "restore"));
  // Counted before the pump below, because a stop on a closed space tells the UI once more.
  EXPECT_EQ(emitted("quon://space", "false"), 1u);
  fake.pump();  // the posted stop finds the space closed
  EXPECT_FALSE(open());
}

TEST(GlassesSpaceRules, PerfLineAndFocalThreshold) {
  // The numbers by hand: 600 frames and 1200 turns in 10 s give 60 and 120 per second, 2.5 s of
  // processor time in 10 s is 25 %, shared by 1200 turns it is 2.08 ms, and 1800 captures give 180
  // per second.
  EXPECT_EQ(space::perf_line(10.0, 600, 1200, 2'500'000'000, 1800),
            "[quon][perf] 60 cuadros/s de 120 vueltas/s · render 25.0 % de un núcleo (2.08 ms por vuelta) · 180 "
            "capturas/s");
  // With no turns there is nothing to share the processor time between; the line has to show 0.00
  // ms and not the result of a division by zero.
  EXPECT_EQ(space::perf_line(10.5, 0, 0, 0, 0),
            "[quon][perf] 0 cuadros/s de 0 vueltas/s · render 0.0 % de un núcleo (0.00 ms por vuelta) · 0 capturas/s");
  EXPECT_FALSE(space::focal_moved(1000.5f, 1000.0f));
  // The limit is a difference of more than 0.5: exactly 0.5 in either direction does not count as
  // moved. 1000.5625 is used because a float holds it exactly.
  EXPECT_TRUE(space::focal_moved(1000.5625f, 1000.0f));
  EXPECT_FALSE(space::focal_moved(999.5f, 1000.0f));
  EXPECT_EQ(space::language_code("es-ES"), 1);
  EXPECT_EQ(space::language_code("ko"), 4);
  EXPECT_EQ(space::language_code("en-GB"), 0);
}

TEST_F(GlassesSpace, StopWhileClosedStillRestoresAndTellsTheUi) {
  space::stop(app);
  const auto calls = rig.calls();
  EXPECT_TRUE(contains(calls, "exit fullscreen"));
  EXPECT_TRUE(contains(calls, "restore"));
  EXPECT_EQ(emitted("quon://space", "false"), 1u);
  EXPECT_EQ(rig.kept(), 0u);  // no screen-mode switch
  EXPECT_FALSE(state().monitors.running);
}

TEST_F(GlassesSpace, StopSwitchesBackOnlyAScreenLayoutSpaceOfConnectedGlasses) {
  struct Case {
    bool space_layout;
    bool connected;
    bool switched;
  } cases[] = {{true, true, false}, {false, true, true}, {false, false, false}};
  rig.glasses = std::pair{7u, std::string("One Pro")};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.space_layout << c.connected);
    settings::update(app, [&](settings::Settings& s) {
      s.anchor = c.space_layout ? settings::Anchor::Space : settings::Anchor::Screen;
    });
    // A width that suits the wanted layout, so the launch opens at once instead of starting a
    // switch of its own, which would spoil the counts below.
    rig.glasses_width = c.space_layout ? 1920 : 3840;
    glasses().session_slot->set({"One Pro", 1, c.connected});
    launch_all();
    rig.threads.clear();  // the set-up thread
    ASSERT_TRUE(open());
    {
      space::SpaceGuard s = space::lock_space(app);
      // The attach had raised this counter for its set-up thread, which was dropped and so cannot
      // lower it. From 0, the value after the stop belongs to the stop alone.
      s->switches = 0;
    }
    space::stop(app);
    EXPECT_FALSE(open());
    EXPECT_EQ(rig.kept(), c.switched ? 1u : 0u);
    EXPECT_EQ(state().switches, c.switched ? 1u : 0u);
    EXPECT_FALSE(rig.window);
    rig.threads.clear();
  }
  // With no phone linked, closing disabled every virtual monitor's display.
  EXPECT_TRUE(state().monitors.live.empty());
}

TEST_F(GlassesSpace, ASwitchBeforeAnyStateCountsNothing) {
  space::switch_display(app, false, false);
  // The counter lives in the space's state. Without one the switch goes ahead uncounted and does
  // not create it.
  EXPECT_FALSE(space::space_of(app).state.has_value());
  // Set after the call yet in time, because the body of the switch has not run yet.
  glasses().profile_slot.set(profiles::profile_for(profiles::Model::XrealAir));  // USB only: no request
  ::testing::internal::CaptureStdout();
  rig.run_threads();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[quon] gafas listas · servidor X no las ve aún\n"), std::string::npos);
  EXPECT_FALSE(space::space_of(app).state.has_value());
}

TEST_F(GlassesSpace, TheSwitchThreadWaitsUntilTheServerShowsTheModeThenRelaunches) {
  glasses().profile_slot.set([] {
    auto p = profiles::profile_for(profiles::Model::XrealAir);  // kind 0 switches need no request over USB
    p.display_width = 1920;
    return p;
  }());
  rig.glasses = std::pair{7u, std::string("Air")};
  rig.glasses_width = 3840;
  int polls = 0;
  // The width flips to the normal one at the third look.
  rig.clock->on_sleep([&](uint64_t) {
    // The hook plays the main thread during the waits of the switch. It counts just the waits that
    // find a job pending, and it changes the width before the pump, so that the third look already
    // sees 1920.
    if (fake.pending_jobs() > 0) {
      if (++polls == 3) rig.glasses_width = 1920;
      fake.pump();
    }
  });
  { space::SpaceGuard s = space::lock_space(app); }
  // The lock taken on the line above created the state, so this switch is counted, unlike in the
  // test before.
  space::switch_display(app, false, true);
  EXPECT_EQ(state().switches, 1u);
  ::testing::internal::CaptureStdout();
  auto body = std::move(rig.threads.front());
  rig.threads.clear();
  body();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Removed before the checks: it refers to a local, and a later wait would pump the relaunch that
  // has to be still pending below.
  rig.clock->on_sleep({});
  EXPECT_NE(out.find("[quon] gafas listas · servidor X las ve\n"), std::string::npos) << out;
  EXPECT_TRUE(contains(rig.calls(), "restore"));
  EXPECT_EQ(state().switches, 0u);
  EXPECT_EQ(fake.pending_jobs(), 1u);  // the relaunch
  fake.pump();
  EXPECT_EQ(state().launch_generation, 1u);
}

TEST_F(GlassesSpace, TwoSwitchesRunOneAfterTheOther) {
  glasses().profile_slot.set(profiles::profile_for(profiles::Model::XrealAir));
  // Stands for a switch in progress by holding the lock that switches take in turn.
  std::unique_lock held(space::switch_lock(app));
  space::switch_display(app, false, false);
  std::thread first(std::move(rig.threads.front()));
  rig.threads.clear();
  // The switch waits on the lock: its restore is not posted while the lock is held.
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  EXPECT_EQ(fake.pending_jobs(), 0u);
  held.unlock();
  first.join();
  EXPECT_GT(fake.pending_jobs(), 0u);
}

TEST_F(GlassesSpace, AnchorChangeWhileOpenMarksTheSwitchAndRelaunches) {
  launch_all();
  ASSERT_TRUE(open());
  rig.threads.clear();  // the set-up thread
  settings::apply(app, {settings::Setting::Kind::Anchor, true});
  EXPECT_EQ(state().pending_switch, std::optional<bool>(true));
  EXPECT_EQ(emitted("quon://switching", "true"), 1u);
  rig.clock->clear_sleeps();
  rig.run_threads();
  // Compares the whole list, so the thread may make this one pause and no other before it posts
  // the relaunch.
  EXPECT_EQ(rig.clock->sleeps(), (std::vector<uint64_t>{space::kAnchorPauseNs}));
  fake.pump();  // the relaunch and its attach
  rig.run_threads();
  fake.pump();
  EXPECT_TRUE(open());
  EXPECT_FALSE(state().pending_switch.has_value());
  EXPECT_EQ(emitted("quon://switching", "false"), 1u);
}

// ---- refresh keeping ----

TEST_F(GlassesSpace, RefreshCyclesFollowThePowerProfileAndDrift) {
  // The refresh cycle leaves work to the main thread and waits for it on the clock; without this
  // hook the wait would run out and the measured rate would be 0.
  pump_on_waits();
  rig.hz[7] = 120;
  space::note_refresh(app, 7);
  // Low power asks for 60 Hz and otherwise the noted 120 Hz holds. A rate 0.4 below the wanted one
  // is accepted, 0.5 below starts a cycle, and 0 is taken as unknown and starts none.
  struct Step {
    bool low;
    double current;  // the display's rate before the check
    bool cycle;
    std::string line;
  } steps[] = {
      {true, 120, true, "[quon] gafas a 60 Hz (en el servidor X: 120 Hz · Modo de bajo consumo)\n"},
      {true, 60, false, ""},
      {false, 60, true, "[quon] gafas a 120 Hz (en el servidor X: 120 Hz)\n"},
      {false, 120, false, ""},
      {false, 119.6, false, ""},
      {false, 119.5, true, "[quon] gafas a 120 Hz (en el servidor X: 120 Hz)\n"},
      {false, 0, false, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.current);
    rig.low = s.low;
    rig.hz[7] = s.current;
    space::refresh_check(app);
    EXPECT_EQ(rig.kept(), s.cycle ? 1u : 0u);
    ::testing::internal::CaptureStdout();
    rig.run_threads();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), s.line);
  }
}

TEST_F(GlassesSpace, RefreshChecksWhileBusyOrSwitchingStartNothingAndASilentMainThreadMeasuresZero) {
  rig.hz[7] = 120;
  space::note_refresh(app, 7);
  space::refresh_check(app);
  // The first cycle is still kept and has not run, so a second check must not start another.
  space::refresh_check(app);
  EXPECT_EQ(rig.kept(), 1u);
  ::testing::internal::CaptureStdout();
  rig.run_threads();  // nobody runs the main thread's job: 5 s pass
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[quon] gafas a 0 Hz (en el servidor X: 120 Hz)\n");
  {
    auto& r = space::glasses_refresh(app);
    std::lock_guard lock(r.mu);
    // The record holds the wanted rate and the measured one. The measured one stays 0 because no
    // answer came in time.
    EXPECT_EQ(r.record->last, (std::optional<std::pair<double, double>>{{120.0, 0.0}}));
  }
  fake.pump();  // the late job changes the mode all the same
  std::unique_lock held(space::switch_lock(app));
  space::refresh_check(app);
  EXPECT_EQ(rig.kept(), 0u);
  held.unlock();
  space::refresh_check(app);  // measured 0 differs from 120
  EXPECT_EQ(rig.kept(), 1u);
}

// ---- the glasses' screen mode over a loopback control service ----

// Glasses whose control service keeps a display-mode register: command 3 sets it (when `obeys`), 13 reads it.
// Every command is recorded as "cmd(arg)".
struct ModeGlasses {
  quon_io::testing::FakeNetGlasses net;
  // Taken from net, which therefore has to be declared first.
  profiles::Profile profile = net.profile(profiles::Model::XrealOnePro);
  std::mutex mu;
  // 5 is the wide canvas and 9 the normal screen, as the switches below show.
  uint8_t mode = 5;
  // When false the service still answers a set command but leaves the register alone, like glasses
  // that take a request and do nothing.
  bool obeys = true;
  std::vector<std::string> commands;

  // Finds the name by building the frame of each known command and comparing it with the request,
  // so the test does not carry its own copy of the wire format. The request has to be at least ten
  // bytes long.
  std::string name_of(const Bytes& request) {
    const Bytes payload(request.begin() + 10, request.end());
    // The property is the first two bytes, high byte first: 0x12 and 0x34 give 0x1234.
    const uint16_t property = static_cast<uint16_t>(request[0] << 8 | request[1]);
    for (int cmd : {13, 3, 2, 4, 5}) {
      for (int arg : {0, 1, 5, 9}) {
        // The command sits in the low byte and its argument above it: command 3 with argument 9 is
        // 3 + 9 * 256 = 2307. The first ten bytes of the payload are left out on both sides of the
        // comparison.
        const auto [p, pl] = link::control_request_frame(profile, link::ControlCommand(cmd | arg << 8), 1);
        if (p == property && Bytes(pl.begin() + 10, pl.end()) == payload) {
          return cmd == 13 || cmd == 4 || cmd == 5 ? std::to_string(cmd)
                                                   : std::to_string(cmd) + "(" + std::to_string(arg) + ")";
        }
      }
    }
    // An unknown request is recorded too, so an unexpected command shows up in the compared lists
    // instead of vanishing.
    return "?";
  }

  ModeGlasses() {
    // The handler keeps a pointer to this object, so a ModeGlasses has to stay where it was built.
    net.control.set_handler(quon_io::testing::answer_requests([this](const Bytes& r) -> std::optional<Bytes> {
      std::lock_guard lock(mu);
      const std::string n = name_of(r);
      commands.push_back(n);
      if (n == "3(9)" && obeys) mode = 9;
      if (n == "3(5)" && obeys) mode = 5;
      // The reply to a command carries the register after the command took effect, so a read that
      // follows a set sees the new mode.
      return quon_io::testing::reply_frame(quon_io::testing::number_payload(mode));
    }));
  }
};

TEST_F(GlassesSpace, ScreenModeSwitchesOverTheControlService) {
  // From mode 5 to the normal screen the register is read, set to 9 and read again, and command 2
  // goes out twice. Starting at 9 no set is needed and command 2 goes out once. The wide case with
  // extras adds 4 twice and then 5.
  struct Case {
    uint8_t start;
    bool wide;
    bool extras;
    std::vector<std::string> commands;
    size_t pauses;
    std::string line;
  } cases[] = {
      {5, false, false, {"13", "3(9)", "13", "2(0)", "2(0)"}, 3, "[quon] gafas en pantalla normal\n"},
      {9, false, false, {"13", "2(0)"}, 1, "[quon] gafas en pantalla normal\n"},
      {9,
       true,
       true,
       {"13", "3(5)", "13", "2(0)", "2(0)", "4", "4", "5"},
       5,
       "[quon] gafas en Pantalla (lienzo ancho anclado)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ModeGlasses g;
    g.mode = c.start;
    glasses().profile_slot.set(g.profile);
    rig.clock->clear_sleeps();
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(glasses().set_screen_mode(c.wide, c.extras));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    std::lock_guard lock(g.mu);
    EXPECT_EQ(g.commands, c.commands);
    for (uint64_t ns : rig.clock->sleeps()) EXPECT_EQ(ns, 600'000'000u);
    EXPECT_EQ(rig.clock->sleeps().size(), c.pauses);
  }
}

TEST_F(GlassesSpace, ScreenModeGivesUpAndUsbGlassesSendNothing) {
  ModeGlasses g;
  g.obeys = false;
  glasses().profile_slot.set(g.profile);
  EXPECT_FALSE(glasses().set_screen_mode(false, false));
  {
    std::lock_guard lock(g.mu);
    // The set command is repeated 20 times before the switch reports failure, so glasses that
    // ignore it cannot hold the thread for ever.
    EXPECT_EQ(std::count(g.commands.begin(), g.commands.end(), "3(9)"), 20);
  }
  glasses().profile_slot.set(profiles::profile_for(profiles::Model::XrealAir));
  EXPECT_TRUE(glasses().set_screen_mode(false, false));
  // Without a control service the normal screen counts as reached, but the wide canvas cannot be
  // had and is reported as a failure.
  EXPECT_FALSE(glasses().set_screen_mode(true, true));

  // The recentre request of the Space layout sends nothing; in the Screen layout one command 5.
  ModeGlasses h;
  glasses().profile_slot.set(h.profile);
  space::recentre_request(app, true);
  EXPECT_EQ(rig.kept(), 0u);
  space::recentre_request(app, false);
  rig.run_threads();
  std::lock_guard lock(h.mu);
  EXPECT_EQ(h.commands, (std::vector<std::string>{"5"}));
}

TEST_F(GlassesSpace, ClosingAScreenLayoutSpaceTurnsTheGlassesBackWithoutARelaunch) {
  ModeGlasses g;
  glasses().profile_slot.set(g.profile);
  glasses().session_slot->set({"One Pro", 1, true});
  settings::update(app, [](settings::Settings& s) { s.anchor = settings::Anchor::Screen; });
  rig.glasses = std::pair{7u, std::string("One Pro")};
  rig.glasses_width = 3840;
  launch_all();
  rig.run_threads();  // the set-up puts the glasses on the wide canvas
  ASSERT_TRUE(open());
  ASSERT_EQ(state().open_mode, std::optional<bool>(false));
  // A relaunch would raise this number, so comparing it at the end shows that the close did not
  // start one.
  const uint64_t generation = state().launch_generation;
  {
    std::lock_guard lock(g.mu);
    // Turned into an int so that a failure prints a number and not a character.
    ASSERT_EQ(int{g.mode}, 5);
    // Starts the record afresh, so the count of "3(5)" below covers the closing alone.
    g.commands.clear();
  }
  space::stop(app);
  ASSERT_EQ(rig.kept(), 1u);  // the switch thread
  rig.glasses_width = 1920;   // the server sees the normal screen at the first look
  pump_on_waits();
  ::testing::internal::CaptureStdout();
  rig.run_threads();
  const std::string out = ::testing::internal::GetCapturedStdout();
  fake.pump();
  EXPECT_NE(out.find("[quon] gafas listas · servidor X las ve\n"), std::string::npos) << out;
  {
    std::lock_guard lock(g.mu);
    EXPECT_EQ(int{g.mode}, 9);  // the normal screen
    EXPECT_EQ(std::count(g.commands.begin(), g.commands.end(), "3(5)"), 0);
  }
  EXPECT_FALSE(open());
  EXPECT_EQ(state().launch_generation, generation);  // closed for good
}

// ---- set-up and optics ----

TEST_F(GlassesSpace, OpticsScaleByTheSurfaceAndTheScreenSize) {
  auto p = link::default_profile();
  p.display_width = 1920;
  p.fov_deg = 57;
  glasses().profile_slot.set(p);
  struct Case {
    std::optional<float> size;
    float factor;
  } cases[] = {{std::nullopt, 1.0f}, {0.5f, 2.0f}, {0.1f, 1.0f}, {6.0f, 1.0f}};
  const float h = 1080;
  // Focal length from the diagonal field of view: half the diagonal over the tangent of half the
  // angle. The factor 0.017453292 turns degrees into radians. For 1920x1080 and 57 degrees this is
  // about 2029 pixels.
  const float focal = 0.5f * std::sqrt(h * h + 1920.0f * 1920.0f) / std::tan(57.0f * 0.017453292f * 0.5f);
  for (const Case& c : cases) {
    glasses().controls_slot->set({{ControlId::ScreenSize, ControlState{c.size, std::nullopt, std::nullopt}}});
    // A surface of 3840 is twice the native width, hence the 2. A screen size of 0.5 doubles the
    // focal length, while 0.1 and 6.0 are ignored and give the same result as no size.
    EXPECT_FLOAT_EQ(glasses().optics(3840, 2160), c.factor * focal * 2.0f);
  }
  ::testing::internal::CaptureStdout();
  (void)glasses().optics(3840, 2160);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // nothing changed since the last line
  ::testing::internal::CaptureStdout();
  (void)glasses().optics(1920, 1080);
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("[quon] óptica: focal ", 0), 0u);
}

TEST_F(GlassesSpace, SetUpOfTheSpaceLayoutKeepsTheUsersScreenSize) {
  // A size other than 1.0 is saved and then sent to 1.0. With the glasses already at 1.0 nothing
  // is sent, and a size saved earlier is kept: 1.5 in the last case must not be overwritten by
  // 1.0.
  struct Case {
    std::optional<float> saved;
    float glasses_at;
    bool sent;
    std::optional<float> saved_after;
    bool emitted;
  } cases[] = {
      {std::nullopt, 1.5f, true, 1.5f, true},
      {std::nullopt, 1.0f, false, std::nullopt, false},
      {1.5f, 1.0f, false, 1.5f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glasses_at);
    settings::update(app, [&](settings::Settings& s) { s.restore.screen_size = c.saved; });
    // Empties the record, so that an event from this update or from the case before is not taken
    // for one from the set-up.
    fake.take_emitted();
    // Screen size in [0.5, 2]: a set frame can be made.
    glasses().controls_slot->set({{ControlId::ScreenSize, ControlState{c.glasses_at, 0.5f, 2.0f}}});
    {
      space::SpaceGuard s = space::lock_space(app);
      // Stands for the count that an attach leaves for its set-up thread; the thread has to bring
      // it back to 0, also when it sends nothing.
      s->switches = 1;
    }
    ::testing::internal::CaptureStdout();
    space::setup_glasses(app, true);
    rig.run_threads();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("→ 1,0 mientras el espacio está abierto") != std::string::npos, c.sent) << out;
    if (c.sent) {
      EXPECT_NE(out.find("[quon] tamaño de pantalla de las gafas: 1.50 → 1,0"), std::string::npos);
    }
    EXPECT_EQ(settings::current(app).restore.screen_size, c.saved_after);
    const auto names = fake.emitted_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "quon://settings") > 0, c.emitted);
    EXPECT_EQ(state().switches, 0u);
    const auto value = glasses().controls().front().second.value;
    EXPECT_EQ(value, c.sent ? std::optional<float>(1.0f) : std::optional<float>(c.glasses_at));
  }
  // Closing gives the saved size back and forgets it.
  space::apply_control_settings(app);
  EXPECT_EQ(glasses().controls().front().second.value, std::optional<float>(1.5f));
  EXPECT_EQ(settings::current(app).restore.screen_size, std::nullopt);
}

TEST_F(GlassesSpace, SetUpGivesUpWithoutTheControlAndTheScreenLayoutSwitchesTheGlasses) {
  settings::update(app, [](settings::Settings& s) { s.restore.screen_size = 1.5f; });
  rig.clock->clear_sleeps();
  space::setup_glasses(app, true);
  rig.run_threads();
  const auto sleeps = rig.clock->sleeps();
  // No screen size control has been reported, so the thread looks 40 times with a pause in between
  // and then gives up. The saved 1.5 survives that, ready for a later try.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), space::kControlWaitNs), 40);
  EXPECT_EQ(settings::current(app).restore.screen_size, std::optional<float>(1.5f));

  // Screen layout: the saved size back first, then the wide canvas with its extras.
  ModeGlasses g;
  // Starts on the normal screen, so reaching the wide canvas takes a real switch.
  g.mode = 9;
  glasses().profile_slot.set(g.profile);
  glasses().controls_slot->set({{ControlId::ScreenSize, ControlState{1.0f, 0.5f, 2.0f}}});
  ::testing::internal::CaptureStdout();
  space::setup_glasses(app, false);
  rig.run_threads();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("[quon] gafas en Pantalla (lienzo ancho anclado)"),
            std::string::npos);
  EXPECT_EQ(glasses().controls().front().second.value, std::optional<float>(1.5f));
  EXPECT_EQ(settings::current(app).restore.screen_size, std::nullopt);
  std::lock_guard lock(g.mu);
  // Command 5 closes the extras of the wide canvas, so finding it last shows that the sequence ran
  // to its end.
  EXPECT_EQ(g.commands.back(), "5");
}

}  // namespace
