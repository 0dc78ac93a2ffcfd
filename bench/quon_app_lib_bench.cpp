#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kelpo/testing/light_scene.hpp"
#include "kelpo/testing/tag_render.hpp"
#include "mocap.hpp"
#include "quon_os/raster.hpp"
#include "render/overlays.hpp"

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
  namespace imp = quon_app_lib::render::imp;
  imp::SpaceState space(quon_render::monitors::Monitors(quon_render::monitors::SavedSpace::defaults(), false), {});
  space.screen_full_until = ~uint64_t{0};
  quon_render::engine::FrameOut last;
  quon_render::space::WindowOut window;
  window.display = 7;
  window.tile.corners = {{{600, 300}, {1300, 300}, {1300, 700}, {600, 700}}};
  last.windows = {window};
  last.pointed = 7;
  imp::OverlayInput in;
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
  imp::GuideState guide;
  guide.show = true;
  guide.first_frames = true;
  bool pressed = false;
  size_t draws = 0;
  for (auto _ : state) {
    const imp::OverlayOutput out = imp::build_overlays(in, space, guide, pressed);
    draws = out.scene.draws.size();
    benchmark::DoNotOptimize(out.scene.draws.data());
  }
  state.counters["draws"] = static_cast<double>(draws);
}
BENCHMARK(BM_GlassesOverlays)->Unit(benchmark::kMicrosecond);

}  // namespace
