#pragma once
// A network between a test phone and the host, made of a UDP relay: phones dial the relay, which forwards their
// packets to the host (each phone address through a socket of its own, so the host sees one peer per phone) and the
// host's answers back. Each way crosses its own link, which loses packets at random and in bursts, delays them
// with jitter, holds some back behind later ones, passes them through a bottleneck of a given rate with a queue
// of bounded size, and drops everything during outages. Every draw comes from the seed; what each link did is
// counted. For tests and benchmarks only.
//
// `Link` is the path alone, a pure function of the seed and the times it is given. `Relay` runs two of them on a
// thread of its own: it reads the sockets, asks the link what becomes of each packet and sends it when it is due.
// The relay's clock gives the times; its thread waits in real time.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "quon_remote_net/quic.hpp"

namespace quon_remote_net::testing {

// What a one-way path does to the packets that cross it. Stages in this order: outage, random loss, burst loss,
// bottleneck queue, then delay with jitter and reordering.
struct Impairment {
  double loss = 0;             // chance that a packet is lost on its own
  double burst_chance = 0;     // chance that a packet starts a burst of losses
  uint32_t burst_packets = 0;  // packets a burst loses in a row, the one that starts it included
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};  // each packet's delay varies evenly by up to this either way; order kept
  double reorder = 0;                   // chance that a packet is held back behind the ones after it
  std::chrono::microseconds reorder_gap{3'000};  // how late such a packet arrives
  uint64_t rate_bps = 0;                         // bottleneck rate; 0: no bottleneck
  uint64_t queue_bytes = 256 * 1024;             // what the bottleneck holds waiting; a packet past it is dropped
};

// What a link did, from its start. Packets and bytes in are what the sender offered, out what arrives (or will:
// a packet on its way counts as soon as its arrival time is known). Rates are kept per `kBinNs` of the time the
// packets were offered (`offered`) and arrive (`arrived`), counted from the link's start.
struct LinkCounters {
  static constexpr uint64_t kBinNs = 100'000'000;

  uint64_t packets_in = 0;
  uint64_t bytes_in = 0;
  uint64_t lost_random = 0;  // packets
  uint64_t lost_burst = 0;
  uint64_t lost_outage = 0;
  uint64_t dropped_queue = 0;
  uint64_t dropped_system = 0;  // dropped by the system at the relay's socket before the relay read them
  uint64_t reordered = 0;
  uint64_t packets_out = 0;
  uint64_t bytes_out = 0;
  uint64_t max_queue_bytes = 0;
  uint64_t max_queue_ns = 0;      // the longest wait in the bottleneck's queue
  std::vector<uint64_t> offered;  // bytes per bin
  std::vector<uint64_t> arrived;

  uint64_t lost() const { return lost_random + lost_burst + lost_outage + dropped_queue + dropped_system; }
  // Bits per second offered (or arrived) between `from_ns` and `to_ns` after the start, whole bins only.
  double offered_bps(uint64_t from_ns, uint64_t to_ns) const;
  double arrived_bps(uint64_t from_ns, uint64_t to_ns) const;
};

class Link {
 public:
  // `start_ns`: the time from which bins and outages are counted.
  Link(uint64_t seed, uint64_t start_ns, Impairment impairment = {});

  // Applies from the next packet on; packets already queued or on their way keep their fate.
  void set(const Impairment& impairment) { imp_ = impairment; }
  const Impairment& impairment() const { return imp_; }
  // Every packet offered from `from_ns` until (not including) `until_ns` is lost.
  void outage(uint64_t from_ns, uint64_t until_ns);

  // The fate of a packet of `bytes` offered at `now_ns` (never earlier than the previous one): the time it arrives,
  // or none when it is lost.
  std::optional<uint64_t> offer(uint64_t now_ns, size_t bytes);

  // Packets the system dropped before they reached the link (they were never offered).
  void dropped_by_system(uint64_t packets) { c_.dropped_system += packets; }

  const LinkCounters& counters() const { return c_; }

 private:
  double unit();
  static void add_to_bin(std::vector<uint64_t>& bins, uint64_t bin, uint64_t bytes);

