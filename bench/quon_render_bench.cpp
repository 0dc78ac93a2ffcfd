#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "base/testing/alloc_count.hpp"
#include "quon_render/arrange_bar.hpp"
#include "quon_render/guide.hpp"
#include "quon_render/render/gpu.hpp"
#include "quon_render/render/quad_pipe.hpp"
#include "quon_render/render/tiles.hpp"
#include "quon_render/space.hpp"
#include "quon_render/testing/fake_ports.hpp"

namespace {

using quon_render::space::PointerIn;
using quon_render::space::Space;

// Reports the heap allocations per iteration next to the time.
class AllocCounter {
 public:
  explicit AllocCounter(benchmark::State& state) : state_(state), start_(base::testing::allocation_count()) {}
  ~AllocCounter() {
    const double n = static_cast<double>(base::testing::allocation_count() - start_);
    state_.counters["allocs/iter"] = n / static_cast<double>(state_.iterations());
  }

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

float measure(std::string_view text, float size) { return static_cast<float>(text.size()) * size * 0.5f; }

// A space-kind space of `count` monitors (one per slot), the pointer resting on the front one with its chrome
// open, after a few frames so that every chrome has been built once.
struct Setup {
  Space space{1920, 1080, 1400, true, 1, measure};
  std::uint64_t now = 0;
  PointerIn pointer{{960, 540}, 1, 0};

  explicit Setup(std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) space.add_monitor(100 + i, 1920, 1080, i + 1, std::nullopt);
    for (int i = 0; i < 4; ++i) frame();
  }
  quon_render::space::TickOut frame() {
    now += 16;
    return space.tick({2.0f, -1.0f, 0.0f}, now, pointer);
  }
};

// The steady frame: the pointer present and still, no chrome scene rebuilt.
void BM_SpaceTickSteady(benchmark::State& state) {
  Setup s(static_cast<std::uint32_t>(state.range(0)));
  std::size_t scenes = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      auto out = s.frame();
      for (const auto& w : out.windows) scenes += w.chrome_scene ? 1 : 0;
      benchmark::DoNotOptimize(out.windows.data());
    }
  }
  state.counters["scenes/iter"] = static_cast<double>(scenes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SpaceTickSteady)->ArgName("monitors")->Arg(3)->Arg(10);

// The frame after the chrome inputs were dropped (pointer input reappearing, a re-layout): every window's
// chrome scene is built again; the chrome configurations stay cached.
void BM_SpaceTickRebuild(benchmark::State& state) {
  Setup s(static_cast<std::uint32_t>(state.range(0)));
  std::size_t scenes = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      s.space.views.clear();
      auto out = s.frame();
      for (const auto& w : out.windows) scenes += w.chrome_scene ? 1 : 0;
      benchmark::DoNotOptimize(out.windows.data());
    }
  }
  state.counters["scenes/iter"] = static_cast<double>(scenes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SpaceTickRebuild)->ArgName("monitors")->Arg(3)->Arg(10);

// ---- GPU, offscreen on llvmpipe: a 1920 x 1080 sRGB target, three 1080p tiles side by side in perspective.

struct GpuSetup {
  std::unique_ptr<quon_render::render::gpu::GpuCtx> gpu;
  std::unique_ptr<quon_render::render::quad_pipe::QuadPipe> pipe;
  std::unique_ptr<quon_render::render::tiles::TileLayer> tiles;
  std::map<std::uint32_t, std::pair<std::uint64_t, quon_render::port::FrameRef>> newest;
  std::string error;

