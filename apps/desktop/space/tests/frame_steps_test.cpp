// The compositor thread's loop with the application's frame steps, drawing offscreen (llvmpipe): a held chord
// hides the pointer and draws the world cursor and the arrange bar; the end of the thread shows the pointer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/file.hpp"
#include "base/testing/fake_clock.hpp"
#include "glasses/link.hpp"
#include "quon_io/testing/fake_net_glasses.hpp"
#include "quon_os/png.hpp"
#include "quon_render/engine.hpp"
#include "quon_render/os.hpp"
#include "quon_render/render/compositor.hpp"
#include "quon_render/render/gl.hpp"
#include "quon_render/render/gpu.hpp"
#include "quon_render/testing/fake_ports.hpp"
#include "quon_render/testing/llvmpipe.hpp"
#include "space/frame_loop.hpp"
#include "space/glasses_ports.hpp"
#include "space/overlays.hpp"
#include "space/space.hpp"
#include "store/settings.hpp"
#include "testing/fake_app.hpp"

namespace {

namespace space = quon_app_lib::space;
namespace gpu = quon_render::render::gpu;
using quon_app_lib::AppHandle;
using quon_app_lib::testing::FakeApp;
using quon_os::arrange::Poll;

// At this size the view centre, where a gesture without a known pointer position starts, is (480,
// 270), and the tests' pixel positions count from there.
constexpr std::uint32_t kW = 960;
constexpr std::uint32_t kH = 540;

// Runs render_loop on the test's own thread against scripted ports. The chord polls come from a
// queue, and running out of them is what stops the loop, so a test fills the queue first and
// checks the recorded calls and pixels after the loop returns.
class FrameStepsLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before open() makes a GL context, so that the context is a software one.
    quon_render::testing::force_llvmpipe();
    app.manage_new<quon_app_lib::settings::Store>(quon_app_lib::settings::Settings{});
    app.manage_new<quon_app_lib::link::GlassesLink>();
    space::Machine m;
    m.displays = displays.port();
    m.install_reconfigure = [](std::function<void()>) { return true; };
    // Drops background work, so nothing runs beside the loop. A test that needs such work replaces
    // the spawn port it goes through.
    m.spawn = [](std::function<void()>) {};
    m.clock = clock;
    // Has to be registered before the first lock_space, which would otherwise register the
    // system's machine.
    app.manage<space::Machine>(std::make_shared<space::Machine>(std::move(m)));