  uint64_t rng_;
  uint64_t start_ns_;
  Impairment imp_;
  std::vector<std::pair<uint64_t, uint64_t>> outages_;
  uint32_t burst_left_ = 0;
  uint64_t link_free_ns_ = 0;                         // when the bottleneck has sent what it took
  std::deque<std::pair<uint64_t, uint64_t>> queued_;  // (leaves the bottleneck at, bytes)
  uint64_t queued_bytes_ = 0;
  uint64_t last_arrival_ns_ = 0;  // of the packets that keep their order
  LinkCounters c_;
};

// The two ways through the relay.
enum class Way : uint8_t { ToHost, ToPhone };

struct RelayConfig {
  quic::SocketAddress host;  // where the phones' packets go (an IPv4 or IPv6 loopback address)
  // The address the host sees the phones come from (another loopback address, 127.0.0.3); none: the system's.
  std::optional<asio::ip::address> from;
  uint64_t seed = 1;
  Impairment to_host;
  Impairment to_phone;
  base::Clock* clock = nullptr;  // null: the machine's
};

// What went through the relay for one phone address (in the order the relay first saw them), offered by either
// side whatever became of it.
struct PeerCounters {
  uint64_t from_phone = 0;  // packets
  uint64_t from_host = 0;
  uint64_t last_from_host_ns = 0;  // relay time of the host's last packet to this phone; 0: none yet
};

// A change the relay makes by itself `at` after the schedule was given: new impairments for the ways it names,
// and an outage of `outage` (when not zero) on them.
struct Step {
  std::chrono::nanoseconds at{0};
  bool to_host = true;
  bool to_phone = true;
  std::optional<Impairment> set;
  std::chrono::nanoseconds outage{0};
};

class Relay {
 public:
  // Binds the phones' side on the loopback address of the host's family and starts the thread "quon-relay".
  static base::Result<std::unique_ptr<Relay>> start(RelayConfig config);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Where phones dial.
  quic::SocketAddress address() const { return address_; }

  // Thread-safe. From now on.
  void set(Way way, const Impairment& impairment);
  void outage(std::chrono::nanoseconds length, bool to_host = true, bool to_phone = true);
  // Thread-safe. Steps taken by the relay's thread at their times, counted from this call.
  void schedule(std::vector<Step> steps);
  // The times (the relay clock's nanoseconds since its start) at which the scheduled steps were taken, in order.
  std::vector<uint64_t> steps_taken() const;

  LinkCounters counters(Way way) const;
  // Nanoseconds of the relay's clock since its start.
  uint64_t elapsed_ns() const;
  // Sockets the relay holds now: its phones' side and one towards the host per phone address seen.
  size_t sockets() const;
  std::vector<PeerCounters> peers() const;

 private:
  struct Packet {
    uint64_t due_ns = 0;
    uint64_t order = 0;
    Way way = Way::ToHost;
    size_t peer = 0;  // index of the phone address
    std::vector<uint8_t> data;
  };
  struct Later {
    bool operator()(const Packet& a, const Packet& b) const {
      return a.due_ns != b.due_ns ? a.due_ns > b.due_ns : a.order > b.order;
    }
  };
  struct Peer {
    std::vector<uint8_t> address;  // the phone's sockaddr bytes
    base::Fd upstream;             // connected to the host
    PeerCounters counters;
  };
  struct Timed {
    uint64_t at_ns;
    Step step;
  };

  explicit Relay(RelayConfig config);
  void run();
  void read_phones();
  void read_upstream(size_t peer);
  void take(Way way, size_t peer, const uint8_t* data, size_t len, uint64_t now);
  void deliver_due(uint64_t now);
  void take_steps(uint64_t now);
  size_t peer_for(const void* addr, size_t len);
  void wake();
  uint64_t now_ns() const;

  RelayConfig config_;
  base::Clock& clock_;
  uint64_t start_ns_;
  quic::SocketAddress address_;
  base::Fd phones_;  // the socket phones dial
  base::Fd wake_;    // an eventfd that interrupts the thread's wait

  mutable std::mutex mu_;
  Link to_host_;
  Link to_phone_;
  std::vector<Peer> peers_;
  std::vector<Timed> schedule_;
  std::vector<uint64_t> steps_taken_;
  std::vector<Packet> due_;  // a heap ordered by Later
  uint64_t order_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quon_remote_net::testing