  GpuSetup() {
    setenv("GALLIUM_DRIVER", "llvmpipe", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    auto g = quon_render::render::gpu::GpuCtx::offscreen(1920, 1080);
    if (!g) {
      error = g.error().message;
      return;
    }
    gpu = std::make_unique<quon_render::render::gpu::GpuCtx>(std::move(*g));
    auto p = quon_render::render::quad_pipe::QuadPipe::make(*gpu);
    if (!p) {
      error = p.error().message;
      return;
    }
    pipe = std::make_unique<quon_render::render::quad_pipe::QuadPipe>(std::move(*p));
    tiles = std::make_unique<quon_render::render::tiles::TileLayer>(
        [this](std::uint32_t d) -> std::optional<std::pair<std::uint64_t, quon_render::port::FrameRef>> {
          const auto it = newest.find(d);
          if (it == newest.end()) return std::nullopt;
          return it->second;
        });
    for (std::uint32_t d = 1; d <= 3; ++d) {
      tiles->add(*gpu, d);
      const float x = 40.0f + static_cast<float>(d - 1) * 620.0f;
      quon_render::QuadPlacement p;
      p.visible = true;
      p.corners = {quon_render::SurfacePoint{x, 300}, {x + 600, 280}, {x + 600, 640}, {x, 620}};
      p.width_px = 600;
      p.height_px = 340;
      p.radius_px = 9;
      p.opacity = 1;
      tiles->place(*gpu, d, p);
      frame(d, static_cast<std::uint8_t>(d * 40));
    }
    tiles->update(*gpu, *pipe);
  }

  // A new 1080p frame for display d.
  void frame(std::uint32_t d, std::uint8_t grey) {
    auto& n = newest[d];
    n = {n.first + 1, quon_render::testing::pattern_frame(1920, 1080, 0, [grey](std::uint32_t x, std::uint32_t y) {
           return std::array<std::uint8_t, 4>{grey, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 255};
         })};
  }

  void draw() {
    gpu->acquire();
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    pipe->bind();
    for (std::uint32_t d = 1; d <= 3; ++d) tiles->draw(*pipe, d);
  }
};

// TileLayer::update taking one new 1920 x 1080 frame (the upload), ended with glFinish.
void BM_TileUpdate1080p(benchmark::State& state) {
  GpuSetup s;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  s.frame(1, 10);
  const quon_render::port::FrameRef f = s.newest[1].second;
  for (auto _ : state) {
    s.newest[1] = {s.newest[1].first + 1, f};
    benchmark::DoNotOptimize(s.tiles->update(*s.gpu, *s.pipe));
    glFinish();
  }
}
BENCHMARK(BM_TileUpdate1080p)->Unit(benchmark::kMillisecond);

// Three placed 1080p tiles drawn into the 1920 x 1080 target, with (Arg 1) or without (Arg 0) one new frame
// uploaded first, ended with glFinish.
void BM_ThreeTilesFrame(benchmark::State& state) {
  GpuSetup s;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const bool upload = state.range(0) != 0;
  s.frame(2, 90);
  const quon_render::port::FrameRef f = s.newest[2].second;
  for (auto _ : state) {
    if (upload) {
      s.newest[2] = {s.newest[2].first + 1, f};
      s.tiles->update(*s.gpu, *s.pipe);
    }
    s.draw();
    glFinish();
  }
}
BENCHMARK(BM_ThreeTilesFrame)->ArgName("upload")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The arrange bar of a frame with the chord held and the pointer resting on "bar:center": built, hit, built
// again with that button lit.
void BM_ArrangeBarFrame(benchmark::State& state) {
  quon_render::arrange_bar::ArrangeBar bar;
  bool pressed = false;
  AllocCounter allocs(state);
  for (auto _ : state) {
    bar.frame(pressed, 960, 60, quon_render::arrange_bar::kChordHeld, true, quon_render::arrange_bar::kSpaceKind, 1920);
    benchmark::DoNotOptimize(bar.draws.data());
  }
}
BENCHMARK(BM_ArrangeBarFrame);

// The guide's look step on two monitors, the target not yet reached: one frame and its scene.
void BM_GuideShowingFrame(benchmark::State& state) {
  using namespace quon_render::guide;
  std::vector<quon_render::space::WindowOut> monitors(2);
  const float xs[] = {660, 1400};
  for (std::size_t i = 0; i < 2; ++i) {
    const float x = xs[i];
    monitors[i].display = static_cast<std::uint32_t>(i + 1);
    monitors[i].tile.corners = {{{x, 240}, {x + 600, 240}, {x + 600, 840}, {x, 840}}};
  }
  Guide guide(true, 2, 0);
  GuideInput in;
  in.monitors = monitors;
  in.view_width = 1920;
  in.view_height = 1080;
  AllocCounter allocs(state);
  for (auto _ : state) {
    in.now += 16;
    const GuideView view = guide.frame(in);
    const auto nodes = guide_scene(view, 0, measure, 1920, 1080);
    benchmark::DoNotOptimize(nodes.data());
  }
  if (!std::holds_alternative<Showing>(guide.frame(in))) state.SkipWithError("the guide left its look step");
}
BENCHMARK(BM_GuideShowingFrame);

}  // namespace
