// The test network: a link's losses, delays, reordering, bottleneck and outages as pure functions of the seed and
// the times, and the relay that runs two links between real UDP sockets.
#include "quon_remote_net/testing/relay.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "base/fd.hpp"

namespace {

using quon_remote_net::testing::Impairment;
using quon_remote_net::testing::Link;
using quon_remote_net::testing::LinkCounters;
using quon_remote_net::testing::Relay;
using quon_remote_net::testing::RelayConfig;
using quon_remote_net::testing::Step;
using quon_remote_net::testing::Way;
using namespace std::chrono_literals;

constexpr uint64_t kStart = 5'000'000'000;
constexpr uint64_t kMs = 1'000'000;

// The fates of `n` packets of `bytes` offered every `gap_ns` from kStart: arrival times, none for a loss.
std::vector<std::optional<uint64_t>> run(Link& link, size_t n, size_t bytes, uint64_t gap_ns) {
  std::vector<std::optional<uint64_t>> out;
  for (size_t i = 0; i < n; ++i) out.push_back(link.offer(kStart + i * gap_ns, bytes));
  return out;
}

// Lengths of the runs of lost packets.
std::vector<size_t> loss_runs(const std::vector<std::optional<uint64_t>>& fates) {
  std::vector<size_t> runs;
  size_t run = 0;
  for (const auto& f : fates) {
    if (!f) {
      ++run;
    } else if (run > 0) {
      runs.push_back(run);
      run = 0;
    }
  }
  if (run > 0) runs.push_back(run);
  return runs;
}

TEST(Link, LossesFollowTheirChancesAndBurstsLoseTheirLengthInARow) {
  struct Case {
    const char* name;
    Impairment imp;
    double lost;  // expected share of packets lost
  };
  Impairment random;
  random.loss = 0.02;
  Impairment bursts;
  bursts.burst_chance = 0.004;
  bursts.burst_packets = 5;
  const Case cases[] = {
      {"random", random, 0.02},
      // A burst starts only between bursts: chance c per drawing packet gives 5c / (1 + 4c) lost.
      {"bursts", bursts, 5 * 0.004 / (1 + 4 * 0.004)},
  };
  for (const auto& c : cases) {
    Link link(7, kStart, c.imp);
    const auto fates = run(link, 100'000, 1'200, 100'000);
    const LinkCounters& k = link.counters();
    EXPECT_NEAR(static_cast<double>(k.lost()) / 100'000, c.lost, c.lost * 0.15) << c.name;
    EXPECT_EQ(k.packets_in, 100'000u) << c.name;
    EXPECT_EQ(k.packets_out + k.lost(), k.packets_in) << c.name;
    EXPECT_EQ(k.bytes_out, k.packets_out * 1'200) << c.name;
    if (c.imp.burst_packets > 0) {
      EXPECT_EQ(k.lost_random, 0u);
      for (size_t r : loss_runs(fates)) EXPECT_EQ(r % 5, 0u) << c.name;  // back-to-back bursts join
    } else {
      EXPECT_EQ(k.lost_burst, 0u);
    }
  }
}

TEST(Link, TheSameSeedGivesTheSameFatesAndAnotherSeedOthers) {
  Impairment imp;
  imp.loss = 0.05;
  imp.jitter = 5ms;
  imp.delay = 30ms;
  imp.reorder = 0.01;
  Link a(42, kStart, imp), b(42, kStart, imp), c(43, kStart, imp);
  const auto fa = run(a, 5'000, 1'000, 200'000);
  EXPECT_EQ(fa, run(b, 5'000, 1'000, 200'000));
  EXPECT_NE(fa, run(c, 5'000, 1'000, 200'000));
}

TEST(Link, DelayVariesWithinItsJitterAndKeepsOrderUnlessAPacketIsHeldBack) {
  Impairment imp;
  imp.delay = 30ms;
  imp.jitter = 5ms;
  {
    // Packets far apart: each delay drawn evenly from 25 to 35 ms.
    Link sparse(3, kStart, imp);
    const auto fates = run(sparse, 2'000, 1'200, 20 * kMs);
    uint64_t lowest = UINT64_MAX, highest = 0;
    for (size_t i = 0; i < fates.size(); ++i) {
      ASSERT_TRUE(fates[i]);
      const uint64_t d = *fates[i] - (kStart + i * 20 * kMs);
      lowest = std::min(lowest, d);
      highest = std::max(highest, d);
    }
    EXPECT_GE(lowest, 25 * kMs);
    EXPECT_LT(lowest, 25 * kMs + kMs / 2);
    EXPECT_LE(highest, 35 * kMs);
    EXPECT_GT(highest, 35 * kMs - kMs / 2);
    // Packets closer than the jitter: none overtakes another, none arrives before its own delay.
    Link dense(3, kStart, imp);
    const auto close = run(dense, 20'000, 1'200, 100'000);
    for (size_t i = 1; i < close.size(); ++i) {
      ASSERT_TRUE(close[i]);
      EXPECT_GE(*close[i], *close[i - 1]) << i;
      EXPECT_GE(*close[i] - (kStart + i * 100'000), 25 * kMs) << i;
    }
    EXPECT_EQ(dense.counters().reordered, 0u);
  }
  imp.jitter = 0ms;
  imp.reorder = 0.01;
  imp.reorder_gap = 3ms;
  Link link(3, kStart, imp);
  const auto fates = run(link, 20'000, 1'200, 1 * kMs);
  size_t overtaken = 0;
  for (size_t i = 0; i + 3 < fates.size(); ++i) overtaken += *fates[i] > *fates[i + 1];
  const uint64_t held = link.counters().reordered;
  EXPECT_NEAR(static_cast<double>(held), 200.0, 60.0);
  // Each held packet lands behind the next one (3 ms late, the next 1 ms later), unless that one is held too.
  EXPECT_LE(overtaken, held);
  EXPECT_GE(overtaken, held * 9 / 10);
}

TEST(Link, BottleneckPassesItsRateAndDropsWhatItsQueueCannotHold) {
  Impairment imp;
  imp.rate_bps = 10'000'000;
  imp.queue_bytes = 60'000;
  Link link(1, kStart, imp);
  // Two seconds offered at 20 Mbit/s: 1,250 bytes every 0.5 ms.
  const auto fates = run(link, 4'000, 1'250, 500'000);
  const LinkCounters& k = link.counters();
  EXPECT_NEAR(k.offered_bps(0, 2'000 * kMs), 20e6, 20e6 * 0.01);
  // Once the queue is full, arrivals come at the bottleneck's rate.
  EXPECT_NEAR(k.arrived_bps(200 * kMs, 1'900 * kMs), 10e6, 10e6 * 0.02);
  EXPECT_NEAR(static_cast<double>(k.dropped_queue), 2'000.0 - 60'000.0 / 1'250, 20.0);
  EXPECT_LE(k.max_queue_bytes, 60'000u);
  // The longest wait is a full queue drained at the rate: 60 KB at 10 Mbit/s is 48 ms.
  EXPECT_LE(k.max_queue_ns, 48 * kMs);
  EXPECT_GE(k.max_queue_ns, 45 * kMs);
  // Offered below the rate, nothing waits.
  Link slow(1, kStart, imp);
  run(slow, 1'000, 1'250, 2 * kMs);
  EXPECT_EQ(slow.counters().dropped_queue, 0u);
  EXPECT_EQ(slow.counters().max_queue_ns, 0u);
  EXPECT_EQ(std::count(fates.begin(), fates.end(), std::nullopt), static_cast<ptrdiff_t>(k.dropped_queue));
}

TEST(Link, OutagesLoseEverythingOfferedWithinThemAndOnlyThat) {
  Link link(1, kStart, {});
  link.outage(kStart + 100 * kMs, kStart + 400 * kMs);
  const auto fates = run(link, 500, 100, 1 * kMs);
  for (size_t i = 0; i < fates.size(); ++i) EXPECT_EQ(!fates[i], i >= 100 && i < 400) << i;
  EXPECT_EQ(link.counters().lost_outage, 300u);
}

// ---- the relay between sockets ----

// A host that sends every datagram back to where it came from, and remembers the senders' ports.
class EchoHost {
 public:
  EchoHost() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      uint8_t buf[2048];
      while (!stop_.load()) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        const ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0) continue;
        {
          std::lock_guard lock(mu_);
          senders_.insert(ntohs(from.sin_port));
        }
        (void)::sendto(fd_.get(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~EchoHost() {
    stop_ = true;
    thread_.join();
  }
  quon_remote_net::quic::SocketAddress address() const { return {asio::ip::address_v4::loopback(), port_}; }
  size_t senders() {
    std::lock_guard lock(mu_);
    return senders_.size();
  }

 private:
  base::Fd fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<uint16_t> senders_;
  std::thread thread_;
};

// A phone's socket aimed at the relay.
struct PhoneSocket {
  explicit PhoneSocket(const quon_remote_net::quic::SocketAddress& to) : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void send(uint32_t n) { (void)::send(fd.get(), &n, sizeof n, 0); }
  // The next echo within `limit`; none when it never came.
  std::optional<uint32_t> receive(std::chrono::milliseconds limit) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    uint32_t n = 0;
    if (::recv(fd.get(), &n, sizeof n, 0) != sizeof n) return std::nullopt;
    return n;
  }
  base::Fd fd;
};

TEST(Relay, CarriesBothWaysWithTheirDelaysOneUpstreamPerPhoneAndScheduledOutages) {
  EchoHost host;
  RelayConfig c;
  c.host = host.address();
  c.to_host.delay = 15ms;
  c.to_phone.delay = 25ms;
  auto relay = Relay::start(c);
  ASSERT_TRUE(relay) << relay.error().message;
  Relay& r = **relay;

  PhoneSocket a(r.address()), b(r.address());
  const auto t0 = std::chrono::steady_clock::now();
  a.send(1);
  ASSERT_EQ(a.receive(5s), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 40ms);  // 15 ms there, 25 ms back
  b.send(2);
  ASSERT_EQ(b.receive(5s), 2u);
  EXPECT_EQ(host.senders(), 2u);  // each phone through its own socket
  EXPECT_EQ(r.sockets(), 3u);

  // An outage of the way back, scheduled: the host still gets the packet, the phone not its echo.
  Step cut;
  cut.to_host = false;
  cut.outage = 300ms;
  r.schedule({cut});
  for (int i = 0; i < 200 && r.steps_taken().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(r.steps_taken().size(), 1u);
  a.send(3);
  EXPECT_EQ(a.receive(150ms), std::nullopt);
  std::this_thread::sleep_for(300ms);
  a.send(4);
  EXPECT_EQ(a.receive(5s), 4u);

  const LinkCounters up = r.counters(Way::ToHost), down = r.counters(Way::ToPhone);
  EXPECT_EQ(up.packets_in, 4u);
  EXPECT_EQ(up.packets_out, 4u);
  EXPECT_EQ(down.packets_in, 4u);
  EXPECT_EQ(down.lost_outage, 1u);
  EXPECT_EQ(down.packets_out, 3u);
  EXPECT_EQ(up.bytes_in, 16u);
}

}  // namespace
