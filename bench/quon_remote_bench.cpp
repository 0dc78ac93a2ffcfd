// Benchmarks of the phone-link protocol core.
#include <benchmark/benchmark.h>

#include "quon_remote/pairing.hpp"
#include "quon_remote/testing/phone_pairing.hpp"

namespace {

// One whole pairing, both sides: the host draws the code, the phone sends its message, the host answers, the
// phone confirms and checks the host's confirmation.
void BM_PairingWholeExchange(benchmark::State& state) {
  quon_remote::pairing::Context ctx{};
  for (size_t i = 0; i < ctx.size(); ++i) ctx[i] = static_cast<uint8_t>(i);
  for (auto _ : state) {
    auto host = quon_remote::pairing::HostPairing::create();
    quon_remote::testing::PhonePairing phone(host.code, ctx);
    auto reply = host.on_start(phone.message(), ctx);
    auto mac = phone.on_reply(*reply);
    auto done = host.on_confirm(*mac);
    if (!done || !phone.host_confirmed(*done)) state.SkipWithError("la confirmación no coincide");
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_PairingWholeExchange)->Unit(benchmark::kMicrosecond);

}  // namespace
