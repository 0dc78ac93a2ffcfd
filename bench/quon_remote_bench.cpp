// Benchmarks of the phone-link protocol core: pairing, the wire codec (encode and decode of the messages a
// session sends most or that carry lists), the rate pacer, and the lossless refinement path (PNG tiles, the
// photograph test, the block grid).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "quon_remote/msg.hpp"
#include "quon_remote/pairing.hpp"
#include "quon_remote/qos.hpp"
#include "quon_remote/refine.hpp"
#include "quon_remote/region.hpp"
#include "quon_remote/testing/libpng_tiles.hpp"
#include "quon_remote/testing/phone_pairing.hpp"
#include "quon_remote/tiles.hpp"
#include "quon_remote/wire.hpp"

namespace {

// One whole pairing, both sides: the host draws the code, the phone sends its message, the host answers, the
// phone confirms and checks the host's confirmation.
void BM_PairingWholeExchange(benchmark::State& state) {
  // Both sides are handed these same bytes, the phone in its constructor and the host in on_start.
  quon_remote::pairing::Context ctx{};
  for (size_t i = 0; i < ctx.size(); ++i) ctx[i] = static_cast<uint8_t>(i);
  for (auto _ : state) {
    // A new host per iteration keeps the drawing of the code inside the timed part and lets no
    // state of a finished pairing reach the next one.
    auto host = quon_remote::pairing::HostPairing::create().value();
    quon_remote::testing::PhonePairing phone(host.code, ctx);
    auto reply = host.on_start(phone.message(), ctx);
    auto mac = phone.on_reply(*reply);
    auto done = host.on_confirm(*mac);
    // Both directions are checked: done is empty when the host turns down the phone's
    // confirmation, and host_confirmed tests the one that came back.
    if (!done || !phone.host_confirmed(*done)) state.SkipWithError("la confirmación no coincide");
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_PairingWholeExchange)->Unit(benchmark::kMicrosecond);
}  // namespace

namespace {

using namespace quon_remote;

// The return type turns the struct into the general HostMsg, so the templates below deduce that
// type and decode_as has to find out which message it holds.
msg::HostMsg displays_of_four() {
  msg::host_msg::Displays m;
  for (uint32_t i = 0; i < 4; ++i) {
    // Display 0 is the built-in, main one and the other three are virtual. The origins step by the
    // width in points, so the displays stand edge to edge at x = -1440, 0, 1440 and 2880. The
    // index is cast to a signed type first because the unsigned 0 * 1440 - 1440 would wrap around.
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
    // Yaw runs from -0.9 to 0.85 in steps of 0.25, and pitch cycles through 0, 0.05 and 0.10.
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

// The caller builds the message before the loop, so only encoding is timed, together with the
// creation and release of its result.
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
  // The payload starts after the frame's first four bytes. It is a view into frame, which must
  // therefore outlive the loop.
  const auto payload = std::span(frame).subspan(4);
  for (auto _ : state) {
    auto back = wire::decode_as<M>(payload);
    benchmark::DoNotOptimize(back);
  }
  // The rate counts payload bytes alone, without the four that were skipped.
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

namespace {

using namespace quon_remote;

// The pixel generators and the encoder calls share this size. At three bytes a pixel, a block is
// 256 * 64 * 3 = 49,152 bytes.
constexpr uint16_t kTileW = 256;
constexpr uint16_t kTileH = 64;

// Dark glyph-like marks on a light background, with a little colour at the strokes' edges.
std::vector<uint8_t> text_block() {
  std::vector<uint8_t> v(size_t{kTileW} * kTileH * 3, 0xF4);
  for (uint32_t y = 0; y < kTileH; ++y) {
    for (uint32_t x = 0; x < kTileW; ++x) {
      // In each band of 16 rows only rows 4 to 12 carry marks, and the last 6 of every 40 columns
      // stay blank like gaps between words. The middle test marks 4 of any 11 neighbouring columns
      // and shifts with y, which gives slanted strokes: at y = 4, x = 0 gives 12 % 11 = 1 and is
      // marked, x = 1 gives 19 % 11 = 8 and is not.
      if ((y % 16 > 3 && y % 16 < 13) && ((x * 7 + y * 3) % 11 < 4) && (x % 40 < 34)) {
        uint8_t* p = &v[(size_t{y} * kTileW + x) * 3];
        p[0] = 0x20;
        p[1] = 0x22;
        // Blue takes the values 0x28, 0x58 and 0x88 in turn, so the block has just four colours,
        // counting the background.
        p[2] = static_cast<uint8_t>(0x28 + (x % 3) * 0x30);
      }
    }
  }
  return v;
}

// Smooth shading with sensor-like noise: nearly every pixel its own colour.
std::vector<uint8_t> photo_block() {
  // The fixed seed repeats the same noise from run to run. One number is drawn per channel, so
  // reordering the loops would change the picture.
  std::mt19937 rng(7);
  std::vector<uint8_t> v(size_t{kTileW} * kTileH * 3);
  for (uint32_t y = 0; y < kTileH; ++y) {
    for (uint32_t x = 0; x < kTileW; ++x) {
      for (uint32_t c = 0; c < 3; ++c) {
        // The wave stays within 128 ± 90, that is 38 to 218. Using c in both the frequency and the
        // phase makes the three channels vary apart from each other.
        const double base = 128 + 90 * std::sin(0.021 * x * (c + 1) + 0.05 * y) * std::cos(0.013 * y + c);
        // The remainder is cast to int before 6 is taken away, so the noise can be negative: it
        // runs from -6 to 6.
        const int noisy = static_cast<int>(base) + static_cast<int>(rng() % 13) - 6;
        // With the present constants the values stay within 32 to 224. The clamp matters if the
        // amplitude or noise is raised, since the cast to a byte would wrap.
        v[(size_t{y} * kTileW + x) * 3 + c] = static_cast<uint8_t>(std::clamp(noisy, 0, 255));
      }
    }
  }
  return v;
}

using Encoder = std::vector<uint8_t> (*)(std::span<const uint8_t>, uint16_t, uint16_t);

// Taking the encoder as a function pointer puts both libraries through the same loop and the same
// pixels.
void encode_png_bench(benchmark::State& state, Encoder encode, const std::vector<uint8_t>& pixels) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto png = encode(pixels, kTileW, kTileH);
    bytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
  // Throughput is measured in raw pixel bytes, not PNG bytes, so an encoder gains nothing here by
  // producing larger files.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pixels.size()));
}

// encode_png, and libpng at the same settings (level 6, all five filters, one IDAT) for the ratio.
void BM_EncodePngText256x64(benchmark::State& s) { encode_png_bench(s, tiles::encode_png, text_block()); }
void BM_EncodePngPhoto256x64(benchmark::State& s) { encode_png_bench(s, tiles::encode_png, photo_block()); }
void BM_LibpngText256x64(benchmark::State& s) { encode_png_bench(s, testing::libpng_encode_png, text_block()); }
void BM_LibpngPhoto256x64(benchmark::State& s) { encode_png_bench(s, testing::libpng_encode_png, photo_block()); }
BENCHMARK(BM_EncodePngText256x64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodePngPhoto256x64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibpngText256x64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibpngPhoto256x64)->Unit(benchmark::kMicrosecond);

// The verdict is compared with the known answer, so a change that makes the test quick but wrong
// shows up as an error.
void looks_like_photo_bench(benchmark::State& state, const std::vector<uint8_t>& pixels, bool expected) {
  for (auto _ : state) {
    const bool photo = refine::looks_like_photo(pixels);
    if (photo != expected) state.SkipWithError("respuesta inesperada");
    benchmark::DoNotOptimize(photo);
  }
}

void BM_LooksLikePhotoText256x64(benchmark::State& s) { looks_like_photo_bench(s, text_block(), false); }
void BM_LooksLikePhotoPhoto256x64(benchmark::State& s) { looks_like_photo_bench(s, photo_block(), true); }
BENCHMARK(BM_LooksLikePhotoText256x64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LooksLikePhotoPhoto256x64)->Unit(benchmark::kMicrosecond);

// A whole 1080p frame changed: split into its 136 blocks, recorded, and handed out once still.
void BM_RefineFullFrame1080p(benchmark::State& state) {
  const region::Rect bounds{0, 0, 1920, 1080};
  // The scheduler outlives the iterations, so now must keep rising and take_due must hand out all
  // the blocks before the next frame is recorded.
  refine::RefineScheduler sched;
  uint64_t now = 0;
  for (auto _ : state) {
    // The empty list of changed rectangles stands for the whole of bounds.
    sched.on_frame({}, bounds, now);
    // The step has to be long enough for the blocks to count as still, otherwise take_due returns
    // fewer and the check below fails.
    now += 200'000;
    auto due = sched.take_due(now);
    // Blocks of 256 x 64 need 8 columns (1920 / 256 = 7.5) and 17 rows (1080 / 64 = 16.875), and 8
    // * 17 = 136.
    if (due.size() != 136) state.SkipWithError("faltan bloques");
    benchmark::DoNotOptimize(due.data());
  }
}
BENCHMARK(BM_RefineFullFrame1080p)->Unit(benchmark::kMicrosecond);

// The dirty rectangles of a busy frame (24 scattered ones, as a full region hands over) cut into blocks.
void BM_SplitBlocks24Rects(benchmark::State& state) {
  std::mt19937 rng(3);
  std::vector<region::Rect> rects;
  for (int i = 0; i < 24; ++i) {
    // Braces fix the order of the four draws from left to right, which keeps the rectangles
    // repeatable. They all fit in 1920 x 1080: the right edge is at most 1699 + 219 = 1918 and the
    // bottom edge 899 + 169 = 1068.
    rects.push_back(region::Rect{static_cast<uint16_t>(rng() % 1700), static_cast<uint16_t>(rng() % 900),
                                 static_cast<uint16_t>(20 + rng() % 200), static_cast<uint16_t>(10 + rng() % 160)});
  }
  for (auto _ : state) {
    auto blocks = refine::split_blocks(rects);
    benchmark::DoNotOptimize(blocks.data());
  }
}
BENCHMARK(BM_SplitBlocks24Rects)->Unit(benchmark::kMicrosecond);

// One frame's bookkeeping on a session of three displays: the gate, the send, the phone's acknowledgement.
void BM_PacerSendAckGate(benchmark::State& state) {
  qos::Pacer pacer(12'000'000, 1'000'000, 40'000'000, 60);
  // Only display 2 sends below. The other two stay idle and are there for the pacer to keep on its
  // books.
  for (uint32_t d = 1; d <= 3; ++d) pacer.add_display(d, 2);
  uint32_t seq = 0;
  uint64_t now = 1'000'000;
  for (auto _ : state) {
    // The answer is not acted on: the frame counts as sent even if the gate is closed, so every
    // iteration makes the same three calls.
    const bool open = pacer.can_send(2, now);
    benchmark::DoNotOptimize(open);
    pacer.on_sent(2, seq, now, now);
    // 16,667 µs is one frame at 60 a second, the rate given to the pacer.
    now += 16'667;
    pacer.on_ack(2, seq, now + 9'000);
    ++seq;
  }
}
BENCHMARK(BM_PacerSendAckGate);

}  // namespace
