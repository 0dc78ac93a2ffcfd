// Strangers on the desktop's network while a paired phone watches: hundreds of handshakes with certificates the
// desktop does not know, connections that are kept open and say nothing, and handshakes that never finish (their
// answers lost), from addresses other than the phone's. The phone's video goes on, the phone can still connect
// again at once, and the host's memory stays bounded.
//
// Before the endpoint made room by closing the oldest connection it had not vouched for, 60 strangers that held
// their connections filled it (64) and the phone could not connect again for as long as they stayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "base/testing/process.hpp"
#include "quon_remote/msg.hpp"
#include "quon_remote_net/testing/certs.hpp"
#include "quon_remote_net/testing/loop.hpp"
#include "quon_remote_net/testing/relay.hpp"
#include "quon_remote_net/testing/session_host.hpp"
#include "quon_remote_net/testing/watch.hpp"
#include "quon_remote_net/testing/x264_platform.hpp"
#include "quon_remote_net/tls.hpp"

namespace {

namespace msg = quon_remote::msg;
namespace pm = quon_remote::msg::phone_msg;
namespace hm = quon_remote::msg::host_msg;
namespace net = quon_remote_net;
namespace quic = quon_remote_net::quic;
using namespace std::chrono_literals;

double ms(uint64_t ns) { return static_cast<double>(ns) / 1e6; }

asio::ip::address loopback(int last) { return asio::ip::make_address_v4(0x7F000000u | static_cast<uint32_t>(last)); }

// Strangers dialling: `total` connections spread evenly over `over`, each with a certificate the desktop does not
// know, from client sockets bound to `from` (one each) to the `targets` in turn. A connection that completes its
// handshake is kept open and idle (no stream) until the desktop closes it or the strangers go. On a run time and
// thread of their own.
class Strangers {
 public:
  Strangers(std::vector<quic::SocketAddress> targets, std::vector<asio::ip::address> from, size_t total,
            std::chrono::milliseconds over, quic::TransportSettings transport = {})
      : work_(io_.get_executor()) {
    const auto now = static_cast<int64_t>(std::time(nullptr));
    for (int i = 0; i < 16; ++i) {
      const auto cert = net::testing::self_signed("desconocido", now - 60, now + 86'400);
      net::tls::ClientIdentity id;
      id.chain = {cert.der};
      id.key = cert.key;
      if (auto c = net::tls::client_config(id, transport)) configs_.push_back(std::move(*c));
    }
    thread_ = std::thread([this, targets = std::move(targets), from = std::move(from), total, over] {
      asio::co_spawn(io_, dial(targets, from, total, over), asio::detached);
      io_.run();
    });
  }
  ~Strangers() {
    asio::post(io_, [this] {
      for (auto& [id, c] : live_) c.close(0, "");
      for (auto& e : endpoints_) e = quic::Endpoint{};
      work_.reset();
    });
    thread_.join();
  }

  size_t dialled() const { return dialled_.load(); }
  size_t established() const { return established_.load(); }
  size_t failed() const { return failed_.load(); }
  bool done() const { return done_.load(); }

 private:
  quic::Task<void> dial(std::vector<quic::SocketAddress> targets, std::vector<asio::ip::address> from, size_t total,
                        std::chrono::milliseconds over) {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& a : from) {
      if (auto e = quic::Endpoint::client(ex, a)) endpoints_.push_back(std::move(*e));
    }
    if (endpoints_.empty() || configs_.empty()) co_return;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < total; ++i) {
      asio::steady_timer t(ex, start + over * i / total);
      co_await t.async_wait(asio::use_awaitable);
      auto c = endpoints_[i % endpoints_.size()].connect(targets[i % targets.size()], configs_[i % configs_.size()]);
      dialled_ += 1;
      if (!c) {
        failed_ += 1;
        continue;
      }
      // A function object that owns the connection: g++ 12 destroys some arguments of a coroutine twice.
      asio::co_spawn(
          ex,
          [this, c = std::move(*c), id = i]() mutable -> quic::Task<void> {
            if (!co_await c.established()) {
              failed_ += 1;
              co_return;
            }
            established_ += 1;
            live_.emplace(id, c);
            co_await c.closed();
            live_.erase(id);
          },
          asio::detached);
    }
    done_ = true;
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<quic::ClientConfig> configs_;
  std::vector<quic::Endpoint> endpoints_;
  std::map<size_t, quic::Connection> live_;
  std::atomic<size_t> dialled_{0}, established_{0}, failed_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(Flood, StrangersHandshakingAndHalfOpenLeaveAWatchingPhoneItsVideoAndRoomToConnect) {
#if defined(__SANITIZE_ADDRESS__)
  // What a flood leaves a paired phone depends on how fast the host's side of a handshake is: AddressSanitizer
  // makes this process's side of every handshake (the host's and the strangers') several times slower, so the
  // same flood fills the host for seconds and measures the instrumentation. The endpoint's admission limits and
  // the room it makes are checked in this build by Admission.*.
  GTEST_SKIP() << "una avalancha mide el host optimizado";
#endif
  net::testing::SessionHostOptions o;
  o.wrap = [](std::shared_ptr<quon_remote::testing::FakePlatform> fake) {
    return net::testing::x264_platform(std::move(fake));
  };
  net::testing::SessionHost h(o);
  // Handshakes that never finish: through relays that lose every answer, from five addresses of their own.
  std::vector<std::unique_ptr<net::testing::Relay>> void_relays;
  std::vector<quic::SocketAddress> void_targets;
  for (int i = 0; i < 5; ++i) {
    net::testing::RelayConfig c;
    c.host = h.desktop();
    c.from = loopback(3 + i);
    auto r = net::testing::Relay::start(c);
    ASSERT_TRUE(r) << r.error().message;
    (*r)->outage(std::chrono::hours(1), false, true);
    void_targets.push_back((*r)->address());
    void_relays.push_back(std::move(*r));
  }

  net::testing::DisplayWatch video(false);
  std::optional<net::testing::Feeder> feeder;
  uint64_t flood_from = 0, flood_to = 0;
  std::optional<uint64_t> reconnect_ns;
  uint64_t rss_before = 0, rss_peak = 0;
  size_t dialled = 0, established = 0, half_open = 0;
  ASSERT_TRUE(net::testing::run_loop(
      [&](asio::io_context& io) -> quic::Task<void> {
        const auto hello = net::testing::SessionHost::hello();
        auto p = co_await h.open_session(io.get_executor(), &hello, 1);
        CO_REQUIRE(p);
        const msg::PhoneMsg watch = pm::Watch{1, 640, 360, 30};
        CO_REQUIRE(co_await p->send(watch));
        auto reader = co_await net::testing::within(p->accept_video(), 20s);
        CO_REQUIRE(reader && *reader);
        asio::co_spawn(io, video.run(&*p, std::move(**reader)), asio::detached);
        CO_REQUIRE(co_await net::testing::until([&] { return h.platform().running_captures() > 0; }));
        feeder.emplace(h.fake(), 30.0, false);
        co_await net::testing::sleep_for(1'500ms);
        rss_before = base::testing::rss_bytes();

        flood_from = net::testing::steady_ns();
        {
          Strangers strangers({h.desktop()}, {loopback(2), loopback(8), loopback(9), loopback(10)}, 500, 5s);
          quic::TransportSettings quick;
          quick.handshake_timeout = 3s;
          Strangers stalled(void_targets, {loopback(1)}, 100, 5s, quick);
          for (int i = 0; i < 25; ++i) {
            co_await net::testing::sleep_for(100ms);
            rss_peak = std::max(rss_peak, base::testing::rss_bytes());
          }
          // The paired phone dials again in the middle of it: handshake, hellos.
          const uint64_t t0 = net::testing::steady_ns();
          const auto opts = h.phone_options();
          const quic::SocketAddress to = h.desktop();
          auto again =
              co_await net::testing::within(net::testing::TestPhone::connect(io.get_executor(), to, opts), 10s);
          if (again && *again && co_await (*again)->open_control() && co_await (*again)->send(msg::PhoneMsg(hello))) {
            auto answer = co_await net::testing::within((*again)->read_host_msg(), 10s);
            if (answer && *answer && std::holds_alternative<hm::Hello>(**answer) &&
                std::get<hm::Hello>(**answer).paired) {
              reconnect_ns = net::testing::steady_ns() - t0;
            }
            (*again)->close(0, "bye");
          }
          for (int i = 0; i < 30 && !(strangers.done() && stalled.done()); ++i) {
            co_await net::testing::sleep_for(100ms);
            rss_peak = std::max(rss_peak, base::testing::rss_bytes());
          }
          co_await net::testing::sleep_for(1s);
          rss_peak = std::max(rss_peak, base::testing::rss_bytes());
          flood_to = net::testing::steady_ns();
          dialled = strangers.dialled();
          established = strangers.established();
          half_open = stalled.dialled();
        }
        feeder.reset();
        CO_REQUIRE(co_await net::testing::say_bye(*p));
        // The watch acknowledges on the phone's control stream until its stream ends: the phone outlives it.
        CO_REQUIRE(co_await net::testing::until([&] { return video.ended(); }));
        p.reset();
      },
      180s));
  ASSERT_TRUE(h.wait_disconnected());

  uint64_t longest = 0, last = flood_from;
  size_t frames = 0;
  for (const auto& a : video.arrivals()) {
    if (!a.frame || a.at_ns < flood_from) continue;
    if (a.at_ns > flood_to) break;
    longest = std::max(longest, a.at_ns - last);
    last = a.at_ns;
    ++frames;
  }
  longest = std::max(longest, flood_to - last);
  std::printf(
      "strangers: %zu dialled, %zu established, %zu half-open; video: %zu frames, longest gap %.0f ms; "
      "the phone again in %.0f ms; resident %.1f -> %.1f MB\n",
      dialled, established, half_open, frames, ms(longest), reconnect_ns ? ms(*reconnect_ns) : -1.0, rss_before / 1e6,
      rss_peak / 1e6);
  EXPECT_EQ(dialled, 500u);
  EXPECT_GE(established, 250u) << "la avalancha no llegó";
  EXPECT_LE(longest, 500'000'000u);
  ASSERT_TRUE(reconnect_ns.has_value()) << "el teléfono no pudo volver a conectarse";
  EXPECT_LE(*reconnect_ns, 1'000'000'000u);
  // The host holds at most 64 connections and 16 handshakes whatever comes; with the strangers' own side of
  // theirs, the process grows by a few tens of MB (26-28 measured), never by what 600 connections would take.
  EXPECT_LE(rss_peak, rss_before + 64'000'000);
}

}  // namespace
