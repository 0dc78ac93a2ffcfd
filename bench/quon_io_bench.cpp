#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "quon_io/head.hpp"
#include "vorta/head_tracker.hpp"
#include "vorta/profiles.hpp"
#include "vorta/testing/imu_sim.hpp"

namespace {

using quon_io::head::Head;
using vorta::head_tracker::HeadTracker;
using Clock = std::chrono::steady_clock;

// A handle without threads of its own (a model without an IMU) on the machine's clock, with 3 s of a
// wobbling head already through its tracker; `feed` is what a USB thread does per report.
struct Rig {
  quon_io::head::HeadOwner head = Head::spawn(vorta::profiles::profile_for(vorta::profiles::Model::EpsonMoverioBt40),
                                              std::nullopt, quon_io::head::system_io());
  vorta::testing::ImuSim sim{[] {
    vorta::testing::SimConfig c;
    c.dt = 0.001;
    c.gyro_noise = 0.002;
    c.accel_noise = 0.02;
    return c;
  }()};

  Rig() {
    for (int i = 0; i < 3000; ++i) feed();
  }

  void feed() {
    const auto s = sim.next_imu(vorta::testing::wobble(sim.time(), 1, 0.3, 0.5));
    head->tracker.with([&](HeadTracker& t) { t.process(s); });
    head->last_sample_ns.store(head->elapsed_ns());
  }
};

// Times every display_pose call; the counters are the median and the 99th percentile of one call (the two
// clock reads around it included, about 40 ns).
void run_frames(benchmark::State& state, Rig& rig) {
  std::vector<double> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto pose = rig.head->display_pose();
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(pose);
    if (ns.size() < ns.capacity()) ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["p50_ns"] = ns[ns.size() / 2];
  state.counters["p99_ns"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)];
}

void BM_HeadDisplayPose(benchmark::State& state) {
  Rig rig;
  run_frames(state, rig);
}
BENCHMARK(BM_HeadDisplayPose);

// The same while a feeder thread takes the tracker's lock 1000 times a second to process a sample, as the USB
// thread does with glasses streaming at 1 kHz.
void BM_HeadDisplayPoseWithFeeder1kHz(benchmark::State& state) {
  Rig rig;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> fed{0};
  std::thread feeder([&] {
    auto next = Clock::now();
    while (!stop.load()) {
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
      rig.feed();
      ++fed;
    }
  });
  const auto start = Clock::now();
  run_frames(state, rig);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  feeder.join();
  state.counters["feeds_per_s"] = secs > 0 ? static_cast<double>(fed.load()) / secs : 0;
}
BENCHMARK(BM_HeadDisplayPoseWithFeeder1kHz)->MinTime(1.0);

}  // namespace