    auto ports = std::make_shared<space::GlassesPorts>();
    ports->clock = clock;
    ports->spawn = [](std::function<void()>) {};
    ports->accessibility_trusted = [] { return true; };
    ports->arrange_start = [] { return true; };
    ports->arrange_enable = [this](bool on) { enables.push_back(on); };
    ports->pointer_visible = [this](bool show) { visible.push_back(show); };
    ports->chord_held = [] { return false; };
    ports->arrange_poll = [this] {
      // A script of n polls gives n + 1 polls in all: the extra one repeats the last entry and
      // raises the stop flag. The last entry therefore takes effect twice, which matters when it
      // carries motion or a recentre.
      if (polls.empty()) {
        stop->store(true);  // the frame that polls last is the last one drawn
        return last_poll;
      }
      last_poll = polls.front();
      polls.pop_front();
      return last_poll;
    };
    // The pointer is over no display, so a gesture starts at the view centre.
    ports->pointer_on = [] { return std::optional<quon_os::pointer::On>(); };
    ports->pointer_warp = [](uint32_t, double, double) { return true; };
    ports->thread_cpu_ns = [] { return uint64_t{0}; };
    ports->language = [] { return std::string("es-ES"); };
    ports->measure = glasses_measure;
    app.manage<space::GlassesPorts>(ports);
  }

  // The engine of an open space (spatial: the Space layout) with one monitor, on an offscreen surface.
  void open(bool spatial) {
    auto ctx = gpu::GpuCtx::offscreen(kW, kH);
    ASSERT_TRUE(ctx) << ctx.error().message;
    auto compositor = quon_render::render::Compositor::make(
        std::move(*ctx), [](uint32_t) { return std::optional<std::pair<uint64_t, quon_render::port::FrameRef>>(); });
    ASSERT_TRUE(compositor) << compositor.error().message;
    (*compositor)->add_tile(7);
    quon_render::space::Space space(kW, kH, 700, spatial, 1, glasses_measure);
    // Display 7 at 1280 x 720 has to match the compositor's tile and the engine's shown display,
    // as all three refer to the same monitor.
    space.add_monitor(7, 1280, 720, 1, std::nullopt);
    registry = std::make_unique<quon_render::os::Registry>(capture.port());
    auto engine = std::make_unique<quon_render::engine::Engine>(
        std::move(space), std::vector<quon_render::engine::ShownDisplay>{{7, 1280, 720}}, std::move(*compositor),
        displays.port(), quon_render::os::capture::OsDisplayCapture(*registry));
    // The first lock_space builds the state. The temporary guard holds the lock until the end of
    // the statement, so the engine is put in place under it.
    space::lock_space(app)->engine = std::move(engine);
  }

  // The engine sits in the application's state, which outlives the registry and the fake ports
  // because members are destroyed in reverse order. It is dropped here while they still exist,
  // with its context made current so that its GL objects can be released. try_state avoids
  // building a space for a test that opened none.
  void TearDown() override {
    if (auto* s = app.try_state<space::Space>()) {
      std::lock_guard lock(s->mu);
      if (s->state && s->state->engine) {
        s->state->engine->compositor().gpu().make_current();
        s->state->engine.reset();
      }
    }
  }

  std::vector<std::uint8_t> read_back() {
    auto space = space::lock_space(app);
    auto& g = space->engine->compositor().gpu();
    g.make_current();
    // The cast holds because open() makes the context with an offscreen surface.
    return static_cast<gpu::OffscreenSurface&>(g.surface()).read_rgba();
  }

  FakeApp fake;
  AppHandle app = fake.handle();
  quon_render::space::Measure glasses_measure = [](std::string_view t, float size) {
    return 0.5f * size * static_cast<float>(t.size());
  };
  std::shared_ptr<base::testing::FakeClock> clock = std::make_shared<base::testing::FakeClock>();
  quon_render::testing::FakeDisplays displays;
  quon_render::testing::FakeCapture capture;
  std::unique_ptr<quon_render::os::Registry> registry;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::deque<Poll> polls;
  Poll last_poll;
  std::vector<bool> enables;
  std::vector<bool> visible;
};

TEST_F(FrameStepsLoop, AHeldChordDrawsTheCursorAndTheBarAndTheEndShowsThePointer) {
  // The cursor starts at the view centre and moves 100 px right (50 at gain 2).
  open(true);
  // The second poll has no motion, so its repeat at the stop leaves the cursor at (580, 270). The
  // chord is never released, and the pointer's return comes from the end of the loop.
  polls = {Poll{true, false, false, 50, 0}, Poll{true, false, false, 0, 0}};
  space::render_loop({app, stop, true, {}});
  ASSERT_FALSE(visible.empty());
  EXPECT_FALSE(visible.front());  // hidden at the gesture's start
  EXPECT_TRUE(visible.back());    // shown at the thread's end
  EXPECT_FALSE(enables.empty());
  EXPECT_FALSE(enables.back());  // the tap disarmed

  const std::vector<std::uint8_t> rgba = read_back();
  ASSERT_EQ(rgba.size(), std::size_t{kW} * kH * 4);
  const std::vector<std::uint8_t> png = quon_os::png::encode_rgba(kW, kH, rgba);
  std::filesystem::create_directories(QUON_PICTURES);
  EXPECT_TRUE(base::write_file_atomic(std::filesystem::path(QUON_PICTURES) / "loop-gesture.png",
                                      std::string_view(reinterpret_cast<const char*>(png.data()), png.size())));
  const auto at = [&](float x, float y) {
    // Rows of four-byte pixels: (580, 270) starts at (270 * 960 + 580) * 4 = 1039120. Fractions of
    // a coordinate are cut off.
    const std::size_t i = (static_cast<std::size_t>(y) * kW + static_cast<std::size_t>(x)) * 4;
    return std::array<int, 3>{rgba[i], rgba[i + 1], rgba[i + 2]};
  };
  // The disc's white rim, 7.5 px (15 s) from the cursor (580, 270) at s = 0.5.
  const float s = space::view_scale(kW);
  int rim = 0;
  // Samples x from 583.5 to 590.5, around the rim at 587.5, so a shift of a few pixels from
  // antialiasing does not matter. The smallest channel of a pixel is high only when the pixel is
  // near white, and the brightest sample counts.
  for (float x = 580 + 15.0f * s - 4; x <= 580 + 15.0f * s + 3; x += 1) {
    const auto px = at(x, 270);
    rim = std::max(rim, std::min({px[0], px[1], px[2]}));
  }
  EXPECT_GT(rim, 150);
  // Nothing white where the cursor started.
  const auto start = at(480, 270);
  EXPECT_LT(std::min({start[0], start[1], start[2]}), 100);
  // The bar near the top centre: something lit in its band.
  int lit = 0;
  // The band is 70 rows high at s = 0.5 and 120 pixels wide, 8400 pixels in all, of which more
  // than 50 must be lit.
  for (std::uint32_t y = 0; y < static_cast<std::uint32_t>(140 * s); ++y) {
    for (std::uint32_t x = kW / 2 - 60; x < kW / 2 + 60; ++x) {
      const auto px = at(static_cast<float>(x), static_cast<float>(y));
      lit += std::max({px[0], px[1], px[2]}) > 60;
    }
  }
  EXPECT_GT(lit, 50);
}

