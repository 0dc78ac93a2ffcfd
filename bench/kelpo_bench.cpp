#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "kelpo/optic.hpp"
#include "kelpo/testing/sphere_render.hpp"

namespace {

using kelpo::optic::ColorEntry;
using kelpo::testing::render_sphere;
using kelpo::testing::SphereScene;

const ColorEntry kMagenta{150, 15, 255, 64, 240, 32};
const ColorEntry kCyan{90, 10, 255, 64, 240, 32};

// A noisy 1280 x 720 RGBA camera frame with a magenta sphere 0.5 m away, and optionally a cyan one.
kelpo::testing::Rendered frame(bool two) {
  SphereScene a;
  a.centre = {-0.1, 0.02, -0.5};
  a.noise = 8;
  a.blur_sigma = 1.0;
  auto r = render_sphere(a);
  if (two) {
    SphereScene b = a;
    b.centre = {0.15, -0.03, -0.7};
    b.color = {0, 255, 255};
    b.seed = 2;
    const auto rb = render_sphere(b);
    // Where the second sphere's frame differs from the same frame without it (the sphere behind the
    // camera: background and the same noise), take its pixels.
    SphereScene bare_b = b;
    bare_b.centre = {0.0, 0.0, 5.0};
    const auto bgb = render_sphere(bare_b);
    for (size_t i = 0; i < r.pixels.size(); ++i)
      if (rb.pixels[i] != bgb.pixels[i]) r.pixels[i] = rb.pixels[i];
  }
  return r;
}

void BM_FindSphere(benchmark::State& state) {
  const auto r = frame(false);
  const SphereScene scene;
  const auto cam = kelpo::testing::camera_of(scene);
  for (auto _ : state) {
    auto s = kelpo::optic::find_sphere(r.pixels, r.info, kMagenta, cam);
    if (!s) state.SkipWithError("no sphere found");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FindSphere)->Unit(benchmark::kMillisecond);

// The station's cost per frame: one scan, then a search for each of the two targets.
void BM_TwoSearchesPerFrame(benchmark::State& state) {
  const auto r = frame(true);
  const SphereScene scene;
  const auto cam = kelpo::testing::camera_of(scene);
  for (auto _ : state) {
    const auto scan = kelpo::optic::scan(r.pixels, r.info);
    auto s0 = kelpo::optic::find_sphere(*scan, kMagenta, cam);
    auto s1 = kelpo::optic::find_sphere(*scan, kCyan, cam);
    if (!s0 || !s1) state.SkipWithError("a sphere was not found");
    benchmark::DoNotOptimize(s0);
    benchmark::DoNotOptimize(s1);
  }
}
BENCHMARK(BM_TwoSearchesPerFrame)->Unit(benchmark::kMillisecond);

void BM_Scan(benchmark::State& state) {
  const auto r = frame(false);
  for (auto _ : state) {
    auto scan = kelpo::optic::scan(r.pixels, r.info);
    benchmark::DoNotOptimize(scan);
  }
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond);

}  // namespace
