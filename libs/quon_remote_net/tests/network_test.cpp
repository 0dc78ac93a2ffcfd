// The phone link on networks that are not perfect: the real host on the fake platform with libx264, a test phone,
// and between them the relay losing, delaying, reordering and capping packets or cutting the path for seconds.
// Timing bounds are ratios to what the same run measured (its round trip, its encoder), never fixed times.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/testing/process.hpp"
#include "quon_remote/msg.hpp"
#include "quon_remote/testing/fake_platform.hpp"
#include "quon_remote_net/host.hpp"
#include "quon_remote_net/testing/loop.hpp"
#include "quon_remote_net/testing/pairing.hpp"
#include "quon_remote_net/testing/phone.hpp"
#include "quon_remote_net/testing/relay.hpp"
#include "quon_remote_net/testing/session_host.hpp"
#include "quon_remote_net/testing/watch.hpp"
#include "quon_remote_net/testing/x264_platform.hpp"

namespace {

namespace msg = quon_remote::msg;
namespace pm = quon_remote::msg::phone_msg;
namespace hm = quon_remote::msg::host_msg;
namespace net = quon_remote_net;
namespace quic = quon_remote_net::quic;
using net::testing::AudioWatch;
using net::testing::DisplayWatch;
using net::testing::EncodeTimes;
using net::testing::Feeder;
using net::testing::Impairment;
using net::testing::LinkCounters;
using net::testing::Relay;
using net::testing::RelayConfig;
using net::testing::SessionHost;
using net::testing::SessionHostOptions;
using net::testing::TestPhone;
using net::testing::Way;
using net::testing::within;
using quon_remote::testing::FakeFrame;
using namespace std::chrono_literals;

template <class T>
double median(std::vector<T> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? static_cast<double>(v[n / 2])
               : (static_cast<double>(v[n / 2 - 1]) + static_cast<double>(v[n / 2])) / 2;
}

double ms(uint64_t ns) { return static_cast<double>(ns) / 1e6; }

// The host with libx264 behind the fake capture, its encoders' log kept.
struct X264Host {
  explicit X264Host(SessionHostOptions o = {}) : host(with_x264(std::move(o), times)) {}
  static SessionHostOptions with_x264(SessionHostOptions o, const std::shared_ptr<EncodeTimes>& times) {
    o.wrap = [times](std::shared_ptr<quon_remote::testing::FakePlatform> fake) {
      return net::testing::x264_platform(std::move(fake), times);
    };
    return o;
  }
  std::shared_ptr<EncodeTimes> times = std::make_shared<EncodeTimes>();
  SessionHost host;
};

std::unique_ptr<Relay> start_relay(const quic::SocketAddress& host, const Impairment& both, uint64_t seed) {
  RelayConfig c;
  c.host = host;
  c.seed = seed;
  c.to_host = both;
  c.to_phone = both;
  auto r = Relay::start(c);
  if (!r) ADD_FAILURE() << "relé: " << r.error().message;
  return r ? std::move(*r) : nullptr;
}

// The code of the host's latest PairRequest, digits only.
std::string shown_code(SessionHost& h) {
  std::string code;
  for (const auto& e : h.events()) {
    if (const auto* r = std::get_if<net::host::PairRequest>(&e)) code = r->code;
  }
  std::erase(code, ' ');
  return code;
}

// Reads the session's control messages until the stream ends, keeping the host's Bye.
quic::Task<void> drain_control(TestPhone* p, std::optional<msg::ByeReason>* bye) {
  while (auto m = co_await p->read_host_msg()) {
    if (const auto* b = std::get_if<hm::Bye>(&*m)) *bye = b->reason;
  }
}

// The host's cumulative "perdidos N de M paquetes" of its latest connection report; none before the first.
std::optional<uint64_t> reported_lost(const std::vector<std::string>& lines) {
  std::optional<uint64_t> lost;
  for (const auto& l : lines) {
    const auto at = l.find("perdidos ");
    if (l.starts_with("conexión: ") && at != std::string::npos) lost = std::stoull(l.substr(at + 9));
  }
  return lost;
}

// A Wi-Fi of a desktop: 2 % loss, 30 ± 5 ms each way, 1 % reordering, 20 Mbit/s with a 128 KiB queue. A new phone
// pairs through it, watches the 1920 x 1080 display move for a few seconds (six: a longer run shows nothing more)
// and hears the sound; then the screen stops.
TEST(ImpairedNetwork, PairsStreamsAndSettlesThroughLossDelayReorderingAndACap) {
  SessionHostOptions opts;
  opts.timings.stats_period = 1s;
  X264Host x(opts);
  SessionHost& h = x.host;
  net::testing::HostLog log;
  Impairment wifi;
  wifi.loss = 0.02;
  wifi.delay = 30ms;
  wifi.jitter = 5ms;
  wifi.reorder = 0.01;
  wifi.rate_bps = 20'000'000;
  wifi.queue_bytes = 128 * 1024;
  auto relay = start_relay(h.desktop(), wifi, 59);
  ASSERT_TRUE(relay);
  const quic::SocketAddress via = relay->address();
  constexpr auto kMoving = 6s;

  DisplayWatch watch;
  AudioWatch audio;
  std::optional<Feeder> feeder;
  uint64_t still_at = 0, streaming_at = 0;
  std::optional<uint64_t> exact_at;
  std::chrono::nanoseconds rtt{0};
  std::optional<msg::ByeReason> bye;
  std::vector<uint64_t> deliveries;
  uint64_t feeder_gap = 0;
  ASSERT_TRUE(net::testing::run_loop(
      [&](asio::io_context& io) -> quic::Task<void> {
        auto ex = io.get_executor();
        // A phone the desktop does not know pairs through the network.
        auto p = co_await TestPhone::connect(ex, via);
        CO_REQUIRE(p);
        CO_REQUIRE(co_await p->open_control());
        const msg::PhoneMsg hello = SessionHost::hello();
        CO_REQUIRE(co_await p->send(hello));
        auto host_hello = co_await p->read_host_msg();
        CO_REQUIRE(host_hello && std::holds_alternative<hm::Hello>(*host_hello));
        const msg::PhoneMsg pair = pm::Pair{};
        CO_REQUIRE(co_await p->send(pair));
        auto prompt = co_await p->read_host_msg();
        CO_REQUIRE(prompt && std::holds_alternative<hm::PairPrompt>(*prompt));
        CO_REQUIRE(co_await net::testing::pair_with_code(*p, shown_code(h)) == net::testing::PairOutcome::Paired);

        const msg::PhoneMsg max = pm::MaxDisplays{1};
        const msg::PhoneMsg watch_one = pm::Watch{1, 1920, 1080, 30};
        const msg::PhoneMsg sound = pm::Audio{{msg::AudioCodec::Opus}};
        CO_REQUIRE(co_await p->send(max));
        CO_REQUIRE(co_await p->send(watch_one));
        CO_REQUIRE(co_await p->send(sound));
        auto reader = co_await within(p->accept_video(), 20s);
        CO_REQUIRE(reader && *reader);
        asio::co_spawn(ex, watch.run(&*p, std::move(**reader)), asio::detached);
        asio::co_spawn(ex, audio.run(&*p), asio::detached);
        asio::co_spawn(ex, drain_control(&*p, &bye), asio::detached);
        CO_REQUIRE(co_await net::testing::until([&] { return h.platform().running_captures() > 0; }));

        feeder.emplace(h.fake(), 30.0);
        streaming_at = relay->elapsed_ns();
        co_await net::testing::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(kMoving));
        feeder->still();
        still_at = *feeder->still_since();
        co_await net::testing::sleep_for(100ms);  // a delivery under way ends
        deliveries = feeder->deliveries();
        CO_REQUIRE(!deliveries.empty());
        watch.expect(net::testing::picture_of(FakeFrame(1920, 1080, deliveries.size() - 1)));
        co_await net::testing::until([&] { return watch.shown_at().has_value(); }, 60s);
        exact_at = watch.shown_at();
        rtt = p->connection().stats().smoothed_rtt;
        feeder_gap = feeder->longest_audio_gap_ns();
        const msg::PhoneMsg leave = pm::Bye{};
        co_await p->send(leave);
        co_await net::testing::until([&] { return bye.has_value(); }, 20s);
        feeder.reset();
      },
      180s));
  ASSERT_TRUE(h.wait_disconnected());
  EXPECT_EQ(bye, msg::ByeReason::None);
  const uint64_t rtt_ns = static_cast<uint64_t>(rtt.count());
  ASSERT_GT(rtt_ns, 0u);