TEST_F(FrameStepsLoop, StoppingInTheMiddleOfAGestureLeavesThePointerShown) {
  open(true);
  polls = {Poll{true, false, false, 5, 0}};  // held on the frame the stop comes
  space::render_loop({app, stop, true, {}});
  ASSERT_FALSE(visible.empty());
  EXPECT_FALSE(visible.front());
  EXPECT_TRUE(visible.back());
}

TEST_F(FrameStepsLoop, RInTheScreenLayoutSendsTheRecentreCommandAndLeavesTheHead) {
  quon_io::testing::FakeNetGlasses glasses;
  std::mutex mu;
  std::vector<quon_io::command::Bytes> got;
  glasses.control.set_handler(quon_io::testing::answer_requests(
      [&](const quon_io::command::Bytes& r) -> std::optional<quon_io::command::Bytes> {
        // The lock keeps the record whole should the handler run on a thread of the fake glasses;
        // the check below takes it too.
        std::lock_guard lock(mu);
        got.push_back(r);
        return quon_io::testing::reply_frame(quon_io::command::Bytes{});
      }));
  auto& link = app.state<quon_app_lib::link::GlassesLink>();
  link.profile_slot.set(glasses.profile());
  quon_io::head::Io io{std::make_shared<base::testing::FakeClock>(), nullptr};
  auto head = std::make_shared<quon_io::head::Head>(std::nullopt, io);
  link.head_slot.set(quon_io::head::HeadOwner(head));
  // Serves as a marker: a recentre of the head would set it to true.
  head->tracker.with([](vorta::head_tracker::HeadTracker& t) { t.tracker.yaw_only = false; });
  // Runs the body in place, so the command has been sent by the time the loop returns. The spawn
  // from SetUp would drop it.
  app.state<space::GlassesPorts>().spawn = [](std::function<void()> body) { body(); };

  open(false);
  // The recentre is in the first poll only. The second is the one repeated at the stop, so exactly
  // one command is expected.
  polls = {Poll{true, false, true, 0, 0}, Poll{true, false, false, 0, 0}};
  space::render_loop({app, stop, false, {}});
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(got.size(), 1u);
    const auto [property, frame] = quon_app_lib::link::control_request_frame(glasses.profile(), 5, 1);
    ASSERT_GE(got[0].size(), 2u);
    // The request starts with the property number, high byte first.
    EXPECT_EQ((got[0][0] << 8) | got[0][1], property);
  }
  EXPECT_FALSE(head->tracker.with([](vorta::head_tracker::HeadTracker& t) { return t.tracker.yaw_only; }));
}

}  // namespace
