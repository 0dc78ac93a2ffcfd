/*
 * Relays UDP datagrams between phones and a host through two simulated links, one per direction.
 * Link::offer decides at once whether a packet is lost and, if not, when it arrives; the relay
 * keeps accepted packets in a heap until then. One thread, Relay::run, does the socket work: it
 * takes scheduled steps, sends what is due, sleeps until the next event and reads what came in.
 * Other threads change or query the links through the public methods, which share `mu_` with that
 * loop, and wake it by an eventfd when its sleep may have to be shorter.
 */
#include "quon_remote_net/testing/relay.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/thread.hpp"

namespace quon_remote_net::testing {

namespace {

constexpr int kSocketBuffer = 4 << 20;
// Larger than a UDP payload can be without jumbograms, so datagrams are not cut short.
constexpr size_t kMaxPacket = 65'536;
// Limits how long one socket is read before due packets and steps get their turn. What stays
// unread makes the next ppoll return at once.
constexpr size_t kReadsPerTurn = 256;

// Negative lengths become 0; a plain cast to unsigned would turn them into enormous ones.
uint64_t ns_of(std::chrono::nanoseconds d) { return d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0; }

// Averages over the bins that lie wholly inside the span, in bits per second. With bins of width
// B, a span from 1.5 B to 4.2 B counts bins 2 and 3 and divides by 2 B. Bins past the end of the
// vector count as empty, and a span without a whole bin gives 0.
double rate_of(const std::vector<uint64_t>& bins, uint64_t from_ns, uint64_t to_ns) {
  const uint64_t first = (from_ns + LinkCounters::kBinNs - 1) / LinkCounters::kBinNs;
  const uint64_t last = to_ns / LinkCounters::kBinNs;  // bins [first, last)
  if (last <= first) return 0;
  uint64_t bytes = 0;
  for (uint64_t b = first; b < last && b < bins.size(); ++b) bytes += bins[b];
  return static_cast<double>(bytes) * 8.0 / (static_cast<double>(last - first) * LinkCounters::kBinNs / 1e9);
}

// A UDP socket of `family` with large buffers and the count of what the system dropped on receipt.
base::Fd udp_socket(int family) {
  base::Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  const int on = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  return fd;
}

// Ports are converted to network byte order; to_bytes already gives the address in that order.
// `len` gets the size for the family, which bind and connect need.
sockaddr_storage sockaddr_of(const quic::SocketAddress& a, socklen_t* len) {
  sockaddr_storage ss{};
  if (a.ip.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(a.port);
    const auto b = a.ip.to_v4().to_bytes();
    std::memcpy(&in->sin_addr, b.data(), b.size());
    *len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(a.port);
    const auto b = a.ip.to_v6().to_bytes();
    std::memcpy(&in6->sin6_addr, b.data(), b.size());
    *len = sizeof(sockaddr_in6);
  }
  return ss;
}

// One datagram from `fd` into `buf`; its size, 0 when none is waiting. `from` gets the sender's address when given.
// `overflow` gets the system's count of the datagrams it dropped at this socket so far, when it tells.
size_t receive(int fd, std::vector<uint8_t>& buf, std::vector<uint8_t>* from, uint32_t* overflow) {
  sockaddr_storage ss{};
  iovec iov{buf.data(), buf.size()};
  // Room for the one control message asked for in udp_socket, the 32-bit drop count, aligned as
  // the CMSG macros need.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
  msghdr h{};
  h.msg_name = &ss;
  h.msg_namelen = sizeof ss;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  for (;;) {
    const ssize_t n = ::recvmsg(fd, &h, MSG_DONTWAIT);
    // A signal interrupted the call before a datagram was read, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
      // `overflow` keeps the caller's value when no count came with the datagram.
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SO_RXQ_OVFL) std::memcpy(overflow, CMSG_DATA(cm), 4);
    }
    if (from)
      from->assign(reinterpret_cast<const uint8_t*>(&ss), reinterpret_cast<const uint8_t*>(&ss) + h.msg_namelen);
    // msg_namelen now holds the real length of the sender's address, so `from` has just the bytes
    // that peer_for compares.
    return static_cast<size_t>(n);
  }
}

}  // namespace

double LinkCounters::offered_bps(uint64_t from_ns, uint64_t to_ns) const { return rate_of(offered, from_ns, to_ns); }
double LinkCounters::arrived_bps(uint64_t from_ns, uint64_t to_ns) const { return rate_of(arrived, from_ns, to_ns); }

// ---- the link ----