  // Every frame decoded, and the phone showed it all.
  const auto arrivals = watch.arrivals();
  const auto records = x.times->records();
  EXPECT_EQ(watch.undecodable(), 0u);
  EXPECT_EQ(watch.decoded(), arrivals.size());
  EXPECT_GE(watch.frames(), 12u);             // at least 2 a second, whatever the machine's load
  ASSERT_EQ(records.size(), watch.frames());  // the k-th frame on the stream is the k-th encoding

  // The host never sent more than the path carries, second by second (from the relay's counters).
  const LinkCounters down = relay->counters(Way::ToPhone);
  const uint64_t end = relay->elapsed_ns();
  for (uint64_t t = streaming_at; t + 1'000'000'000 <= end; t += 1'000'000'000) {
    EXPECT_LE(down.offered_bps(t, t + 1'000'000'000), 20e6) << "segundo " << (t - streaming_at) / 1'000'000'000;
  }
  EXPECT_EQ(down.dropped_system, 0u);

  // A frame reaches the phone in about a round trip plus its encoding: capture to arrival, the median.
  std::vector<uint64_t> encode, age;
  for (const auto& r : records) encode.push_back(r.end_ns - r.start_ns);
  size_t k = 0;
  for (const auto& a : arrivals) {
    if (!a.frame) continue;
    const auto& r = records[k++];
    if (r.index < deliveries.size()) age.push_back(a.at_ns - deliveries[r.index]);
  }
  const double encode_median = median(encode), age_median = median(age);
  EXPECT_LE(age_median, static_cast<double>(rtt_ns) + 2 * encode_median)
      << "edad " << ms(age_median) << " ms, ida y vuelta " << ms(rtt_ns) << " ms, compresión " << ms(encode_median)
      << " ms";

  // Once the screen is still, the tiles make what the phone shows exact: after the refinement's settling time
  // (200 ms), within a few round trips and encodings (the frames captured before the stop, then the refine batches
  // the rate lets through, about every 200 ms).
  ASSERT_TRUE(exact_at.has_value()) << "la imagen del teléfono nunca fue exacta";
  const double settle = static_cast<double>(*exact_at - still_at);
  EXPECT_LE(settle, 200e6 + 15 * (static_cast<double>(rtt_ns) + encode_median))
      << "exacta a los " << ms(settle) << " ms";

  // Sound: the host counts lost packets; what the phone misses is what the network lost, and no wait between two
  // packets is longer than the packets missing in between, the jitter, the transport's recovery from a loss (a
  // probe time-out and a round trip: three round trips), the feeder's own delays and the host's (an encoding's
  // time stands for how slow this machine is now).
  const LinkCounters up = relay->counters(Way::ToHost);
  const auto lost = reported_lost(log.lines());
  ASSERT_TRUE(lost.has_value());
  EXPECT_GT(*lost, 0u);
  EXPECT_GE(*lost, down.lost() / 2) << "el relé perdió " << down.lost();
  const auto heard = audio.arrivals();
  ASSERT_GT(heard.size(), 100u);
  std::set<uint32_t> seqs;
  for (const auto& a : heard) seqs.insert(a.seq);
  const uint64_t sent = *seqs.rbegin() - *seqs.begin() + 1, missing = sent - seqs.size();
  EXPECT_LE(missing, 3 * down.lost() + 3)
      << missing << " de " << sent << " paquetes de sonido; el relé perdió " << down.lost() << " paquetes";
  for (size_t i = 1; i < heard.size(); ++i) {
    const auto& a = heard[i - 1];
    const auto& b = heard[i];
    if (b.seq <= a.seq) continue;  // held back behind a later one
    const uint64_t explained = (b.seq - a.seq) * 5'000'000ull + 4 * 5'000'000ull + 3 * rtt_ns + feeder_gap +
                               static_cast<uint64_t>(encode_median);
    EXPECT_LE(b.at_ns - a.at_ns, explained) << "hueco tras el paquete " << a.seq;
  }
  std::printf(
      "pairing ok; %zu frames, age median %.0f ms (rtt %.0f, encode %.0f), exact %.0f ms after still; "
      "sound %lu/%lu missing, %lu lost by the relay, host counted %lu; relay up %lu lost\n",
      watch.frames(), ms(age_median), ms(rtt_ns), ms(encode_median), ms(settle), missing, sent, down.lost(), *lost,
      up.lost());
}

}  // namespace

namespace {

// On loopback the network adds nearly nothing; an encoder that takes 0 to 40 ms more a frame, drawn at random, must
// not be taken for a queue in the network. The pacer steps the rate every 250 ms (down 15 % while it sees a queue,
// up 2 % otherwise): counting the encoder's time in the round trip, five seconds took the rate from 12 to about
// 1 Mbit/s. Now it holds, but for what a loaded machine's scheduling adds to the round trips: the median of the
// rates seen stays above half the start.
TEST(BusyEncoder, EncodingTimeAloneDoesNotPushTheRateDown) {
  X264Host x;
  SessionHost& h = x.host;
  uint64_t draw = 0x5eed;
  x.times->stall = [&draw](uint64_t) {
    draw = draw * 6364136223846793005ull + 1442695040888963407ull;
    return std::chrono::microseconds((draw >> 33) % 40'000);
  };
  DisplayWatch watch(false);
  std::optional<Feeder> feeder;
  std::vector<uint32_t> rates;
  ASSERT_TRUE(net::testing::run_loop(
      [&](asio::io_context& io) -> quic::Task<void> {
        auto ex = io.get_executor();
        const auto hello = SessionHost::hello();
        auto p = co_await h.open_session(ex, &hello, 1);
        CO_REQUIRE(p);
        const msg::PhoneMsg watch_one = pm::Watch{1, 1280, 720, 30};
        CO_REQUIRE(co_await p->send(watch_one));
        auto reader = co_await within(p->accept_video(), 20s);
        CO_REQUIRE(reader && *reader);
        asio::co_spawn(ex, watch.run(&*p, std::move(**reader)), asio::detached);
        CO_REQUIRE(co_await net::testing::until([&] { return h.platform().running_captures() > 0; }));
        feeder.emplace(h.fake(), 30.0, false);
        for (int i = 0; i < 25; ++i) {
          co_await net::testing::sleep_for(200ms);
          rates.push_back(x.times->bitrate.load());
        }
        feeder.reset();
        CO_REQUIRE(co_await net::testing::say_bye(*p));
      },
      120s));
  ASSERT_TRUE(h.wait_disconnected());
  std::string seen;
  for (uint32_t r : rates) seen += fmt::format("{:.1f} ", r / 1e6);
  EXPECT_GE(median(rates), 6e6) << "Mbit/s cada 200 ms: " << seen;
  EXPECT_GT(watch.frames(), 10u);
  std::printf("rates (Mbit/s): %s\n", seen.c_str());
}

}  // namespace
