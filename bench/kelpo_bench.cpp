#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>

#include "base/unique.hpp"
#include "kelpo/optic.hpp"
#include "kelpo/station.hpp"
#include "kelpo/tags.hpp"
#include "kelpo/testing/sphere_render.hpp"
#include "kelpo/testing/tag_render.hpp"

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

// The station in tracking mode on the two-sphere frame: one scan, two searches, the sightings frame.
void BM_StationFrameTracking(benchmark::State& state) {
  const auto r = frame(true);
  kelpo::station::Memory memory;
  memory.colors = std::array<ColorEntry, 6>{kMagenta, kCyan, kMagenta, kMagenta, kMagenta, kMagenta};
  memory.focal = kelpo::station::Focal{600.0f, 1280, 720};
  kelpo::station::Station station(memory);
  for (auto _ : state) {
    auto out = station.frame(r.pixels, r.info, 0.0);
    if (out.spots.size() != 2) state.SkipWithError("a sphere was not found");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StationFrameTracking)->Unit(benchmark::kMillisecond);

// Tag finding on the clean 1280 x 720 frame with five tags, through kelpo::tags...
void BM_TagsFind(benchmark::State& state) {
  const auto scene = kelpo::testing::five_tags(0);
  const auto grey = kelpo::testing::render_tags(scene);
  kelpo::tags::Detector detector;
  for (auto _ : state) {
    auto tags = kelpo::tags::find(detector, grey, scene.width, scene.height);
    if (tags.size() != 5) state.SkipWithError("not all tags were found");
    benchmark::DoNotOptimize(tags);
  }
}
BENCHMARK(BM_TagsFind)->Unit(benchmark::kMillisecond)->UseRealTime();

// ... and through the bare library call with the same settings.
void BM_TagsBareLibrary(benchmark::State& state) {
  const auto scene = kelpo::testing::five_tags(0);
  auto grey = kelpo::testing::render_tags(scene);
  const base::Unique<apriltag_family_t, kelpo::tags::free_family> family{tag36h11_create()};
  const base::Unique<apriltag_detector_t, kelpo::tags::free_detector> detector{apriltag_detector_create()};
  apriltag_detector_t* td = detector.get();
  apriltag_detector_add_family(td, family.get());
  td->quad_decimate = 2.0f;
  td->nthreads = 1;
  td->quad_sigma = 0.0f;
  td->refine_edges = true;
  image_u8_t image{static_cast<int32_t>(scene.width), static_cast<int32_t>(scene.height),
                   static_cast<int32_t>(scene.width), grey.data()};
  for (auto _ : state) {
    const base::Unique<zarray_t, apriltag_detections_destroy> found{apriltag_detector_detect(td, &image)};
    if (zarray_size(found.get()) != 5) state.SkipWithError("not all tags were found");
  }
}
BENCHMARK(BM_TagsBareLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

// The grey conversion of a 1280 x 720 RGBA frame into a reused buffer.
void BM_ToGrey(benchmark::State& state) {
  const auto r = frame(false);
  std::vector<uint8_t> grey;
  for (auto _ : state) {
    kelpo::tags::to_grey(r.pixels, r.info.width, r.info.height, grey);
    benchmark::DoNotOptimize(grey.data());
  }
}
BENCHMARK(BM_ToGrey)->Unit(benchmark::kMicrosecond);

}  // namespace
