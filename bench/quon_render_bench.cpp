#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>

#include "base/testing/alloc_count.hpp"
#include "quon_render/space.hpp"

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

}  // namespace
