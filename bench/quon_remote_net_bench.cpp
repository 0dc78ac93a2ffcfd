// Benchmarks of the phone-link network host.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quon_remote_net/quic.hpp"
#include "quon_remote_net/testing/phone.hpp"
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

// Bulk data on one unidirectional stream, desktop to phone: written in 1 MiB buffers, read in 1 MiB buffers,
// timed until the phone has read the last byte and the desktop has seen it acknowledged.
void BM_StreamBulk(benchmark::State& state) {
  LoopbackPair pair;
  if (!pair.ok()) {
    state.SkipWithError("sin conexión");
    return;
  }
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  const std::vector<uint8_t> chunk(1 << 20, 0x5A);
  for (auto _ : state) {
    auto received = asio::co_spawn(
        pair.phone_io_,
        [&]() -> quic::Task<size_t> {
          auto s = co_await pair.phone_->connection().accept_uni();
          if (!s) co_return 0;
          std::vector<uint8_t> buf(1 << 20);
          size_t n = 0;
          for (;;) {
            auto r = co_await s->read(buf);
            if (!r || *r == 0) co_return n;
            n += *r;
          }
        },
        asio::use_future);
    auto sent = asio::co_spawn(
        pair.host_io_,
        [&]() -> quic::Task<bool> {
          auto s = co_await pair.conn_.open_uni();
          if (!s) co_return false;
          for (size_t at = 0; at < total; at += chunk.size()) {
            if (!co_await s->write(std::span<const uint8_t>(chunk))) co_return false;
          }
          if (!s->finish()) co_return false;
          co_return (co_await s->delivered()).has_value();
        },
        asio::use_future);
    if (!sent.get() || received.get() != total) state.SkipWithError("transferencia incompleta");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_StreamBulk)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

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

}  // namespace
