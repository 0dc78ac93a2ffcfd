// Benchmarks of the phone-link protocol core: pairing, and the wire codec (encode and decode of the
// messages a session sends most or that carry lists).
#include <benchmark/benchmark.h>

#include <span>
#include <vector>

#include "quon_remote/msg.hpp"
#include "quon_remote/pairing.hpp"
#include "quon_remote/testing/phone_pairing.hpp"
#include "quon_remote/wire.hpp"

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


namespace {

using namespace quon_remote;

msg::HostMsg displays_of_four() {
  msg::host_msg::Displays m;
  for (uint32_t i = 0; i < 4; ++i) {
    m.displays.push_back(msg::DisplayInfo{.id = 69'733'632 + i,
                                          .name = i == 0 ? "Pantalla integrada" : "Quonix " + std::to_string(i),
                                          .width = 2560,
                                          .height = 1600,
                                          .refresh_hz = 60,
                                          .is_virtual = static_cast<uint8_t>(i == 0 ? 0 : 1),
                                          .is_main = i == 0,
                                          .x = static_cast<int32_t>(i) * 1440 - 1440,
                                          .y = -120,
                                          .width_pt = 1440,
                                          .height_pt = 900});
  }
  m.can_add = true;
  return m;
}

msg::PhoneMsg arrange_of_eight() {
  msg::phone_msg::Arrange m;
  for (uint32_t i = 0; i < 8; ++i) {
    m.placed.push_back({.id = 69'733'632 + i,
                        .yaw = -0.9f + 0.25f * static_cast<float>(i),
                        .pitch = 0.05f * static_cast<float>(i % 3),
                        .ang_w = 0.62f,
                        .ang_h = 0.39f});
  }
  return m;
}

msg::HostDatagram cursor_datagram() {
  return msg::host_datagram::Cursor{.seq = 123'456, .display = 69'733'632, .x = 0.4375f, .y = 0.8125f, .echo = 98'765};
}

template <class M>
void encode_bench(benchmark::State& state, const M& m) {
  for (auto _ : state) {
    auto bytes = wire::encode(m);
    benchmark::DoNotOptimize(bytes.data());
  }
}

template <class M>
void decode_bench(benchmark::State& state, const M& m) {
  const std::vector<uint8_t> frame = wire::encode(m);
  const auto payload = std::span(frame).subspan(4);
  for (auto _ : state) {
    auto back = wire::decode_as<M>(payload);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

void BM_EncodeDisplays4(benchmark::State& s) { encode_bench(s, displays_of_four()); }
void BM_DecodeDisplays4(benchmark::State& s) { decode_bench(s, displays_of_four()); }
void BM_EncodeArrange8(benchmark::State& s) { encode_bench(s, arrange_of_eight()); }
void BM_DecodeArrange8(benchmark::State& s) { decode_bench(s, arrange_of_eight()); }
void BM_EncodeCursorDatagram(benchmark::State& s) { encode_bench(s, cursor_datagram()); }
void BM_DecodeCursorDatagram(benchmark::State& s) { decode_bench(s, cursor_datagram()); }

BENCHMARK(BM_EncodeDisplays4);
BENCHMARK(BM_DecodeDisplays4);
BENCHMARK(BM_EncodeArrange8);
BENCHMARK(BM_DecodeArrange8);
BENCHMARK(BM_EncodeCursorDatagram);
BENCHMARK(BM_DecodeCursorDatagram);

}  // namespace
