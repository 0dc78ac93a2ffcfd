/*
 * Times the compositor's quad maths on one fixed quad, first each call alone and then the three
 * calls together as one monitor's frame.
 */
#include <benchmark/benchmark.h>

#include "quon_compositor/quad.hpp"

namespace {

using namespace quon_compositor::quad;

// Opposite sides are not parallel, so the mapping needs real perspective terms, not just an affine
// transform.
const Quad kQuad{Point{412.5f, 180.25f}, Point{1508.0f, 210.75f}, Point{1490.5f, 905.0f}, Point{430.0f, 870.5f}};

void BM_SquareToQuad(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(square_to_quad(kQuad));
  }
}
BENCHMARK(BM_SquareToQuad);

void BM_Unapply(benchmark::State& state) {
  // Dereferenced unchecked: kQuad must stay a quad that square_to_quad accepts.
  const Homography h = *square_to_quad(kQuad);
  float x = 960.0f;
  for (auto _ : state) {
    // Makes the compiler assume x may have changed, so unapply cannot be computed once and hoisted
    // out of the loop.
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(unapply(h, x, 540.0f));
  }
}
BENCHMARK(BM_Unapply);

void BM_CaptureNeed(benchmark::State& state) {
  // 1095.5 equals 1508.0 - 412.5, the x distance between kQuad's first two corners.
  const ViewQuad q{kQuad, 1095.5f};
  for (auto _ : state) {
    benchmark::DoNotOptimize(capture_need(q, 3840, 2160, 1920, 1080));
  }
}
BENCHMARK(BM_CaptureNeed);

// What one drawn monitor costs per frame: its transform, its capture size and one pointer carried back.
void BM_QuadPerMonitorFrame(benchmark::State& state) {
  const ViewQuad q{kQuad, 1095.5f};
  for (auto _ : state) {
    const auto h = square_to_quad(q.quad);
    benchmark::DoNotOptimize(unapply(*h, 960.0f, 540.0f));
    benchmark::DoNotOptimize(capture_need(q, 3840, 2160, 1920, 1080));
  }
}
BENCHMARK(BM_QuadPerMonitorFrame);

}  // namespace
