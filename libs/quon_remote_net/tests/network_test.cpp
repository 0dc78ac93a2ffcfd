// The phone link on networks that are not perfect: the real host on the fake platform with libx264, a test phone,
// and between them the relay losing, delaying, reordering and capping packets or cutting the path for seconds.
// Timing bounds are ratios to what the same run measured (its round trip, its encoder), never fixed times.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "base/testing/until.hpp"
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

double to_ms(uint64_t ns) { return static_cast<double>(ns) / 1e6; }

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
  // The stream kept up with what this machine could encode now: at least a quarter of the frames the encoder's
  // median time allows in the moving seconds (30 a second at most).
  const double moving_ns = static_cast<double>(std::chrono::nanoseconds(kMoving).count());
  const double could = std::min(moving_ns / 1e9 * 30, moving_ns / std::max(encode_median, 1.0));
  EXPECT_GE(static_cast<double>(watch.frames()), std::max(2.0, could / 4))
      << watch.frames() << " cuadros; la compresión tarda " << to_ms(encode_median) << " ms";
  EXPECT_LE(age_median, static_cast<double>(rtt_ns) + 2 * encode_median)
      << "edad " << to_ms(age_median) << " ms, ida y vuelta " << to_ms(rtt_ns) << " ms, compresión "
      << to_ms(encode_median) << " ms";

  // Once the screen is still, the tiles make what the phone shows exact: after the refinement's settling time
  // (200 ms), within a few round trips and encodings (the frames captured before the stop, then the refine batches
  // the rate lets through, about every 200 ms).
  ASSERT_TRUE(exact_at.has_value()) << "la imagen del teléfono nunca fue exacta";
  const double settle = static_cast<double>(*exact_at - still_at);
  EXPECT_LE(settle, 200e6 + 15 * (static_cast<double>(rtt_ns) + encode_median))
      << "exacta a los " << to_ms(settle) << " ms";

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
      watch.frames(), to_ms(age_median), to_ms(rtt_ns), to_ms(encode_median), to_ms(settle), missing, sent, down.lost(),
      *lost, up.lost());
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
        // The watch acknowledges on the phone's control stream until its stream ends: the phone outlives it.
        CO_REQUIRE(co_await net::testing::until([&] { return watch.ended(); }));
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