Link::Link(uint64_t seed, uint64_t start_ns, Impairment impairment)
    : rng_(seed ^ 0x9E37'79B9'7F4A'7C15ull), start_ns_(start_ns), imp_(impairment) {}

// splitmix64: the same draws for the same seed on every machine and library.
double Link::unit() {
  // The state advances by a constant on each draw, and the mixing below scrambles a copy of it.
  // The top 53 bits, scaled by 2^-53, fit a double exactly and give a value from 0 up to but not
  // including 1.
  uint64_t z = (rng_ += 0x9E37'79B9'7F4A'7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

// Grows the vector on demand, so quiet bins in between hold 0.
void Link::add_to_bin(std::vector<uint64_t>& bins, uint64_t bin, uint64_t bytes) {
  if (bins.size() <= bin) bins.resize(bin + 1, 0);
  bins[bin] += bytes;
}

// Times are on the relay's clock, not relative to its start. The end is exclusive, and an empty
// span is ignored.
void Link::outage(uint64_t from_ns, uint64_t until_ns) {
  if (until_ns > from_ns) outages_.emplace_back(from_ns, until_ns);
}

// Passes one packet through the link model and returns its arrival time, or none when it is lost.
// The stages run in a fixed order: outage, random loss, burst loss, queue and rate, delay and
// jitter, reordering. Random numbers are drawn only for features that are switched on and stages
// that are reached, so changing a setting or the order of stages shifts the later draws of a seed.
std::optional<uint64_t> Link::offer(uint64_t now, size_t bytes) {
  c_.packets_in += 1;
  c_.bytes_in += bytes;
  // Counted before any loss, so the offered rate includes packets that do not arrive.
  add_to_bin(c_.offered, (now > start_ns_ ? now - start_ns_ : 0) / LinkCounters::kBinNs, bytes);

  if (std::any_of(outages_.begin(), outages_.end(), [&](const auto& o) { return now >= o.first && now < o.second; })) {
    c_.lost_outage += 1;
    return std::nullopt;
  }
  if (imp_.loss > 0 && unit() < imp_.loss) {
    c_.lost_random += 1;
    return std::nullopt;
  }
  // Packets lost to an outage or to random loss returned earlier and do not use up the burst.
  if (burst_left_ > 0) {
    burst_left_ -= 1;
    c_.lost_burst += 1;
    return std::nullopt;
  }
  if (imp_.burst_chance > 0 && imp_.burst_packets > 0 && unit() < imp_.burst_chance) {
    // This packet is the burst's first: with burst_packets = 3 it is lost now and burst_left_ = 2
    // covers two more.
    burst_left_ = imp_.burst_packets - 1;
    c_.lost_burst += 1;
    return std::nullopt;
  }

  uint64_t leave = now;
  // Forgets packets that have left the link by now. Departure times do not decrease along the
  // queue, so looking at its front is enough.
  while (!queued_.empty() && queued_.front().first <= now) {
    queued_bytes_ -= queued_.front().second;
    queued_.pop_front();
  }
  if (imp_.rate_bps > 0) {
    // The packet being transmitted still counts as queued, and one that does not fit is dropped
    // whole. This also means that a packet larger than queue_bytes does not pass even an idle
    // link.
    if (queued_bytes_ + bytes > imp_.queue_bytes) {
      c_.dropped_queue += 1;
      return std::nullopt;
    }
    // Transmission starts when the link is free. At 10,000,000 bit/s a 1,250-byte packet takes 1
    // ms: if the link is free 3 ms from now, it leaves after 4 ms, and 3 ms is recorded as its
    // queueing time.
    const uint64_t begin = std::max(now, link_free_ns_);
    leave = begin + bytes * 8 * 1'000'000'000ull / imp_.rate_bps;
    link_free_ns_ = leave;
    queued_.emplace_back(leave, bytes);
    queued_bytes_ += bytes;
    c_.max_queue_bytes = std::max(c_.max_queue_bytes, queued_bytes_);
    c_.max_queue_ns = std::max(c_.max_queue_ns, begin - now);
  }

  // The settings are in microseconds and the arithmetic in nanoseconds.
  int64_t delay = imp_.delay.count() * 1000;
  if (imp_.jitter.count() > 0) {
    // Spreads the draw evenly over minus to plus the jitter. With a delay of 20,000, a jitter of
    // 5,000 and a draw of 0.75, half the jitter is added, which makes 22.5 ms.
    delay += static_cast<int64_t>((unit() * 2.0 - 1.0) * static_cast<double>(imp_.jitter.count()) * 1000.0);
  }
  // A negative sum counts as 0, so a packet does not arrive before it has left.
  uint64_t arrive = leave + static_cast<uint64_t>(std::max<int64_t>(delay, 0));
  if (imp_.reorder > 0 && unit() < imp_.reorder) {
    // The held-back packet leaves last_arrival_ns_ alone, so packets after it can overtake it.
    arrive += ns_of(imp_.reorder_gap);
    c_.reordered += 1;
  } else {
    // Without this, jitter alone could swap packets. Equal arrival times are possible.
    arrive = std::max(arrive, last_arrival_ns_);
    last_arrival_ns_ = arrive;
  }
  c_.packets_out += 1;
  c_.bytes_out += bytes;
  // Booked now, but under the bin of the future arrival, so these counters run ahead of the actual
  // sending.
  add_to_bin(c_.arrived, (arrive > start_ns_ ? arrive - start_ns_ : 0) / LinkCounters::kBinNs, bytes);
  return arrive;
}

// ---- the relay ----

Relay::Relay(RelayConfig config)
    : config_(std::move(config)),
      clock_(config_.clock ? *config_.clock : base::system_clock()),
      start_ns_(clock_.now_ns()),
      to_host_(config_.seed, start_ns_, config_.to_host),
      to_phone_(config_.seed * 0x2545'F491'4F6C'DD1Dull + 1, start_ns_, config_.to_phone) {}

base::Result<std::unique_ptr<Relay>> Relay::start(RelayConfig config) {
  std::unique_ptr<Relay> r(new Relay(std::move(config)));
  // The phones' side uses the host's address family, on the loopback address with a port chosen by
  // the system, which getsockname then reads back.
  const int family = r->config_.host.ip.is_v4() ? AF_INET : AF_INET6;
  r->phones_ = udp_socket(family);
  r->wake_ = base::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!r->phones_ || !r->wake_) return base::fail(base::ErrorKind::Io, std::strerror(errno));
  const quic::SocketAddress any{family == AF_INET ? asio::ip::address(asio::ip::address_v4::loopback())
                                                  : asio::ip::address(asio::ip::address_v6::loopback()),
                                0};
  socklen_t len = 0;
  sockaddr_storage ss = sockaddr_of(any, &len);
  if (::bind(r->phones_.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0 ||
      ::getsockname(r->phones_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::fail(base::ErrorKind::Io, std::strerror(errno));
  }
  const uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&ss)->sin_port
                                                : reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  r->address_ = quic::SocketAddress{any.ip, port};
  // The thread starts last, when sockets and address are in place. It keeps a plain pointer, which
  // stays valid because the object is on the heap and the destructor joins the thread.
  auto started = base::try_spawn_named_joinable("quon-relay", [p = r.get()] { p->run(); });
  if (!started) return base::fail(base::ErrorKind::Io, started.error());
  r->thread_ = std::move(*started);
  return r;
}

// The flag is set under the lock and the wake-up follows it, so a loop asleep in ppoll returns,
// sees the flag and ends. The join keeps the members alive until then.
Relay::~Relay() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

uint64_t Relay::now_ns() const { return clock_.now_ns(); }

uint64_t Relay::elapsed_ns() const {
  const uint64_t now = now_ns();
  return now > start_ns_ ? now - start_ns_ : 0;
}

// The eventfd adds up its writes and stays readable until the loop reads it, so a wake-up sent
// just before the loop goes to sleep is not lost.
void Relay::wake() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

// Affects packets offered from now on; those already waiting keep their due time. The loop needs
// no wake-up, since no deadline changes.
void Relay::set(Way way, const Impairment& impairment) {
  std::lock_guard lock(mu_);
  (way == Way::ToHost ? to_host_ : to_phone_).set(impairment);
}

// Starts now and hits packets at the moment they enter a link. Those accepted earlier are still
// delivered during the outage.
void Relay::outage(std::chrono::nanoseconds length, bool to_host, bool to_phone) {
  std::lock_guard lock(mu_);
  const uint64_t now = now_ns();
  if (to_host) to_host_.outage(now, now + ns_of(length));
  if (to_phone) to_phone_.outage(now, now + ns_of(length));
}

// Step times count from this call, not from the relay's start, and new steps join those still
// pending. The stable sort keeps the given order for steps with equal times.
void Relay::schedule(std::vector<Step> steps) {
  {
    std::lock_guard lock(mu_);
    const uint64_t now = now_ns();
    for (auto& s : steps) schedule_.push_back(Timed{now + ns_of(s.at), std::move(s)});
    std::stable_sort(schedule_.begin(), schedule_.end(),
                     [](const Timed& a, const Timed& b) { return a.at_ns < b.at_ns; });
  }
  // The loop may be asleep for longer than the time to the new first step, so it must work out its
  // wait again.
  wake();
}

// Times are relative to the relay's start and say when the loop really took the steps, which may
// be later than planned.
std::vector<uint64_t> Relay::steps_taken() const {
  std::lock_guard lock(mu_);
  return steps_taken_;
}

LinkCounters Relay::counters(Way way) const {
  std::lock_guard lock(mu_);
  return (way == Way::ToHost ? to_host_ : to_phone_).counters();
}

size_t Relay::sockets() const {
  std::lock_guard lock(mu_);
  return 1 + peers_.size();
}

std::vector<PeerCounters> Relay::peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerCounters> out;
  for (const Peer& p : peers_) out.push_back(p.counters);
  return out;
}

// Finds the phone with this sender address or adds it with an upstream socket of its own, so that
// the host sees separate phones under separate ports. Callers may keep the index, because peers
// are added at the end and not removed, whereas a reference would break when the vector grows.
size_t Relay::peer_for(const void* addr, size_t len) {
  const auto* p = static_cast<const uint8_t*>(addr);
  for (size_t i = 0; i < peers_.size(); ++i) {
    if (peers_[i].address.size() == len && std::memcmp(peers_[i].address.data(), p, len) == 0) return i;
  }
  Peer peer;
  peer.address.assign(p, p + len);
  peer.upstream = udp_socket(config_.host.ip.is_v4() ? AF_INET : AF_INET6);
  // Binds to the wanted source address with port 0, so the system still picks a separate port for
  // this phone.
  if (peer.upstream && config_.from) {
    socklen_t flen = 0;
    const sockaddr_storage from = sockaddr_of(quic::SocketAddress{*config_.from, 0}, &flen);
    if (::bind(peer.upstream.get(), reinterpret_cast<const sockaddr*>(&from), flen) != 0) peer.upstream.reset();
  }
  socklen_t hlen = 0;
  const sockaddr_storage host = sockaddr_of(config_.host, &hlen);
  // Connecting lets deliver_due use plain send and makes the socket accept datagrams from the
  // host's address alone.
  if (peer.upstream && ::connect(peer.upstream.get(), reinterpret_cast<const sockaddr*>(&host), hlen) != 0) {
    peer.upstream.reset();
  }
  // The peer is kept even when its socket failed: its packets still pass the link and its
  // counters, but deliver_due does not send them.
  peers_.push_back(std::move(peer));
  return peers_.size() - 1;
}

// Counts a datagram for its peer before the link may lose it, then queues a copy if the link
// accepts it. The copy is needed because the loop reuses `data` for the next read.
void Relay::take(Way way, size_t peer, const uint8_t* data, size_t len, uint64_t now) {
  PeerCounters& pc = peers_[peer].counters;
  if (way == Way::ToHost) {
    pc.from_phone += 1;
  } else {
    pc.from_host += 1;
    pc.last_from_host_ns = now - start_ns_;
  }
  auto at = (way == Way::ToHost ? to_host_ : to_phone_).offer(now, len);
  if (!at) return;
  Packet p;
  p.due_ns = *at;
  // Numbers the packets in the order they were accepted, which tells apart those due at the same
  // time.
  p.order = order_++;
  p.way = way;
  p.peer = peer;
  p.data.assign(data, data + len);
  due_.push_back(std::move(p));
  std::push_heap(due_.begin(), due_.end(), Later{});
}

void Relay::deliver_due(uint64_t now) {
  while (!due_.empty() && due_.front().due_ns <= now) {
    // pop_heap moves the packet due first to the back, from where it can be moved out without a
    // copy.
    std::pop_heap(due_.begin(), due_.end(), Later{});
    Packet p = std::move(due_.back());
    due_.pop_back();
    const Peer& peer = peers_[p.peer];
    if (p.way == Way::ToHost) {
      // Send errors are ignored, so a failed send is one more lost datagram, as UDP allows.
      if (peer.upstream) (void)::send(peer.upstream.get(), p.data.data(), p.data.size(), MSG_NOSIGNAL);
    } else {
      (void)::sendto(phones_.get(), p.data.data(), p.data.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(peer.address.data()),
                     static_cast<socklen_t>(peer.address.size()));
    }
  }
}

// Applies the steps that are due, in time order. `s` points into schedule_, so the steps are
// erased together after the loop.
void Relay::take_steps(uint64_t now) {
  size_t n = 0;
  while (n < schedule_.size() && schedule_[n].at_ns <= now) {
    const Step& s = schedule_[n].step;
    for (Link* link : {s.to_host ? &to_host_ : nullptr, s.to_phone ? &to_phone_ : nullptr}) {
      if (!link) continue;
      if (s.set) link->set(*s.set);
      // An outage runs its full length from the moment it is taken, even if the step came late.
      if (s.outage.count() > 0) link->outage(now, now + ns_of(s.outage));
    }
    steps_taken_.push_back(now - start_ns_);
    ++n;
  }
  schedule_.erase(schedule_.begin(), schedule_.begin() + static_cast<ptrdiff_t>(n));
}

void Relay::run() {
  std::vector<uint8_t> buf(kMaxPacket);
  std::vector<uint8_t> from;
  std::vector<pollfd> fds;
  uint32_t phones_overflow = 0;
  std::vector<uint32_t> upstream_overflow;
  // Held for the whole turn except during ppoll. The sockets do not block, so other threads wait
  // for at most one turn's work.
  std::unique_lock lock(mu_);
  while (!stop_) {
    uint64_t now = now_ns();
    take_steps(now);
    deliver_due(now);
    std::optional<uint64_t> next;
    if (!due_.empty()) next = due_.front().due_ns;
    // The sleep ends at whichever comes first, a packet's due time or a scheduled step; with
    // neither, ppoll waits for a socket or a wake-up.
    if (!schedule_.empty()) next = std::min(next.value_or(UINT64_MAX), schedule_.front().at_ns);
    // Slot 0 is the wake-up, slot 1 the phones' socket and slot i + 2 is peer i. A peer without a
    // socket gets -1, which ppoll skips, so the numbering holds.
    fds.assign({pollfd{wake_.get(), POLLIN, 0}, pollfd{phones_.get(), POLLIN, 0}});
    for (const Peer& p : peers_) fds.push_back(pollfd{p.upstream ? p.upstream.get() : -1, POLLIN, 0});
    lock.unlock();
    timespec wait{};
    if (next) {
      // A deadline already past gives a wait of 0 instead of wrapping around. ppoll is used for
      // its nanosecond time-out, since poll counts in milliseconds.
      const uint64_t left = *next > now ? *next - now : 0;
      wait.tv_sec = static_cast<time_t>(left / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(left % 1'000'000'000);
    }
    (void)::ppoll(fds.data(), fds.size(), next ? &wait : nullptr, nullptr);
    lock.lock();
    if (stop_) break;
    // Read again after the sleep; the datagrams taken in this turn share this arrival time.
    now = now_ns();
    if (fds[0].revents & POLLIN) {
      // One read resets the eventfd's count, however many wake-ups were written; otherwise ppoll
      // would keep returning at once.
      uint64_t n = 0;
      (void)!::read(wake_.get(), &n, sizeof n);
    }
    if (fds[1].revents & POLLIN) {
      for (size_t k = 0; k < kReadsPerTurn; ++k) {
        // The system's count is a running total, so the link gets the difference: going from 5 to
        // 8 reports 3 more drops.
        uint32_t overflow = phones_overflow;
        const size_t len = receive(phones_.get(), buf, &from, &overflow);
        if (overflow > phones_overflow) {
          to_host_.dropped_by_system(overflow - phones_overflow);
          phones_overflow = overflow;
        }
        if (len == 0) break;
        take(Way::ToHost, peer_for(from.data(), from.size()), buf.data(), len, now);
      }
    }
    // The reads above may have added peers, whose totals start at 0.
    upstream_overflow.resize(peers_.size(), 0);
    // Bounded by `fds` and not by peers_, because peers added in this turn were not polled yet;
    // their sockets join the next turn.
    for (size_t i = 0; i + 2 < fds.size(); ++i) {
      if (!(fds[i + 2].revents & POLLIN)) continue;
      for (size_t k = 0; k < kReadsPerTurn; ++k) {
        uint32_t overflow = upstream_overflow[i];
        const size_t len = receive(peers_[i].upstream.get(), buf, nullptr, &overflow);
        if (overflow > upstream_overflow[i]) {
          to_phone_.dropped_by_system(overflow - upstream_overflow[i]);
          upstream_overflow[i] = overflow;
        }
        if (len == 0) break;
        take(Way::ToPhone, i, buf.data(), len, now);
      }
    }
  }
}

}  // namespace quon_remote_net::testing
