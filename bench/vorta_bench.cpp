// Benchmarks of libs/vorta. Run with scripts/bench vorta.
#include <benchmark/benchmark.h>

#include <vector>

#include "vorta/hid.hpp"
#include "vorta/imu.hpp"
#include "vorta/profiles.hpp"
#include "vorta/testing/alloc_counter.hpp"
#include "vorta/testing/imu_reports.hpp"

namespace {

namespace vt = vorta::testing;

// Reports the heap allocations per iteration next to the time.
class AllocCounter {
 public:
  explicit AllocCounter(benchmark::State& state) : state_(state), start_(vt::allocation_count()) {}
  ~AllocCounter() {
    const double n = static_cast<double>(vt::allocation_count() - start_);
    state_.counters["allocs/iter"] = n / static_cast<double>(state_.iterations());
  }

 private:
  benchmark::State& state_;
  uint64_t start_;
};

// One report per family; a report whose time never changes decodes the same way every time.
std::vector<vt::Report> reports_for(int family) {
  switch (family) {
    case 1:
      return {vt::air_report(1000, 1325, 1, 16, {160, -320, 480}, 1, 1000, {1000, -500, 0})};
    case 2:
      return {vt::light_report(1000, 1, 1000, {10000, -20000, 0}, 1, 1000, {0, 0, -1000})};
    case 3:
    case 4:
      return {vt::framed_report(500, {0.1f, 0.2f, 0.3f}, {0, -1, 0.5f})};
    case 6:
      return {vt::family6_sample(5000, {0.5f, 9.8f, -0.25f}, {0.1f, 0.2f, -0.3f})};
    case 7:
      return {vt::family7_report(777, {1000, 2000, -3000}, {100, -16384, 200})};
    case 8:
    case 9:
      return {vt::ray_imu_report(12345, {0.1f, 9.8f, 0.2f}, {10, 20, 30}, 36.5f)};
    default:
      return {};
  }
}

void BM_ImuDecoderFeed(benchmark::State& state) {
  const int family = static_cast<int>(state.range(0));
  const auto reports = reports_for(family);
  vorta::hid::ImuDecoder decoder(static_cast<uint8_t>(family));
  if (family == 8) decoder.feed(vt::ray_status_report('9'));  // the tilted sub-model: the longest path
  size_t samples = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      auto s = decoder.feed(reports[0]);
      benchmark::DoNotOptimize(s);
      samples += s.has_value();
    }
  }
  if (samples != static_cast<size_t>(state.iterations())) state.SkipWithError("a report did not decode");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImuDecoderFeed)->ArgName("family")->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(6)->Arg(7)->Arg(8)->Arg(9);

// Family 6 in halves: two reports per sample, paired by timestamp.
void BM_ImuDecoderFeedFamily6Halves(benchmark::State& state) {
  const auto acc = vt::family6_half(1, 6, {0.5f, 9.8f, -0.25f});
  const auto rate = vt::family6_half(2, 6, {0.1f, 0.2f, -0.3f});
  vorta::hid::ImuDecoder decoder(6);
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      benchmark::DoNotOptimize(decoder.feed(acc));
      auto s = decoder.feed(rate);
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImuDecoderFeedFamily6Halves);

// scan over 4 KiB of the network stream: 30 whole frames and the torn head of the next.
void BM_ImuScan4KiB(benchmark::State& state) {
  const auto layout = vorta::profiles::profile_for(vorta::profiles::Model::XrealOne).net_imu;
  std::vector<uint8_t> buffer;
  for (uint64_t i = 1; buffer.size() + 134 <= 4096; ++i) {
    const auto f = vt::net_frame(i % 2 ? 0x28 : 0x27, i * 1'000'000, 11, {0.1f, -0.2f, 0.3f}, {0, -9.8f, 0.5f}, 30);
    buffer.insert(buffer.end(), f.begin(), f.end());
  }
  const auto tail = vt::net_frame(0x28, 999, 11, {0, 0, 0}, {0, 0, 9.8f}, 30);
  buffer.insert(buffer.end(), tail.begin(), tail.begin() + static_cast<ptrdiff_t>(4096 - buffer.size()));

  size_t samples = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      auto res = vorta::imu::scan(buffer, layout);
      samples = res.samples.size();
      benchmark::DoNotOptimize(res);
    }
  }
  if (samples != 30) state.SkipWithError("expected 30 samples");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buffer.size()));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samples));
}
BENCHMARK(BM_ImuScan4KiB);

}  // namespace
