// Benchmarks of the phone-link network host.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "base/testing/alloc_count.hpp"
#include "base/testing/process.hpp"
#include "quon_remote/refine.hpp"
#include "quon_remote/testing/fake_platform.hpp"
#include "quon_remote/tiles.hpp"
#include "quon_remote_net/audio.hpp"
#include "quon_remote_net/host.hpp"
#include "quon_remote_net/pipeline.hpp"
#include "quon_remote_net/quic.hpp"
#include "quon_remote_net/refine_worker.hpp"
#include "quon_remote_net/session.hpp"
#include "quon_remote_net/testing/certs.hpp"
#include "quon_remote_net/testing/loop.hpp"
#include "quon_remote_net/testing/phone.hpp"
#include "quon_remote_net/testing/watch.hpp"
#include "quon_remote_net/testing/x264_platform.hpp"
#include "quon_remote_net/tls.hpp"
#include "quon_remote_net/trust.hpp"
#include "quon_remote_net/udp.hpp"

namespace {

namespace fs = std::filesystem;
namespace quic = quon_remote_net::quic;

// Loading "phones.json" with 100 paired phones, each with four addresses.
void BM_TrustStoreLoad100(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("quon-bench-trust-" + std::to_string(::getpid()));
  quon_remote_net::trust::TrustStore store{dir / "phones.json", {}};
  for (int i = 0; i < 100; ++i) {
    std::array<uint8_t, 32> fp{};
    for (size_t b = 0; b < fp.size(); ++b) fp[b] = static_cast<uint8_t>(i * 31 + static_cast<int>(b));
    std::vector<std::string> addrs;
    for (int a = 0; a < 4; ++a) addrs.push_back("192.168." + std::to_string(a) + "." + std::to_string(i) + ":47820");
    store.upsert(fp, "Teléfono " + std::to_string(i), "ios", addrs, 1'700'000'000);
  }
  if (!store.save()) {
    state.SkipWithError("no se pudo escribir el archivo");
    return;
  }
  for (auto _ : state) {
    auto loaded = quon_remote_net::trust::TrustStore::load(store.path);
    if (loaded.peers.size() != 100) state.SkipWithError("carga incompleta");
    benchmark::DoNotOptimize(loaded);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_TrustStoreLoad100)->Unit(benchmark::kMicrosecond);

// A desktop and a phone over loopback, each on its own thread and run time, as they would run on two machines.
class LoopbackPair {
 public:
  LoopbackPair() {
    host_thread_ = std::thread([this] { host_io_.run(); });
    phone_thread_ = std::thread([this] { phone_io_.run(); });
    const auto id = *quon_remote_net::tls::Identity::generate();
    auto ep = asio::co_spawn(
                  host_io_,
                  [&]() -> quic::Task<std::optional<quic::Endpoint>> {
                    auto e = quon_remote_net::udp::endpoint(host_io_.get_executor(), 0,
                                                            *quon_remote_net::tls::server_config(id));
                    if (!e) co_return std::nullopt;
                    co_return std::move(*e);
                  },
                  asio::use_future)
                  .get();
    if (!ep) return;
    ep_ = std::move(*ep);
    const uint16_t port = ep_.local_address().port;
    auto accepted = asio::co_spawn(
        host_io_,
        [this]() -> quic::Task<std::optional<quic::Connection>> {
          auto c = co_await ep_.accept();
          if (!c || !(co_await c->established())) co_return std::nullopt;
          co_return std::move(*c);
        },
        asio::use_future);
    phone_ = asio::co_spawn(
                 phone_io_,
                 [this, port]() -> quic::Task<std::optional<quon_remote_net::testing::TestPhone>> {
                   auto p = co_await quon_remote_net::testing::TestPhone::connect(
                       phone_io_.get_executor(), {asio::ip::address_v4::loopback(), port});
                   if (!p) co_return std::nullopt;
                   co_return std::move(*p);
                 },
                 asio::use_future)
                 .get();
    if (auto c = accepted.get()) conn_ = std::move(*c);
  }

  ~LoopbackPair() {
    // Everything is released on its own thread, then the run times end once their sockets are closed.
    asio::co_spawn(
        host_io_,
        [this]() -> quic::Task<void> {
          if (conn_) conn_.close(0, "fin");
          conn_ = {};
          ep_ = {};
          co_return;
        },
        asio::use_future)
        .get();
    asio::co_spawn(
        phone_io_,
        [this]() -> quic::Task<void> {
          phone_.reset();
          co_return;
        },
        asio::use_future)
        .get();
    host_guard_.reset();
    phone_guard_.reset();
    host_thread_.join();
    phone_thread_.join();
  }

  bool ok() const { return conn_ && phone_.has_value(); }

  // Allocations made so far on the desktop's run time.
  uint64_t host_allocations() {
    return asio::co_spawn(
               host_io_, []() -> quic::Task<uint64_t> { co_return base::testing::allocation_count(); },
               asio::use_future)
        .get();
  }

  asio::io_context host_io_{1};
  asio::io_context phone_io_{1};
  quic::Endpoint ep_;
  quic::Connection conn_;
  std::optional<quon_remote_net::testing::TestPhone> phone_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> host_guard_ = asio::make_work_guard(host_io_);
  asio::executor_work_guard<asio::io_context::executor_type> phone_guard_ = asio::make_work_guard(phone_io_);
  std::thread host_thread_, phone_thread_;
};

// The phone's side of a bulk transfer: reads the desktop's next unidirectional stream to its end.
quic::Task<size_t> read_all(quon_remote_net::testing::TestPhone& phone, std::atomic<size_t>* progress = nullptr) {
  auto s = co_await phone.connection().accept_uni();
  if (!s) co_return 0;
  std::vector<uint8_t> buf(1 << 20);
  size_t n = 0;
  for (;;) {
    auto r = co_await s->read(buf);
    if (!r || *r == 0) co_return n;
    n += *r;
    if (progress) progress->store(n, std::memory_order_relaxed);
  }
}

// Allocations made by the writes of a transfer once the send window has been filled (the first 40 MiB), and
// how many writes that was.
struct SteadyWrites {
  uint64_t allocations = 0;
  uint64_t writes = 0;
};

// The desktop's side: `total` bytes in 1 MiB writes of one buffer, the end, and waits until all is acknowledged.
quic::Task<bool> write_all(quic::Connection conn, size_t total, SteadyWrites* steady = nullptr) {
  static const std::vector<uint8_t> chunk(1 << 20, 0x5A);
  constexpr size_t kSteadyFrom = size_t{40} << 20;
  auto s = co_await conn.open_uni();
  if (!s) co_return false;
  uint64_t before = 0;
  for (size_t at = 0; at < total; at += chunk.size()) {
    if (at == kSteadyFrom) before = base::testing::allocation_count();
    if (!co_await s->write(std::span<const uint8_t>(chunk))) co_return false;
    if (steady && at >= kSteadyFrom) ++steady->writes;
  }
  if (steady && total > kSteadyFrom) steady->allocations += base::testing::allocation_count() - before;
  if (!s->finish()) co_return false;
  co_return (co_await s->delivered()).has_value();
}

// Bulk data on one unidirectional stream, desktop to phone: written in 1 MiB buffers, read in 1 MiB buffers,
// timed until the phone has read the last byte and the desktop has seen it acknowledged. allocs_per_MiB counts
// the allocations on the desktop's run time, steady_allocs_per_write those of the writes after the first 40 MiB
// of each transfer (the send window is 32 MiB).
void BM_StreamBulk(benchmark::State& state) {
  LoopbackPair pair;
  if (!pair.ok()) {
    state.SkipWithError("sin conexión");
    return;
  }
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  uint64_t allocations = 0;
  SteadyWrites steady;
  for (auto _ : state) {
    const uint64_t before = pair.host_allocations();
    auto received = asio::co_spawn(pair.phone_io_, read_all(*pair.phone_), asio::use_future);
    auto sent = asio::co_spawn(pair.host_io_, write_all(pair.conn_, total, &steady), asio::use_future);
    if (!sent.get() || received.get() != total) state.SkipWithError("transferencia incompleta");
    allocations += pair.host_allocations() - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["allocs_per_MiB"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * (total >> 20));
  if (steady.writes > 0) {
    state.counters["steady_allocs_per_write"] =
        static_cast<double>(steady.allocations) / static_cast<double>(steady.writes);
  }
}
BENCHMARK(BM_StreamBulk)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

quic::Task<bool> read_exactly(quic::RecvStream& r, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = co_await r.read(out.subspan(got));
    if (!n || *n == 0) co_return false;
    got += *n;
  }
  co_return true;
}

// The phone's end of a control stream: sends back every 16 bytes.
quic::Task<void> echo_frames(quic::Connection conn) {
  auto c = co_await conn.accept_bi();
  if (!c) co_return;
  std::vector<uint8_t> f(16);
  while (co_await read_exactly(c->recv, f)) {
    if (!co_await c->send.write(std::vector<uint8_t>(f))) co_return;
  }
}

// The desktop writes a 16-byte frame on a control stream every 5 ms until `done`, and times its echo.
quic::Task<void> ping_frames(quic::BiStream c, const std::atomic<bool>& done, std::vector<double>& ms) {
  std::vector<uint8_t> back(16);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!done.load()) {
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
    const auto t0 = std::chrono::steady_clock::now();
    if (!co_await c.send.write(std::vector<uint8_t>(16, 0x11))) co_return;
    if (!co_await read_exactly(c.recv, back)) co_return;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
}

// The bulk transfer above (100 MiB here) with a 16-byte frame on a control stream of the same connection every
// 5 ms, echoed by the phone: echo_ms_median and echo_ms_max are the frames' round trips, bytes_per_second the
// bulk transfer's.
void BM_StreamBulkWithControlEcho(benchmark::State& state) {
  LoopbackPair pair;
  if (!pair.ok()) {
    state.SkipWithError("sin conexión");
    return;
  }
  constexpr size_t kTotal = 100 << 20;
  asio::co_spawn(pair.phone_io_, echo_frames(pair.phone_->connection()), asio::detached);
  auto control = asio::co_spawn(
                     pair.host_io_,
                     [&]() -> quic::Task<std::optional<quic::BiStream>> {
                       auto bi = co_await pair.conn_.open_bi();
                       if (!bi) co_return std::nullopt;
                       co_return std::move(*bi);
                     },
                     asio::use_future)
                     .get();
  if (!control) {
    state.SkipWithError("sin flujo de control");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    auto received = asio::co_spawn(pair.phone_io_, read_all(*pair.phone_), asio::use_future);
    auto pinged = asio::co_spawn(pair.host_io_, ping_frames(*control, done, ms), asio::use_future);
    auto sent = asio::co_spawn(pair.host_io_, write_all(pair.conn_, kTotal), asio::use_future);
    const bool ok = sent.get() && received.get() == kTotal;
    state.PauseTiming();
    done = true;
    pinged.get();
    state.ResumeTiming();
    if (!ok) state.SkipWithError("transferencia incompleta");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["echo_ms_median"] = median(ms);
  state.counters["echo_ms_max"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  state.counters["echoes"] = static_cast<double>(ms.size());
}
BENCHMARK(BM_StreamBulkWithControlEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

quic::Task<void> echo(quic::Connection conn) {
  for (;;) {
    auto d = co_await conn.read_datagram();
    if (!d) co_return;
    (void)conn.send_datagram(*d);
  }
}

// One 100-byte datagram from the phone to the desktop and back (an echo on the desktop's run time). An
// iteration is 200 round trips in a row; the counter round_trip gives the time of one (in seconds).
void BM_DatagramRoundTrip(benchmark::State& state) {
  LoopbackPair pair;
  if (!pair.ok()) {
    state.SkipWithError("sin conexión");
    return;
  }
  asio::co_spawn(pair.host_io_, echo(pair.conn_), asio::detached);
  constexpr int kTrips = 200;
  for (auto _ : state) {
    auto elapsed = asio::co_spawn(
                       pair.phone_io_,
                       [&]() -> quic::Task<double> {
                         std::vector<uint8_t> d(100, 0x33);
                         const auto t0 = std::chrono::steady_clock::now();
                         for (int i = 0; i < kTrips; ++i) {
                           std::memcpy(d.data(), &i, sizeof i);
                           if (!pair.phone_->send_datagram(d)) co_return -1;
                           auto back = co_await pair.phone_->read_datagram();
                           if (!back) co_return -1;
                         }
                         co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                       },
                       asio::use_future)
                       .get();
    if (elapsed < 0) {
      state.SkipWithError("datagrama perdido");
      break;
    }
    state.SetIterationTime(elapsed);
  }
  state.counters["round_trip"] =
      benchmark::Counter(kTrips, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DatagramRoundTrip)->Unit(benchmark::kMillisecond)->UseManualTime();

// 5 ms of the 440 Hz test tone (240 stereo frames at 48 kHz), from frame `first` on.
std::vector<float> tone_block(size_t first) {
  std::vector<float> out;
  for (size_t i = first; i < first + 240; ++i) {
    const auto v = static_cast<float>(0.25 * std::sin(2.0 * 3.14159265358979 * 440.0 * double(i) / 48'000.0));
    out.push_back(v);
    out.push_back(v);
  }
  return out;
}

// One 5 ms Opus packet: encode of 480 interleaved samples (128 kbit/s, restricted low delay); a packet lasts
// 5 ms of sound. bytes_per_packet is the mean packet size.
void BM_OpusEncode5ms(benchmark::State& state) {
  auto enc = quon_remote_net::audio::codec::Encoder::create();
  if (!enc || !enc->set_bitrate(128'000)) {
    state.SkipWithError("sin codificador");
    return;
  }
  std::vector<std::vector<float>> blocks;
  for (size_t k = 0; k < 200; ++k) blocks.push_back(tone_block(k * 240));
  size_t k = 0, bytes = 0, packets = 0;
  for (auto _ : state) {
    const auto& b = blocks[k++ % blocks.size()];
    auto p = enc->encode(std::span<const float, quon_remote_net::audio::codec::PACKET_SAMPLES>(b.data(), b.size()));
    if (!p) {
      state.SkipWithError("opus_encode_float");
      break;
    }
    bytes += p->size();
    ++packets;
    benchmark::DoNotOptimize(p->data());
  }
  state.counters["bytes_per_packet"] = packets ? double(bytes) / double(packets) : 0;
}
BENCHMARK(BM_OpusEncode5ms)->Unit(benchmark::kMicrosecond);

// Sender::push of one 240-frame buffer on the calling thread (as the platform's audio thread calls it): the
// packet is encoded and handed to the desktop's run time, which sends it as a datagram to a phone on loopback
// that reads every datagram. received is the share of the packets the phone got.
void BM_AudioSenderPush240(benchmark::State& state) {
  LoopbackPair pair;
  auto sender = quon_remote_net::audio::Sender::create();
  if (!pair.ok() || !sender) {
    state.SkipWithError("sin conexión o sin codificador");
    return;
  }
  std::atomic<uint64_t> got{0};
  asio::co_spawn(
      pair.phone_io_,
      [&]() -> quic::Task<void> {
        for (;;) {
          auto d = co_await pair.phone_->read_datagram();
          if (!d) co_return;
          got.fetch_add(1);
        }
      },
      asio::detached);
  std::vector<std::vector<float>> blocks;
  for (size_t k = 0; k < 200; ++k) blocks.push_back(tone_block(k * 240));
  quon_remote_net::host::AudioStats stats;
  uint64_t pts = 1'000'000, pushed = 0;
  for (auto _ : state) {
    sender->push(blocks[pushed % blocks.size()], pts, pair.conn_, stats);
    pts += 5'000;
    ++pushed;
  }
  // Lets the last datagrams arrive before counting them.
  for (int i = 0; i < 200 && got.load() < pushed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  state.counters["received"] = pushed ? double(got.load()) / double(pushed) : 0;
}
BENCHMARK(BM_AudioSenderPush240)->Unit(benchmark::kMicrosecond);

// One 100-byte datagram from the phone to the desktop and back while the desktop sends 100 MiB to the phone on a
// stream of the same connection; rtt_ms_median is the median round trip.
void BM_DatagramRoundTripDuringBulk(benchmark::State& state) {
  LoopbackPair pair;
  if (!pair.ok()) {
    state.SkipWithError("sin conexión");
    return;
  }
  asio::co_spawn(pair.host_io_, echo(pair.conn_), asio::detached);
  constexpr size_t kTotal = 100 << 20;
  std::vector<double> ms;
  size_t lost = 0;
  for (auto _ : state) {
    std::atomic<size_t> progress{0};
    auto received = asio::co_spawn(pair.phone_io_, read_all(*pair.phone_, &progress), asio::use_future);
    auto sent = asio::co_spawn(pair.host_io_, write_all(pair.conn_, kTotal), asio::use_future);
    std::atomic<bool> done{false};
    auto trips = asio::co_spawn(
        pair.phone_io_,
        [&]() -> quic::Task<void> {
          std::vector<uint8_t> d(100, 0x33);
          asio::steady_timer pause(co_await asio::this_coro::executor);
          while (!done.load()) {
            const auto t0 = std::chrono::steady_clock::now();
            if (!pair.phone_->send_datagram(d)) co_return;
            // A datagram may be lost: its round trip then ends after a second, and counts as lost.
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(1));
            auto back = co_await (pair.phone_->read_datagram() || limit.async_wait(asio::use_awaitable));
            if (back.index() == 1) {
              ++lost;
              continue;
            }
            if (!std::get<0>(back)) co_return;
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            pause.expires_after(std::chrono::milliseconds(2));
            co_await pause.async_wait(asio::use_awaitable);
          }
        },
        asio::use_future);
    const bool ok = sent.get() && received.get() == kTotal;
    done = true;
    trips.get();
    if (!ok) state.SkipWithError("transferencia incompleta");
  }
  state.counters["rtt_ms_median"] = median(ms);
  state.counters["trips"] = static_cast<double>(ms.size());
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_DatagramRoundTripDuringBulk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

namespace {

namespace host = quon_remote_net::host;
namespace pf = quon_remote::platform;

// A frame whose pixels are computed once: reads are copies, as from a captured buffer.
class BufferFrame final : public pf::FrameImage {
 public:
  explicit BufferFrame(const pf::FrameImage& from)
      : w_(from.width()), h_(from.height()), rgb_(from.read_rgb({0, 0, w_, h_})) {}
  uint16_t width() const override { return w_; }
  uint16_t height() const override { return h_; }
  std::vector<uint8_t> read_rgb(pf::Rect r) const override {
    std::vector<uint8_t> out(size_t{r.w} * r.h * 3);
    for (uint32_t y = 0; y < r.h; ++y) {
      std::memcpy(out.data() + size_t{y} * r.w * 3, rgb_.data() + (size_t{r.y + y} * w_ + r.x) * 3, size_t{r.w} * 3);
    }
    return out;
  }
  std::any as_any() const override { return this; }

 private:
  uint16_t w_, h_;
  std::vector<uint8_t> rgb_;
};

// One refine job over a whole 1920 x 1080 text-like frame (the fake's picture): cold, every block read, tested
// and encoded; cached, every tile taken from the job's cache.
void BM_RefineJob1080p(benchmark::State& state) {
  const bool cached = state.range(0) != 0;
  auto frame = std::make_shared<BufferFrame>(quon_remote::testing::FakeFrame(1920, 1080, 0));
  const std::vector<pf::Rect> whole{{0, 0, 1920, 1080}};
  const auto due = quon_remote::refine::split_blocks(whole);
  host::TileList cache;
  if (cached) {
    auto b = host::refine(host::RefineJob{due, {}, frame, UINT64_MAX, 0}, quon_remote::tiles::encode_png);
    cache = std::move(b.send);
  }
  size_t tiles = 0, bytes = 0;
  for (auto _ : state) {
    auto b = host::refine(host::RefineJob{due, cache, frame, UINT64_MAX, 0}, quon_remote::tiles::encode_png);
    tiles = b.send.size();
    bytes = 0;
    for (const auto& t : b.send) bytes += t.second.size();
    benchmark::DoNotOptimize(b);
  }
  state.counters["tiles"] = static_cast<double>(tiles);
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RefineJob1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One frame through a display pipeline at 1920 x 1080 with libx264: the fake capture delivers it, the pipeline
// encodes and sends it, the phone reads it on loopback and acknowledges it; timed from the delivery to the
// phone's reading. Arg 1: every frame reports no changed rectangles (the whole frame counts as changed).
void BM_PipelineFrame1080pX264(benchmark::State& state) {
  LoopbackPair pair;
  if (!pair.ok()) {
    state.SkipWithError("sin conexión");
    return;
  }
  auto fake = std::make_shared<quon_remote::testing::FakePlatform>();
  fake->set_whole_frames(state.range(0) != 0);
  auto times = std::make_shared<quon_remote_net::testing::EncodeTimes>();
  auto shared = std::make_shared<host::Shared>();
  shared->platform = quon_remote_net::testing::x264_platform(fake, times);
  shared->start_bps = 12'000'000;
  shared->min_bps = 1'000'000;
  shared->max_bps = 40'000'000;
  shared->fps = 250;  // the pacer's spacing (3.6 ms) stays below a frame's time
  std::shared_ptr<host::Session> session;
  asio::co_spawn(
      pair.host_io_,
      [&]() -> quic::Task<void> {
        auto [tx, rx] = host::control_queue();
        quon_remote::msg::phone_msg::Hello hello;
        hello.codecs = {quon_remote::msg::Codec::H264};
        session = std::make_shared<host::Session>(shared, pair.conn_, std::move(tx), hello, 1);
        session->runtime = pair.host_io_.get_executor();
        host::handle(*session, quon_remote::msg::phone_msg::Watch{1, 1920, 1080, 60});
        co_return;
      },
      asio::use_future)
      .get();

  // The phone: reads every message and acknowledges it on the desktop's run time.
  std::atomic<uint64_t> frames{0};
  asio::co_spawn(
      pair.phone_io_,
      [&]() -> quic::Task<void> {
        auto reader = co_await pair.phone_->accept_video();
        if (!reader) co_return;
        for (;;) {
          auto m = co_await reader->next();
          if (!m || !*m) co_return;
          uint32_t seq = 0;
          bool frame = false;
          if (auto* f = std::get_if<quon_remote::video::stream_head::Frame>(&(*m)->head)) {
            seq = f->seq;
            frame = true;
          }
          if (auto* t = std::get_if<quon_remote::video::stream_head::Tiles>(&(*m)->head)) seq = t->seq;
          if (seq != 0) {
            asio::post(pair.host_io_, [&, seq] { host::handle(*session, quon_remote::msg::phone_msg::Ack{1, seq}); });
          }
          if (frame) frames.fetch_add(1);
        }
      },
      asio::detached);

  // Frames delivered before the pipeline thread has started its capture would be lost.
  while (fake->running_captures() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto one_frame = [&] {
    const uint64_t want = frames.load() + 1;
    fake->deliver_frames(1);
    while (frames.load() < want) std::this_thread::sleep_for(std::chrono::microseconds(50));
  };
  for (int i = 0; i < 3; ++i) one_frame();  // the key frame and the encoder's warm-up
  times->convert_ns = 0;
  times->encode_ns = 0;
  times->frames = 0;
  for (auto _ : state) one_frame();
  const double n = static_cast<double>(std::max<uint64_t>(times->frames.load(), 1));
  state.counters["encode_ms"] = static_cast<double>(times->encode_ns.load()) / n / 1e6;
  state.counters["copy_ms"] = static_cast<double>(times->convert_ns.load()) / n / 1e6;

  asio::co_spawn(
      pair.host_io_,
      [&]() -> quic::Task<void> {
        session->open.store(false);
        std::map<uint32_t, host::Pipeline> all;
        {
          std::lock_guard lock(session->pipelines_mu);
          all = std::move(session->pipelines);
          session->pipelines.clear();
        }
        for (auto& [id, p] : all) std::move(p).stop();
        session.reset();
        co_return;
      },
      asio::use_future)
      .get();
}
BENCHMARK(BM_PipelineFrame1080pX264)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

// A phone watching the 1920 x 1080 display at 30 frames a second (moving blocks over text, libx264) and hearing
// the sound for ten minutes (QUON_SOAK_SECONDS), the host on loopback; every 10 s the process's resident memory,
// threads and descriptors are sampled and printed. Counters: resident memory at minute 1 and at the end, their
// ratio, the extremes of threads and descriptors, frames the phone got. Run once: scripts/bench quon_remote_net Soak.
void BM_SoakPhoneLink1080p(benchmark::State& state) {
  const char* env = std::getenv("QUON_SOAK_SECONDS");
  const auto seconds = std::chrono::seconds(env && *env ? std::strtoul(env, nullptr, 10) : 600);
  const fs::path dir = fs::temp_directory_path() / ("quon-bench-soak-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const auto now = static_cast<int64_t>(std::time(nullptr));
  const auto cert = quon_remote_net::testing::self_signed("teléfono", now - 60, now + 86'400);
  {
    auto store = quon_remote_net::trust::TrustStore::load(dir / "phones.json");
    store.upsert(quon_remote_net::tls::fingerprint(cert.der), "Ana", "android", {}, static_cast<uint64_t>(now));
    if (!store.save()) {
      state.SkipWithError("no se pudo escribir phones.json");
      return;
    }
  }
  auto fake = std::make_shared<quon_remote::testing::FakePlatform>();
  host::HostConfig config;
  config.dir = dir;
  config.port = 0;
  config.announce = false;
  auto h = host::start(config, quon_remote_net::testing::x264_platform(fake), [](host::HostEvent) {});
  if (!h) {
    state.SkipWithError("el host no arrancó");
    return;
  }
  struct Sample {
    double at_s;
    uint64_t rss;
    size_t threads, fds, frames;
  };
  std::vector<Sample> samples;
  quon_remote_net::testing::DisplayWatch video(false);
  quon_remote_net::testing::AudioWatch audio;
  for (auto _ : state) {
    quon_remote_net::testing::run_loop(
        [&](asio::io_context& io) -> quic::Task<void> {
          quon_remote_net::testing::PhoneOptions opts;
          opts.chain = std::vector<std::vector<uint8_t>>{cert.der};
          opts.key = cert.key;
          const quic::SocketAddress to{asio::ip::address_v4::loopback(), h->port()};
          auto dialled = co_await quon_remote_net::testing::TestPhone::connect(io.get_executor(), to, opts);
          if (!dialled) co_return;
          std::optional<quon_remote_net::testing::TestPhone> p(std::move(*dialled));  // must go before the loop ends
          if (!co_await p->open_control()) co_return;
          namespace pm = quon_remote::msg::phone_msg;
          pm::Hello hello;
          hello.version = quon_remote::msg::PROTOCOL_VERSION;
          hello.app = "android/3.1";
          hello.name = "Ana";
          hello.codecs = {quon_remote::msg::Codec::H264};
          const quon_remote::msg::PhoneMsg first = hello, max = pm::MaxDisplays{1},
                                           watch = pm::Watch{1, 1920, 1080, 30},
                                           sound = pm::Audio{{quon_remote::msg::AudioCodec::Opus}}, bye = pm::Bye{};
          if (!co_await p->send(first) || !co_await p->read_host_msg() || !co_await p->send(max) ||
              !co_await p->send(watch) || !co_await p->send(sound))
            co_return;
          auto reader = co_await p->accept_video();
          if (!reader) co_return;
          asio::co_spawn(io, video.run(&*p, std::move(*reader)), asio::detached);
          asio::co_spawn(io, audio.run(&*p), asio::detached);
          const auto start = std::chrono::steady_clock::now();
          {
            quon_remote_net::testing::Feeder feeder(fake, 30.0);
            for (auto at = std::chrono::seconds(10); at <= seconds; at += std::chrono::seconds(10)) {
              asio::steady_timer t(io, start + at);
              co_await t.async_wait(asio::use_awaitable);
              samples.push_back(Sample{static_cast<double>(at.count()), base::testing::rss_bytes(),
                                       base::testing::threads(), base::testing::open_fds(), video.frames()});
              const auto& s = samples.back();
              std::fprintf(stderr, "soak %4.0f s: %6.1f MB, %zu threads, %zu descriptors, %zu frames\n", s.at_s,
                           s.rss / 1e6, s.threads, s.fds, s.frames);
            }
          }
          co_await p->send(bye);
          while (co_await p->read_host_msg()) {
          }
          p.reset();
        },
        seconds + std::chrono::seconds(60));
  }
  h->stop();
  fs::remove_all(dir);
  if (samples.size() < 6) {
    state.SkipWithError("el teléfono no miró el monitor");
    return;
  }
  auto minute = [&](double s) {
    for (const auto& x : samples) {
      if (x.at_s >= s) return x;
    }
    return samples.back();
  };
  const Sample one = minute(60), last = samples.back();
  size_t tmin = SIZE_MAX, tmax = 0, fmin = SIZE_MAX, fmax = 0;
  for (const auto& x : samples) {
    tmin = std::min(tmin, x.threads);
    tmax = std::max(tmax, x.threads);
    fmin = std::min(fmin, x.fds);
    fmax = std::max(fmax, x.fds);
  }
  state.counters["rss_min1_mb"] = one.rss / 1e6;
  state.counters["rss_end_mb"] = last.rss / 1e6;
  state.counters["rss_ratio"] = static_cast<double>(last.rss) / static_cast<double>(one.rss);
  state.counters["threads_min"] = static_cast<double>(tmin);
  state.counters["threads_max"] = static_cast<double>(tmax);
  state.counters["fds_min"] = static_cast<double>(fmin);
  state.counters["fds_max"] = static_cast<double>(fmax);
  state.counters["frames"] = static_cast<double>(last.frames);
}
BENCHMARK(BM_SoakPhoneLink1080p)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
