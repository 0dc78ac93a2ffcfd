#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kelpo/testing/light_scene.hpp"
#include "kelpo/testing/tag_render.hpp"
#include "phone/mocap.hpp"
#include "quon_os/raster.hpp"
#include "space/overlays.hpp"

namespace {

using quon_app_lib::mocap::FrameState;
using quon_app_lib::mocap::process_frame;

// The worst case of one camera frame: colours and focal known (two sphere searches and a sightings frame) and
// tag mode on (grey conversion, tag finding, saturation test), with two spheres and three tags in view.
void BM_ProcessFrameWorstCase(benchmark::State& state) {
  const auto w = static_cast<uint32_t>(state.range(0));
  const auto h = static_cast<uint32_t>(state.range(1));
  kelpo::testing::LightScene spheres;
  spheres.width = w;
  spheres.height = h;
  spheres.fx = 0.8 * w;
  spheres.noise = 0;
  spheres.exposure = 32;
  spheres.spheres = {{{-0.08, 0.05, -0.6}, {255, 0, 255}}, {{0.1, -0.04, -0.55}, {0, 255, 255}}};
  const std::vector<uint8_t>& lit = spheres.frame();

  // Tags on the left half, spheres over them where they glow.
  kelpo::testing::TagScene tags;
  tags.width = w;
  tags.height = h;
  const double s = w / 1280.0;
  auto square = [s](double x, double y, double size) {
    return std::array<std::array<double, 2>, 4>{
        {{x * s, y * s}, {(x + size) * s, y * s}, {(x + size) * s, (y + size) * s}, {x * s, (y + size) * s}}};
  };
  tags.tags = {{0, square(60, 60, 140)}, {7, square(300, 120, 100)}, {42, square(120, 380, 160)}};
  std::vector<uint8_t> rgba = kelpo::testing::grey_to_rgba(kelpo::testing::render_tags(tags));
  for (size_t i = 0; i < rgba.size(); i += 4)
    if (!std::equal(&lit[i], &lit[i] + 3, spheres.background.begin())) std::copy_n(&lit[i], 3, &rgba[i]);

  FrameState st(0);
  std::array<kelpo::optic::ColorEntry, 6> table{};
  table[0] = {150, 15, 255, 32, 245, 32};
  table[1] = {90, 10, 255, 32, 245, 32};
  st.station.memory.colors = table;
  st.station.memory.focal = kelpo::station::Focal{static_cast<float>(spheres.fx), w, h};
  st.station.exposure_control = true;
  st.station.target(true);
  st.tags_on = true;
  const quon_os::camera::CameraFrame frame{std::chrono::milliseconds(3), rgba, w, h};
  uint64_t now = 0;
  // The detector is built at the first tag-mode frame (hundreds of milliseconds, once per session).
  process_frame(st, frame, now, now / 1000);
  for (auto _ : state) {
    now += 16'666'667;
    auto out = process_frame(st, frame, now, now / 1000);
    benchmark::DoNotOptimize(out);
  }
  // Check once, after the loop, that the frame held what it should.
  const auto out = process_frame(st, frame, now, now / 1000);
  size_t found = 0;
  for (const auto& m : out.datagrams)
    if (const auto* t = std::get_if<vorta::mocap::Tags>(&m.kind)) found = t->tags.size();
  if (found != 3 || !st.seeing) state.SkipWithError("the tags or the spheres were not found");
}
BENCHMARK(BM_ProcessFrameWorstCase)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();

// One glasses frame's overlays at 1920 x 1080: the arrange bar and the world cursor of a held gesture, a monitor
// under the cursor, the guide's arrange step and the screen-full notice, its text measured in the system font.
void BM_GlassesOverlays(benchmark::State& state) {
  quon_app_lib::space::SpaceState space(
      quon_render::monitors::Monitors(quon_render::monitors::SavedSpace::defaults(), false), {});
  space.screen_full_until = ~uint64_t{0};
  quon_render::engine::FrameOut last;
  quon_render::space::WindowOut window;
  window.display = 7;
  window.tile.corners = {{{600, 300}, {1300, 300}, {1300, 700}, {600, 700}}};
  last.windows = {window};
  last.pointed = 7;
  quon_app_lib::space::OverlayInput in;
  in.width = 1920;
  in.height = 1080;
  in.bar_pointer = {{900, 500}, true, quon_render::space::kArrangeUp};
  in.cursor = {900, 500};
  in.last = &last;
  in.now_ns = 1;
  in.tap_running = true;
  in.displays = 1;
  in.guide_measure = [](std::string_view text, float size) {
    return static_cast<float>(quon_os::raster::measure_text(text, size));
  };
  in.pointer_on = [] { return std::optional<quon_os::pointer::On>(); };
  quon_app_lib::space::GuideState guide;
  guide.show = true;
  guide.first_frames = true;
  bool pressed = false;
  size_t draws = 0;
  for (auto _ : state) {
    const quon_app_lib::space::OverlayOutput out = quon_app_lib::space::build_overlays(in, space, guide, pressed);
    draws = out.scene.draws.size();
    benchmark::DoNotOptimize(out.scene.draws.data());
  }
  state.counters["draws"] = static_cast<double>(draws);
}
BENCHMARK(BM_GlassesOverlays)->Unit(benchmark::kMicrosecond);

}  // namespace

// ---- one turn of the glasses' frame loop ----------------------------------------------------------------------