namespace {

// A phone watching and listening through a Wi-Fi of 30 ± 5 ms each way, on `h` through `relay`.
// The phone must go before the run loop can end.
struct Watching {
  DisplayWatch video{false};
  AudioWatch audio;
  std::optional<TestPhone> phone;
};

quic::Task<bool> watch_and_listen(SessionHost& h, const quic::SocketAddress& via, Watching& w) {
  auto ex = co_await asio::this_coro::executor;
  const auto hello = SessionHost::hello();
  w.phone = co_await h.open_session(ex, &hello, 1, nullptr, &via);
  if (!w.phone) co_return false;
  const msg::PhoneMsg watch_one = pm::Watch{1, 1280, 720, 30};
  const msg::PhoneMsg sound = pm::Audio{{msg::AudioCodec::Opus}};
  if (!co_await w.phone->send(watch_one) || !co_await w.phone->send(sound)) co_return false;
  auto reader = co_await within(w.phone->accept_video(), 20s);
  if (!reader || !*reader) co_return false;
  asio::co_spawn(ex, w.video.run(&*w.phone, std::move(**reader)), asio::detached);
  asio::co_spawn(ex, w.audio.run(&*w.phone), asio::detached);
  co_return co_await net::testing::until([&] { return h.platform().running_captures() > 0; });
}

Impairment wifi_without_loss() {
  Impairment i;
  i.delay = 30ms;
  i.jitter = 5ms;
  return i;
}

// Both ways cut for 3 s in the middle of a stream: the connection outlives it (its idle time-out is 12 s), and
// frames captured after the outage and sound reach the phone again within a second (plus what a round trip and an
// encoding take on this machine now).
TEST(ImpairedNetwork, AfterAThreeSecondOutageVideoAndSoundFlowAgain) {
  X264Host x;
  SessionHost& h = x.host;
  auto relay = start_relay(h.desktop(), wifi_without_loss(), 7);
  ASSERT_TRUE(relay);
  Watching w;
  std::optional<Feeder> feeder;
  uint64_t back = 0;
  std::vector<uint64_t> deliveries;
  std::chrono::nanoseconds rtt{0};
  ASSERT_TRUE(net::testing::run_loop(
      [&](asio::io_context&) -> quic::Task<void> {
        CO_REQUIRE(co_await watch_and_listen(h, relay->address(), w));
        feeder.emplace(h.fake(), 30.0);
        co_await net::testing::sleep_for(2s);
        relay->outage(3s);
        back = net::testing::steady_ns() + 3'000'000'000ull;
        co_await net::testing::sleep_for(6s);
        deliveries = feeder->deliveries();
        feeder.reset();
        rtt = w.phone->connection().stats().smoothed_rtt;
        CO_REQUIRE(co_await net::testing::say_bye(*w.phone));
        // The watch acknowledges on the phone's control stream until its stream ends: the phone outlives it.
        CO_REQUIRE(co_await net::testing::until([&] { return w.video.ended(); }));
        w.phone.reset();
      },
      120s));
  ASSERT_TRUE(h.wait_disconnected());
  std::vector<uint64_t> encode;
  const auto records = x.times->records();
  for (const auto& r : records) encode.push_back(r.end_ns - r.start_ns);
  const double limit = 1e9 + 2 * (static_cast<double>(rtt.count()) + median(encode));
  // The first frame captured after the outage, and the first sound that arrived after it.
  std::optional<uint64_t> video, sound;
  size_t k = 0;
  for (const auto& a : w.video.arrivals()) {
    if (!a.frame) continue;
    const auto& r = records.at(k++);
    if (!video && r.index < deliveries.size() && deliveries[r.index] >= back) video = a.at_ns - back;
  }
  for (const auto& a : w.audio.arrivals()) {
    if (!sound && a.at_ns >= back) sound = a.at_ns - back;
  }
  ASSERT_TRUE(video.has_value()) << "ningún cuadro después del corte";
  ASSERT_TRUE(sound.has_value()) << "ningún sonido después del corte";
  EXPECT_LE(static_cast<double>(*video), limit) << "video a los " << to_ms(*video) << " ms";
  EXPECT_LE(static_cast<double>(*sound), limit) << "sonido a los " << to_ms(*sound) << " ms";
  EXPECT_EQ(relay->counters(Way::ToPhone).lost_outage + relay->counters(Way::ToHost).lost_outage > 0, true);
  std::printf("after the outage: a new frame in %.0f ms, sound in %.0f ms (limit %.0f ms)\n", to_ms(*video),
              to_ms(*sound), limit / 1e6);
}

size_t disconnections(SessionHost& h) {
  size_t n = 0;
  for (const auto& e : h.events()) n += std::holds_alternative<net::host::Disconnected>(e);
  return n;
}

// The threads of the host's sessions and pipelines.
size_t session_threads() {
  return base::testing::threads_named("quon-monitor-") + base::testing::threads_named("quon-nitido-") +
         base::testing::threads_named("quon-audio");
}

// A phone that gives its connection up during an outage (its app was closed) dials again once the network is
// back: it is known, so no code is asked; its new session takes the desktop, and of the old connection nothing
// stays: its session ends, its threads end, the host stops sending to its old address, and once the phone says
// Bye the process holds the threads and descriptors it held before.
TEST(ImpairedNetwork, APhoneThatGaveUpReconnectsWithoutACodeAndNothingOfTheDeadConnectionStays) {
  X264Host x;
  SessionHost& h = x.host;
  auto relay = start_relay(h.desktop(), wifi_without_loss(), 11);
  ASSERT_TRUE(relay);
  const size_t threads_before = base::testing::threads(), fds_before = base::testing::open_fds();
  std::optional<Feeder> feeder;
  Watching first, second;
  std::optional<uint64_t> old_path_quiet_since;
  size_t one_session = 0;
  ASSERT_TRUE(net::testing::run_loop(
      [&](asio::io_context&) -> quic::Task<void> {
        CO_REQUIRE(co_await watch_and_listen(h, relay->address(), first));
        feeder.emplace(h.fake(), 30.0);
        co_await net::testing::sleep_for(2s);
        one_session = session_threads();
        relay->outage(3s);
        co_await net::testing::sleep_for(1s);
        first.phone->close(0, "");  // the app goes; its close is lost in the outage
        co_await net::testing::sleep_for(2'500ms);
        CO_REQUIRE(co_await watch_and_listen(h, relay->address(), second));
        CO_REQUIRE(co_await net::testing::until([&] { return second.video.frames() >= 3; }, 30s));
        // One session's threads (the pipeline's, the encoder's it starts, the refine worker's): those of the old
        // session ended when the new one took the desktop.
        CO_REQUIRE(co_await net::testing::until([&] { return disconnections(h) == 1; }, 30s));
        EXPECT_TRUE(co_await net::testing::until([&] { return session_threads() == one_session; }, 30s))
            << session_threads() << " hilos de sesión, con una sola " << one_session;
        // The old connection is gone: no keep-alive (every 2 s) goes to the old address any more.
        co_await net::testing::sleep_for(3s);
        const auto peers = relay->peers();
        CO_REQUIRE(peers.size() == 2u);
        old_path_quiet_since = relay->elapsed_ns() - peers[0].last_from_host_ns;
        feeder.reset();
        CO_REQUIRE(co_await net::testing::say_bye(*second.phone));
        second.phone.reset();
        first.phone.reset();
      },
      120s));
  ASSERT_TRUE(h.wait_disconnected(2));
  size_t connected = 0, paired = 0, requests = 0;
  for (const auto& e : h.events()) {
    connected += std::holds_alternative<net::host::Connected>(e);
    paired += std::holds_alternative<net::host::Paired>(e);
    requests += std::holds_alternative<net::host::PairRequest>(e);
  }
  EXPECT_EQ(connected, 2u);
  EXPECT_EQ(paired + requests, 0u) << "un teléfono conocido no pide código";
  ASSERT_TRUE(old_path_quiet_since.has_value());
  EXPECT_GE(*old_path_quiet_since, 2'500'000'000u) << "el computador sigue hablando con la conexión muerta";
  // Back to where the process was: the relay keeps one socket towards the host per phone address it saw.
  EXPECT_TRUE(base::testing::until([] { return session_threads() == 0; }));
  EXPECT_TRUE(base::testing::until([&] { return base::testing::threads() == threads_before; }))
      << base::testing::threads() << " hilos, antes " << threads_before;
  EXPECT_TRUE(base::testing::until([&] { return base::testing::open_fds() == fds_before + relay->sockets() - 1; }))
      << base::testing::open_fds() << " descriptores, antes " << fds_before << " y " << relay->sockets() - 1
      << " del relé";
}

}  // namespace

namespace {

// The pacer against a cap that steps from 50 to 5 and back to 50 Mbit/s (20 ms each way, a 64 KiB queue) while
// the screen is noise, whose bits follow the encoder's rate. Down, the rate falls by 15 % every 250 ms while the
// pacer sees the queue, so it is under the cap within the steps that takes (and a few round trips, encodings and
// the encoder's one-second rate buffer); up, it climbs by at most 8 % a second once the queue has drained.
TEST(ImpairedNetwork, PacerFollowsACapSteppingFromFiftyToFiveAndBack) {
  X264Host x;
  SessionHost& h = x.host;
  Impairment link;
  link.delay = 20ms;
  link.rate_bps = 50'000'000;
  link.queue_bytes = 256 * 1024;
  auto relay = start_relay(h.desktop(), link, 3);
  ASSERT_TRUE(relay);
  h.platform().set_noise(quon_remote::platform::Rect{0, 0, 640, 360});
  DisplayWatch watch(false);
  std::optional<Feeder> feeder;
  struct Sample {
    uint64_t at_ns;  // relay time
    uint32_t bps;    // the encoder's rate
  };
  std::vector<Sample> rates;
  uint64_t down_at = 0, up_at = 0, end_at = 0;
  std::chrono::nanoseconds rtt{0};
  ASSERT_TRUE(net::testing::run_loop(
      [&](asio::io_context& io) -> quic::Task<void> {
        const auto hello = SessionHost::hello();
        const quic::SocketAddress via = relay->address();
        auto p = co_await h.open_session(io.get_executor(), &hello, 1, nullptr, &via);
        CO_REQUIRE(p);
        const msg::PhoneMsg watch_one = pm::Watch{1, 640, 360, 30};
        CO_REQUIRE(co_await p->send(watch_one));
        auto reader = co_await within(p->accept_video(), 20s);
        CO_REQUIRE(reader && *reader);
        asio::co_spawn(io, watch.run(&*p, std::move(**reader)), asio::detached);
        CO_REQUIRE(co_await net::testing::until([&] { return h.platform().running_captures() > 0; }));
        feeder.emplace(h.fake(), 30.0, false);
        auto sample_for = [&](std::chrono::milliseconds d) -> quic::Task<void> {
          for (auto t = 0ms; t < d; t += 100ms) {
            co_await net::testing::sleep_for(100ms);
            rates.push_back(Sample{relay->elapsed_ns(), x.times->bitrate.load()});
          }
        };
        co_await sample_for(1'500ms);
        Impairment low = link;
        low.rate_bps = 5'000'000;
        relay->set(Way::ToPhone, low);
        down_at = relay->elapsed_ns();
        co_await sample_for(3'500ms);
        relay->set(Way::ToPhone, link);
        up_at = relay->elapsed_ns();
        co_await sample_for(4s);
        end_at = relay->elapsed_ns();
        rtt = p->connection().stats().smoothed_rtt;
        feeder.reset();
        CO_REQUIRE(co_await net::testing::say_bye(*p));
        // The watch acknowledges on the phone's control stream until its stream ends: the phone outlives it.
        CO_REQUIRE(co_await net::testing::until([&] { return watch.ended(); }));
      },
      120s));
  ASSERT_TRUE(h.wait_disconnected());
  std::vector<uint64_t> encode;
  for (const auto& r : x.times->records()) encode.push_back(r.end_ns - r.start_ns);
  const double turn = static_cast<double>(rtt.count()) + median(encode);
  const LinkCounters down = relay->counters(Way::ToPhone);
  std::string seen;
  for (const auto& r : rates) seen += fmt::format("{:.1f} ", r.bps / 1e6);
  auto rate_at = [&](uint64_t t) {
    uint32_t last = 0;
    for (const auto& r : rates) {
      if (r.at_ns <= t) last = r.bps;
    }
    return last;
  };
  SCOPED_TRACE("Mbit/s cada 100 ms: " + seen);

  // 5 Mbit/s: under the cap once the steps from the rate at the change have had their time.
  const double before = rate_at(down_at);
  const double steps = std::ceil(std::log(5e6 / before) / std::log(0.85));
  const uint64_t react = static_cast<uint64_t>(steps * 250e6 + 1e9 + 4 * turn);
  for (uint64_t t = down_at + react; t + 500'000'000 <= up_at; t += 500'000'000) {
    EXPECT_LE(down.offered_bps(t, t + 500'000'000), 5.5e6) << (t - down_at) / 1e6 << " ms tras bajar";
  }
  EXPECT_LE(rate_at(up_at), 5'000'000u);
  // 50 Mbit/s again: the rate may climb, never faster than 8 % a second (a tenth more for the encoder's steps).
  // How far it climbs in a few seconds depends on what the pacer takes for queueing: at a low rate its round trips
  // also hold the QUIC sender's own spacing of each frame, and the machine's scheduling.
  for (size_t i = 0; i < rates.size(); ++i) {
    if (rates[i].at_ns < up_at) continue;
    for (size_t j = i + 1; j < rates.size(); ++j) {
      const double seconds = static_cast<double>(rates[j].at_ns - rates[i].at_ns) / 1e9 + 0.25;
      EXPECT_LE(rates[j].bps, rates[i].bps * std::pow(1.08, seconds) * 1.1) << rates[j].at_ns / 1e6 << " ms";
    }
  }
  std::printf(
      "cap 50 -> 5 -> 50 Mbit/s: %.1f Mbit/s at the drop, under 5.5 Mbit/s within %.1f s; %.1f at the rise, "
      "%.1f at the end (rtt %.0f ms, encode %.0f ms)\n",
      before / 1e6, react / 1e9, rate_at(up_at) / 1e6, rates.back().bps / 1e6, to_ms(rtt.count()),
      median(encode) / 1e6);
}

}  // namespace
