#include <benchmark/benchmark.h>

#include "vorta/workspace.hpp"

namespace {

using namespace vorta::workspace;

// Thirty tiles with no place yet; each iteration places all of them on a fresh copy.
Workspace unplaced(std::uint32_t count) {
  Workspace ws;
  for (std::uint32_t id = 1; id <= count; ++id) {
    Tile t;
    t.id = id;
    t.kind = 4;
    ws.tiles.push_back(t);
  }
  return ws;
}

void BM_PlaceUnplacedSpace30(benchmark::State& state) {
  const Optics o{1920, 2000, 1920, 1080, 43.59f, 1, 1.6f, 0};
  const Workspace start = unplaced(30);
  for (auto _ : state) {
    Workspace ws = start;
    ws.place_unplaced(o);
    benchmark::DoNotOptimize(ws.tiles.data());
  }
}
BENCHMARK(BM_PlaceUnplacedSpace30);

void BM_PlaceUnplacedFlat30(benchmark::State& state) {
  const Optics o{1920, 1000, 1920, 1080, 39.1f, 1, 1, 1};
  const Workspace start = unplaced(30);
  for (auto _ : state) {
    Workspace ws = start;
    ws.place_unplaced(o);
    benchmark::DoNotOptimize(ws.tiles.data());
  }
}
BENCHMARK(BM_PlaceUnplacedFlat30);
}  // namespace

#include <array>
#include <cmath>
#include <vector>

#include "vorta/anchor.hpp"
#include "vorta/bias.hpp"
#include "vorta/predict.hpp"
#include "vorta/testing/imu_sim.hpp"

namespace {

using vorta::testing::ImuSim;
using vorta::testing::SimSample;

constexpr int kRate = 256;  // samples per second of the simulated IMU

// A stream of `seconds` of samples; `still(t)` says whether the head rests at time t, otherwise it wobbles.
template <class Still>
std::vector<SimSample> stream(double seconds, Still still) {
  ImuSim sim({.bias = {0.003, -0.002, 0.001}, .temp = 36.0, .gyro_noise = 0.001, .accel_noise = 0.02});
  std::vector<SimSample> out;
  const int n = static_cast<int>(seconds * kRate);
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    const double t = sim.time();
    out.push_back(sim.next(still(t) ? std::array<double, 3>{} : vorta::testing::wobble(t, 1, 0.1, 2.0)));
  }
  return out;
}

void feed(vorta::bias::BiasKalman& f, const SimSample& s) {
  benchmark::DoNotOptimize(f.step(s.gyro, s.accel, s.temp, s.dt));
}

// Per sample, amortised over still windows: every window close runs a still-window measurement.
void BM_BiasKalmanStepStill(benchmark::State& state) {
  const auto samples = stream(30, [](double) { return true; });
  vorta::bias::BiasKalman f;
  std::size_t i = 0;
  for (auto _ : state) {
    feed(f, samples[i]);
    if (++i == samples.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BiasKalmanStepStill);

// Per sample, amortised over a cycle of 22 s: still, 20 s of motion with the rotation integration running,
// then still windows whose first close runs a rotation closure.
void BM_BiasKalmanStepWithClosures(benchmark::State& state) {
  const auto samples = stream(22, [](double t) { return t < 0.5 || t >= 20.5; });
  vorta::bias::BiasKalman f;
  std::size_t i = 0;
  for (auto _ : state) {
    feed(f, samples[i]);
    if (++i == samples.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BiasKalmanStepWithClosures);

// One half-second window (128 samples) whose close runs the rotation closure and re-anchors.
void BM_BiasKalmanClosureWindow(benchmark::State& state) {
  const auto samples = stream(21, [](double t) { return t < 0.5 || t >= 20.5; });
  const std::size_t last = samples.size() - kRate / 2;
  vorta::bias::BiasKalman before;
  for (std::size_t i = 0; i < last; ++i) feed(before, samples[i]);
  {
    vorta::bias::BiasKalman check = before;
    for (std::size_t i = last; i < samples.size(); ++i) feed(check, samples[i]);
    if (before.integration_time() < 20.0 || check.integration_time() != 0.0) {
      state.SkipWithError("the window does not close a rotation closure");
      return;
    }
  }
  for (auto _ : state) {
    vorta::bias::BiasKalman f = before;
    for (std::size_t i = last; i < samples.size(); ++i) feed(f, samples[i]);
    benchmark::DoNotOptimize(f.state());
  }
  state.SetItemsProcessed(state.iterations() * (kRate / 2));
}
BENCHMARK(BM_BiasKalmanClosureWindow);

void BM_AxisPredictorVelAccel(benchmark::State& state) {
  vorta::predict::AxisPredictor p;
  for (int i = 0; i < 24; ++i) p.push(i / 1000.0, static_cast<float>(20 * std::sin(i * 0.01)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(p.vel_accel());
  }
}
BENCHMARK(BM_AxisPredictorVelAccel);

void BM_AnchorEngineStep(benchmark::State& state) {
  vorta::anchor::AnchorEngine e(static_cast<std::uint8_t>(state.range(0)), 8.0f);
  std::array<vorta::anchor::PoseValues, 256> poses;
  for (std::size_t i = 0; i < poses.size(); ++i) {
    const float t = static_cast<float>(i) / 90.0f;
    const float yaw = 30 * std::sin(t);
    const float rate = 30 * std::cos(t);
    poses[i] = {yaw, 5 * std::sin(2 * t), 1, rate, 10 * std::cos(2 * t), 0, -yaw, 0, 0, std::fabs(rate), 2};
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(e.step(poses[i], 1.0f / 90, 0.018f, 0.004f));
    i = (i + 1) % poses.size();
  }
}
BENCHMARK(BM_AnchorEngineStep)->Arg(1)->Arg(2)->Arg(3);

}  // namespace