#include <chrono>
#include <map>
#include <memory>

#include "quon_io/head.hpp"
#include "quon_os/damage.hpp"
#include "quon_render/engine.hpp"
#include "quon_render/render/gl.hpp"
#include "quon_render/testing/fake_ports.hpp"
#include "vorta/head_tracker.hpp"
#include "vorta/profiles.hpp"
#include "vorta/testing/imu_sim.hpp"

namespace {

// The compositor thread's work per turn without the space lock and the posts: the head pose of a tracker fed by
// the IMU simulator (one sample per turn), Engine::frame with three 1920 x 1080 monitors of which one delivers a
// new captured frame, presented on a 1920 x 1080 offscreen surface on llvmpipe and ended with glFinish. The
// counters are the median and the 99th percentile of one turn. Arg 0: the new frame is a fresh picture without
// history (uploaded whole); Arg 1 "typing": one monitor's frame changed in a 256 x 64 area (only it uploaded);
// Arg 2 "video": all three monitors deliver a wholly changed frame every turn.
void BM_GlassesFrameTurn(benchmark::State& state) {
  const int load = static_cast<int>(state.range(0));
  setenv("GALLIUM_DRIVER", "llvmpipe", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  quon_io::head::HeadOwner head = quon_io::head::Head::spawn(
      vorta::profiles::profile_for(vorta::profiles::Model::EpsonMoverioBt40), std::nullopt, quon_io::head::system_io());
  vorta::testing::ImuSim sim{[] {
    vorta::testing::SimConfig c;
    c.dt = 0.001;
    return c;
  }()};
  auto feed = [&] {
    const auto s = sim.next_imu(vorta::testing::wobble(sim.time(), 1, 0.3, 0.5));
    head->tracker.with([&](vorta::head_tracker::HeadTracker& t) { t.process(s); });
    head->last_sample_ns.store(head->elapsed_ns());
  };
  for (int i = 0; i < 3000; ++i) feed();

  quon_render::testing::FakeCapture capture;
  quon_render::os::Registry registry{capture.port()};
  quon_render::testing::FakeDisplays screens;
  std::vector<quon_render::engine::ShownDisplay> shown;
  for (uint32_t d : {11u, 12u, 13u}) {
    screens.entries.push_back({d, false});
    screens.bounds[d] = {0, 0, 1920, 1080};
    screens.pixels[d] = {1920, 1080};
    shown.push_back({d, 1920, 1080});
    quon_render::os::capture::OsDisplayCapture(registry).start(d);
    capture.deliver(d, quon_render::port::make_frame(1920, 1080));
  }
  auto ctx = quon_render::render::gpu::GpuCtx::offscreen(1920, 1080);
  if (!ctx) return state.SkipWithError(ctx.error().message.c_str());
  auto compositor = quon_render::render::Compositor::make(
      std::move(*ctx), [&](uint32_t d) { return quon_render::os::capture::latest_frame(registry, d); });
  if (!compositor) return state.SkipWithError(compositor.error().message.c_str());
  quon_render::space::Space space(1920, 1080, 1400, true, quon_render::space::kEnglish,
                                  [](std::string_view t, float size) { return float(t.size()) * size * 0.5f; });
  for (size_t i = 0; i < shown.size(); ++i) {
    (*compositor)->add_tile(shown[i].display);
    space.add_monitor(shown[i].display, 1920, 1080, static_cast<uint32_t>(i + 1), std::nullopt);
  }
  quon_render::engine::Engine engine(std::move(space), shown, std::move(*compositor), screens.port(),
                                     quon_render::os::capture::OsDisplayCapture(registry));
  engine.follow_space();

  // Two pictures per monitor that differ in the typing area (typing) or everywhere (video).
  const quon_os::damage::Rect typing{800, 500, 256, 64};
  quon_os::damage::Damage changed;
  if (load == 1) {
    changed.add(typing);
  } else {
    changed.add_all();
  }
  auto picture = [&](uint8_t shade) {
    return quon_render::testing::pattern_frame(1920, 1080, 0, [&](uint32_t x, uint32_t y) {
      const bool inside = x >= typing.x && x < typing.right() && y >= typing.y && y < typing.bottom();
      const uint8_t s = load == 1 && !inside ? 90 : shade;
      return std::array<uint8_t, 4>{s, static_cast<uint8_t>(x), static_cast<uint8_t>(y), 255};
    });
  };
  const quon_render::port::FrameRef pictures[2] = {picture(90), picture(200)};
  std::map<uint32_t, quon_render::testing::CaptureFrames> streams;
  size_t turn = 0;
  auto deliver = [&] {
    if (load == 0) {
      capture.deliver(11, quon_render::port::make_frame(1920, 1080));
      return;
    }
    for (uint32_t d : {11u, 12u, 13u}) {
      if (load == 2 || d == 11) capture.deliver(d, streams[d].next(pictures[turn % 2], changed));
    }
    ++turn;
  };

  using Clock = std::chrono::steady_clock;
  std::vector<double> ms;
  uint64_t now_ms = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    feed();
    const std::array<float, 3> pose = head->display_pose().value_or(std::array<float, 3>{0, 0, 0});
    deliver();
    now_ms += 16;
    auto out = engine.frame(pose, now_ms, {{0, 0}, false, quon_render::space::kArrangeOff}, {});
    glFinish();
    benchmark::DoNotOptimize(out);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_GlassesFrameTurn)->ArgName("load")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
