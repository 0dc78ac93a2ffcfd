// An endpoint: one UDP socket, the batches of packets it sends and receives, routing by connection ID, new
// connections; and the public Endpoint handle.
#include "quon_remote_net/quic_core.hpp"

#include <netinet/udp.h>

#include "base/fd.hpp"

namespace quon_remote_net::quic {
namespace detail {

// Starts a batch of up to kMaxBatch packets, one per slot of slot_bytes. The buffer only grows, so
// a later call with larger slots may move it: a pointer from an earlier batch must not be kept.
uint8_t* EndpointCore::begin_batch(size_t slot_bytes) {
  batch_slot = slot_bytes;
  batch_n = 0;
  if (batch_buf.size() < kMaxBatch * slot_bytes) batch_buf.resize(kMaxBatch * slot_bytes);
  return batch_buf.data();
}

// Records the packet already written in slot i. Since batch_n becomes i + 1, slots must be filled
// from 0 upwards without gaps, or send_batch() would send slots that hold no packet of this batch.
void EndpointCore::add_to_batch(size_t i, size_t len, const ngtcp2_addr& to) {
  batch_len[i] = len;
  batch_to[i] = SockAddr::of(reinterpret_cast<const sockaddr*>(to.addr), to.addrlen);
  batch_n = i + 1;
}

// Sends the batch: runs of packets to one address, all of one size but the last (which may be shorter), go as
// one message that the system cuts into packets (generic segmentation offload); without it, one message each.
void EndpointCore::send_batch() {
  if (batch_n == 0 || stopped) return;
  constexpr size_t kMaxSegments = 64;
  constexpr size_t kMaxGsoBytes = 65'000;
  struct Group {
    size_t first = 0, count = 0;
  };
  std::array<Group, kMaxBatch> groups{};
  size_t ngroups = 0;
  // Lengths 1200, 1200, 700, 1200 to one address give two groups, {0, 3} and {3, 1}: the 700 may
  // end the first run, but nothing may follow it, because the system cuts at every 1200 bytes.
  for (size_t i = 0; i < batch_n;) {
    size_t n = 1, bytes = batch_len[i];
    if (gso) {
      // Comparing the previous packet with the first is what ends a run after a shorter one. The
      // byte limit usually stops a run before the count does: at 1200 bytes a packet, 54 fit
      // (64,800 bytes).
      while (i + n < batch_n && n < kMaxSegments && batch_len[i + n - 1] == batch_len[i] &&
             batch_len[i + n] <= batch_len[i] && bytes + batch_len[i + n] <= kMaxGsoBytes &&
             batch_to[i + n].len == batch_to[i].len &&
             std::memcmp(&batch_to[i + n].ss, &batch_to[i].ss, batch_to[i].len) == 0) {
        bytes += batch_len[i + n];
        ++n;
      }
    }
    groups[ngroups++] = Group{i, n};
    i += n;
  }
  // These arrays hold what the message headers point to, so they must live until sendmmsg()
  // returns. iov has one entry per packet and msgs one per group, which lets a group use a
  // contiguous stretch of iov.
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iov{};
  struct Control {
    alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::array<Control, kMaxBatch> control{};
  for (size_t g = 0; g < ngroups; ++g) {
    const Group& gr = groups[g];
    for (size_t k = 0; k < gr.count; ++k) {
      iov[gr.first + k].iov_base = batch_slot_ptr(gr.first + k);
      iov[gr.first + k].iov_len = batch_len[gr.first + k];
    }
    msghdr& h = msgs[g].msg_hdr;
    h.msg_name = &batch_to[gr.first].ss;
    h.msg_namelen = batch_to[gr.first].len;
    h.msg_iov = &iov[gr.first];
    h.msg_iovlen = gr.count;
    // A group of one carries no control data: the value-initialised header leaves msg_control
    // null, so the system sends it as an ordinary datagram. This is also the form every group has
    // once gso is off.
    if (gr.count > 1) {
      h.msg_control = control[g].buf;
      h.msg_controllen = sizeof control[g].buf;
      cmsghdr* cm = CMSG_FIRSTHDR(&h);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto seg = static_cast<uint16_t>(batch_len[gr.first]);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
  }
  size_t done = 0;  // groups
  while (done < ngroups) {
    const int r =
        ::sendmmsg(sock.native_handle(), msgs.data() + done, static_cast<unsigned>(ngroups - done), MSG_NOSIGNAL);
    // sendmmsg() may take only some of the messages. It reports an error only when the first one
    // fails, so below errno always concerns groups[done].
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    // The socket's buffer is full: the groups from done onwards go to pending below.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) break;
    if (gso && groups[done].count > 1 && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
      // The system (or the device's driver) refuses segmentation: from now on one message per packet.
      gso = false;
      base::logger::debug(kLog, "sin segmentación UDP en este sistema: {}", std::strerror(errno));
      for (size_t g = done; g < ngroups; ++g) {
        for (size_t k = 0; k < groups[g].count; ++k) {
          const size_t i = groups[g].first + k;
          send_one(batch_slot_ptr(i), batch_len[i], batch_to[i]);
        }
      }
      // send_one() has sent, queued or dropped each of these packets, so marking all groups done
      // keeps the loop below from queueing them a second time.
      done = ngroups;
      break;
    }
    // A packet the system refuses (an unreachable address): it counts as lost.
    ++done;
  }
  // What is left has to be copied, because the next begin_batch() hands out the same slots again.
  // Groups are taken apart here: pending holds single packets, which go out later without
  // segmentation.
  for (size_t g = done; g < ngroups; ++g) {
    for (size_t k = 0; k < groups[g].count; ++k) {
      const size_t i = groups[g].first + k;
      pending.push_back(Pending{Bytes(batch_slot_ptr(i), batch_slot_ptr(i) + batch_len[i]), batch_to[i]});
    }
  }
  batch_n = 0;
  if (!pending.empty()) wait_writable();
}

// Sends one packet at once, or queues a copy when the socket is full. Errors other than a full
// buffer drop the packet without a report, which QUIC treats like any loss on the network.
void EndpointCore::send_one(const uint8_t* data, size_t len, const SockAddr& to) {
  if (stopped) return;
  // Packets already waiting go first, so this one joins the end. No new wait is needed here: the
  // code that queued the first of them also called wait_writable().
  if (!pending.empty()) {
    pending.push_back(Pending{Bytes(data, data + len), to});
    return;
  }
  for (;;) {
    const ssize_t r =
        ::sendto(sock.native_handle(), data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to.ss), to.len);
    if (r >= 0) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      pending.push_back(Pending{Bytes(data, data + len), to});
      wait_writable();
    }
    return;
  }
}

// Arms a single wait for the socket to take data again, then sends pending from the front. The
// flag makes repeated calls harmless, and the captured pointer keeps the endpoint alive until the
// handler has run.
void EndpointCore::wait_writable() {
  if (waiting_writable || stopped) return;
  waiting_writable = true;
  sock.async_wait(asio::ip::udp::socket::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
    // Cleared before anything else, since the handler calls wait_writable() itself when the socket
    // fills up again; with the flag still set, that call would do nothing and pending would stay
    // stuck.
    self->waiting_writable = false;
    if (ec || self->stopped) return;
    while (!self->pending.empty()) {
      auto& p = self->pending.front();
      const ssize_t r = ::sendto(self->sock.native_handle(), p.data.data(), p.data.size(), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&p.to.ss), p.to.len);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
        self->wait_writable();
        return;
      }
      if (r < 0 && errno == EINTR) continue;
      // Reached after a successful send and also after any other error: a packet the system
      // refuses is dropped so that it doesn't block those behind it.
      self->pending.pop_front();
    }
    // Only once pending is empty may connections produce new packets. The list is moved out first,
    // so a connection that puts itself back on it during flush() doesn't change the list being
    // walked.
    auto again = std::move(self->want_flush);
    self->want_flush.clear();
    for (auto& c : again) c->flush();
  });
}

// Waits for the socket to become readable and leaves the reading to read_batch(). The pointer is
// taken by value, so the coroutine holds the endpoint until it ends; stop() ends it by closing the
// socket, which completes the wait with an error.
Task<void> EndpointCore::recv_loop(std::shared_ptr<EndpointCore> self) {
  while (!self->stopped) {
    asio::error_code ec;
    co_await self->sock.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || self->stopped) break;
    self->read_batch();
  }
}

// Reads what has arrived, hands each packet to on_datagram(), and only then flushes the
// connections listed in touched, so that one flush can answer many packets.
void EndpointCore::read_batch() {
  std::array<mmsghdr, kRecvSlots> msgs{};
  std::array<iovec, kRecvSlots> iov{};
  std::array<sockaddr_storage, kRecvSlots> names{};
  struct Control {
    alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kRecvSlots> control{};
  // The limit on rounds returns control to the executor under a steady stream of packets, and lets
  // the flush below happen. Anything left unread makes the next wait_read complete at once.
  for (int round = 0; round < 8 && !stopped; ++round) {
    for (size_t i = 0; i < kRecvSlots; ++i) {
      iov[i].iov_base = rx_buf.data() + i * kRecvSlotBytes;
      iov[i].iov_len = kRecvSlotBytes;
      // Headers are rebuilt in each round because recvmmsg() overwrites the name length, control
      // length and flags with what it received.
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i].buf;
      msgs[i].msg_hdr.msg_controllen = sizeof control[i].buf;
    }
    const int n = ::recvmmsg(sock.native_handle(), msgs.data(), kRecvSlots, MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    for (int i = 0; i < n && !stopped; ++i) {
      // A datagram larger than its slot arrives cut short, so it is skipped whole.
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      // Packets the system joined (generic receive offload) come with their size: cut them apart again.
      size_t seg = msgs[i].msg_len;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(cm), sizeof v);
          if (v > 0) seg = static_cast<size_t>(v);
        }
      }
      const auto from = SockAddr::of(reinterpret_cast<const sockaddr*>(&names[i]), msgs[i].msg_hdr.msg_namelen);
      const uint8_t* p = rx_buf.data() + static_cast<size_t>(i) * kRecvSlotBytes;
      // With 3000 bytes received and a seg of 1200, this yields packets of 1200, 1200 and 600
      // bytes. Without a size from the system, seg is the whole length and there is one pass; an
      // empty datagram gives none, so a seg of 0 can't loop forever.
      for (size_t at = 0; at < msgs[i].msg_len && !stopped; at += seg) {
        on_datagram(p + at, std::min<size_t>(seg, msgs[i].msg_len - at), from);
      }
    }
    // Fewer messages than slots means the socket was drained, which saves a call that would find
    // nothing.
    if (static_cast<size_t>(n) < kRecvSlots) break;
  }
  touched_now.swap(touched);  // both keep their storage: no allocation per batch
  for (auto& c : touched_now) {
    // Cleared before flush(), so the connection can be listed again for the next batch.
    c->touched = false;
    c->flush();
  }
  touched_now.clear();
}

namespace {

// The IP address of a peer, without its port: handshakes in progress are counted per address.
std::string address_key(const SockAddr& a) {
  // The key is the raw address, 16 bytes for IPv6 and 4 for IPv4, so keys of the two families
  // can't be equal.
  if (a.ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a.ss).sin6_addr;
    return std::string(reinterpret_cast<const char*>(&in6), sizeof in6);
  }
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(a.ss).sin_addr;
  return std::string(reinterpret_cast<const char*>(&in4), sizeof in4);
}

}  // namespace

// Routes one packet: to the connection that owns its destination ID, or, on a server that still
// accepts, to a new connection if it is a valid first packet and admits() agrees.
void EndpointCore::on_datagram(const uint8_t* data, size_t len, const SockAddr& from) {
  ngtcp2_version_cid vc;
  // A short-header packet doesn't state the length of its connection ID, so the decoder must be
  // told it. The IDs generated here for local use therefore have to be kCidLen bytes long.
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (config && !refusing) send_version_negotiation(vc, from);
    return;
  }
  if (rv != 0) return;
  if (auto it = by_cid.find(cid_view(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    // A copy of the pointer, not a reference: if read_packet() leads to remove(), the entry in
    // by_cid is erased while the connection is still in use.
    auto c = it->second;
    c->read_packet(local, from, data, len);
    return;
  }
  // Clients have no config, so a packet with an unknown ID ends here for them.
  if (!config || refusing) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  std::string address = address_key(from);
  // Asked before new_server_conn(), so a refused packet costs no connection state or TLS session.
  if (!admits(from, address)) return;
  auto c = new_server_conn(hd, from);
  if (!c) return;
  // The counts are raised before read_packet(), because a connection removed during that call
  // gives its share back through handshake_ended(), which needs handshake_from to be set.
  c->handshake_from = address;
  c->admitted = next_admitted++;
  ++handshakes;
  ++handshakes_by_address[std::move(address)];
  c->read_packet(local, from, data, len);
  // Handed to the accept loop even when its first packet already failed it (a refused ClientHello): the loop
  // learns how it ended from established().
  accept_queue.push_back(c);
  accept_ready.notify();
}

// Answers a packet of an unsupported version with the one version spoken here. The two connection
// IDs go back swapped, which is how the client recognises the reply as its own.
void EndpointCore::send_version_negotiation(const ngtcp2_version_cid& vc, const SockAddr& to) {
  uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  uint8_t unused = 0;
  random_bytes(&unused, 1);
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid,
                                                              vc.dcidlen, versions, 1);
  if (n > 0) send_one(buf, static_cast<size_t>(n), to);
}

// Builds the server side of a connection from its first packet. It enters conns and by_cid only
// after the TLS setup succeeds, so a failure returns null and leaves nothing to undo.
std::shared_ptr<ConnCore> EndpointCore::new_server_conn(const ngtcp2_pkt_hd& hd, const SockAddr& from) {
  auto c = std::make_shared<ConnCore>(shared_from_this(), config->tls, config->transport, true);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_params(settings, params, c->ts);
  // The client compares this with the destination ID it chose for its first packet and gives up
  // the handshake if they differ.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  // Drawn again on a clash, since an ID already in by_cid would lead this connection's packets to
  // another one.
  do {
    random_bytes(scid.data, kCidLen);
  } while (by_cid.contains(cid_view(scid.data, kCidLen)));
  ngtcp2_path path{local.addr(), from.addr(), nullptr};
  const ngtcp2_callbacks cb = ConnCore::callbacks(true);
  if (ngtcp2_conn_server_new(c->conn.out(), &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                             c.get()) != 0) {
    return nullptr;
  }
  if (auto r = c->init_tls(); !r) {
    base::logger::info(kLog, "conexión rechazada: {}", r.error().message);
    return nullptr;
  }
  conns.insert(c);
  // Two IDs lead here: the one the client made up, which it uses until it has seen a reply, and
  // the one generated above.
  c->register_cid(hd.dcid.data, hd.dcid.datalen);
  c->register_cid(scid.data, scid.datalen);
  return c;
}

// Closes the connection with the lowest admitted number among those pick accepts, that is, the one
// let in first. Those already closing don't count as candidates; false means there was none and
// nothing changed.
template <class Pick>
bool EndpointCore::make_room(Pick&& pick, std::string_view why) {
  std::shared_ptr<ConnCore> oldest;
  for (const auto& c : conns) {
    if (c->state < ConnCore::State::Closing && pick(*c) && (!oldest || c->admitted < oldest->admitted)) oldest = c;
  }
  if (!oldest) return false;
  base::logger::debug(kLog, "una conexión cerrada para hacer sitio: {}", why);
  if (oldest->state == ConnCore::State::Handshaking) {
    // Nothing to tell a peer that never finished its handshake; whoever waits for it learns it ended.
    oldest->finish(ConnectionError{ConnectionError::Kind::LocallyClosed, false, 0, "sin sitio"}, ConnCore::State::Gone);
  } else {
    oldest->close_app(0, "");
  }
  return true;
}

// Decides whether a new connection may start, and may close an older one to allow it. It reads
// config without a check, so it is for servers only.
bool EndpointCore::admits(const SockAddr& from, const std::string& address) {
  const AdmissionLimits& limits = config->limits;
  auto refuse = [&](std::string_view why, size_t limit) {
    const auto ep = from.endpoint();
    base::logger::debug(kLog, "paquete inicial de {} descartado: {} ({})", ep.address().to_string(), why, limit);
    return false;
  };
  // This check comes first and never closes anything, so an address at its own limit can't push
  // out the handshakes of others. With a limit of 4, a fifth handshake is refused while four are
  // in progress.
  auto it = handshakes_by_address.find(address);
  if (it != handshakes_by_address.end() && it->second >= limits.max_handshakes_per_address)
    return refuse("demasiados saludos en curso desde esa dirección", limits.max_handshakes_per_address);
  if (handshakes >= limits.max_handshakes &&
      !make_room([](const ConnCore& c) { return c.state == ConnCore::State::Handshaking; }, "demasiados saludos")) {
    return refuse("demasiados saludos en curso", limits.max_handshakes);
  }
  // Connections on their way out are still in conns but don't use up the limit: with 100 in conns,
  // 3 of them closing, and a limit of 98, the count is 97 and a new one fits.
  if (conns.size() - closing >= limits.max_connections &&
      !make_room([](const ConnCore& c) { return !c.vouched; }, "demasiadas conexiones")) {
    return refuse("demasiadas conexiones", limits.max_connections);
  }
  return true;
}

// Gives back the connection's place in both handshake counts. Resetting handshake_from makes a
// second call do nothing, so remove() can call it whether or not the handshake ended earlier;
// client connections never have it set.
void EndpointCore::handshake_ended(ConnCore& c) {
  if (!c.handshake_from) return;
  --handshakes;
  auto it = handshakes_by_address.find(*c.handshake_from);
  // Entries that reach zero are erased, so the map only holds addresses with a handshake in
  // progress.
  if (it != handshakes_by_address.end() && --it->second == 0) handshakes_by_address.erase(it);
  c.handshake_from.reset();
}

// Takes a connection out of the counts and tables. The call to maybe_stop() comes last because it
// may close the socket, if this was the last connection and the handle is gone.
void EndpointCore::remove(const std::shared_ptr<ConnCore>& c) {
  handshake_ended(*c);
  if (std::exchange(c->counted_closing, false)) --closing;
  for (const auto& key : c->cids) {
    auto it = by_cid.find(key);
    // Erased only if the entry still belongs to this connection, so another one registered under
    // the same ID keeps its route.
    if (it != by_cid.end() && it->second == c) by_cid.erase(it);
  }
  c->cids.clear();
  conns.erase(c);
  if (conns.empty()) idle.notify();
  maybe_stop();
}

void EndpointCore::close_all(uint64_t code, std::string_view reason) {
  refusing = true;
  accept_ready.notify();
  // A copy is walked because closing a connection may remove it from conns, which would invalidate
  // the iterators.
  std::vector<std::shared_ptr<ConnCore>> all(conns.begin(), conns.end());
  for (auto& c : all) c->close_app(code, reason);
  maybe_stop();
}

// Both conditions are needed, and either may come last, so it is called from remove() as well as
// when the handle goes. Until then, open connections keep the socket in use after the handle is
// gone.
void EndpointCore::maybe_stop() {
  if (released && conns.empty()) stop();
}

// Final and safe to repeat. The flags are set before the waiters are woken and the socket closed,
// so whatever resumes afterwards sees that the endpoint has ended.
void EndpointCore::stop() {
  if (stopped) return;
  stopped = true;
  refusing = true;
  accept_ready.notify();
  idle.notify();
  pending.clear();
  want_flush.clear();
  accept_queue.clear();
  asio::error_code ec;
  sock.close(ec);
}

}  // namespace detail

using detail::ConnCore;

// Shared by the copies of an Endpoint; its destructor marks the end of public use. The change is
// posted to the executor, where the endpoint's state is handled, and the lambda keeps the core
// alive until then.
struct Endpoint::Handle {
  explicit Handle(std::shared_ptr<detail::EndpointCore> c) : core(std::move(c)) {}
  ~Handle() {
    auto c = std::move(core);
    asio::post(c->ex, [c] {
      c->released = true;
      c->refusing = true;
      c->accept_ready.notify();
      c->maybe_stop();
    });
  }
  std::shared_ptr<detail::EndpointCore> core;
};

// Starts receiving at once, so core->local must already be set. The loop holds the core and not
// the Handle; otherwise the destructor of Handle could not run while the loop does.
Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> c) : handle_(std::make_shared<Handle>(std::move(c))) {
  auto core = handle_->core;
  asio::co_spawn(core->ex, core->recv_loop(core), asio::detached);
}

namespace {

// Turns a bound descriptor into a non-blocking socket, asking the descriptor itself for its
// address family. Failing to get larger buffers or joined packets is not an error: the endpoint
// works without them.
base::Result<asio::ip::udp::socket> adopt(const Executor& ex, base::Fd fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::fail(base::ErrorKind::Io, std::strerror(errno));
  }
  const auto proto = ss.ss_family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
  asio::ip::udp::socket sock(ex);
  asio::error_code ec;
  sock.assign(proto, fd.get(), ec);
  // Exactly one owner may close the descriptor: fd until assign() succeeds, the socket from then
  // on.
  if (sock.is_open()) fd.release();  // the socket's now
  if (!ec) sock.non_blocking(true, ec);
  if (ec) return base::fail(base::ErrorKind::Io, ec.message());
  // Room for bursts at full speed; the system may grant less.
  sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  // Joined packets on receipt where the system offers it (the receive path cuts them apart).
  const int on = 1;
  (void)::setsockopt(sock.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
  return sock;
}

}  // namespace

// Takes over bound_fd only after the TLS check, so an Invalid result leaves the descriptor
// untouched.
base::Result<Endpoint> Endpoint::server(const Executor& ex, int bound_fd, ServerConfig config) {
  if (!config.tls || !config.tls->is_server())
    return base::fail(base::ErrorKind::Invalid, "falta la configuración TLS del servidor");
  auto sock = adopt(ex, base::Fd(bound_fd));
  if (!sock) return std::unexpected(sock.error());
  auto core = std::make_shared<detail::EndpointCore>(ex, std::move(*sock), std::move(config));
  core->local = detail::SockAddr::of(core->sock.local_endpoint());
  return Endpoint(std::move(core));
}

base::Result<Endpoint> Endpoint::client(const Executor& ex, const asio::ip::address& local) {
  const int family = local.is_v6() ? AF_INET6 : AF_INET;
  base::Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::fail(base::ErrorKind::Io, std::strerror(errno));
  // Port 0 lets the system choose one; local_endpoint() below reads back the choice.
  asio::ip::udp::endpoint any(local, 0);
  if (::bind(fd.get(), any.data(), static_cast<socklen_t>(any.size())) != 0) {
    return base::fail(base::ErrorKind::Io, std::strerror(errno));
  }
  auto sock = adopt(ex, std::move(fd));
  if (!sock) return std::unexpected(sock.error());
  // The missing config is what makes this a client: on_datagram() then opens no connections, and
  // connect() is allowed.
  auto core = std::make_shared<detail::EndpointCore>(ex, std::move(*sock), std::nullopt);
  core->local = detail::SockAddr::of(core->sock.local_endpoint());
  return Endpoint(std::move(core));
}

// Returns as soon as the first flush is scheduled, before the handshake has finished. It changes
// conns and by_cid directly instead of posting, so it must not run at the same time as the
// endpoint's handlers.
base::Result<Connection> Endpoint::connect(const SocketAddress& remote, const ClientConfig& config) const {
  auto ep = handle_->core;
  if (ep->config) return base::fail(base::ErrorKind::Invalid, "un servidor no inicia conexiones");
  if (ep->refusing) return base::fail(base::ErrorKind::Closed, "el punto de conexión está cerrado");
  if (!config.tls || config.tls->is_server())
    return base::fail(base::ErrorKind::Invalid, "falta la configuración TLS del cliente");
  auto c = std::make_shared<ConnCore>(ep, config.tls, config.transport, false);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  detail::fill_params(settings, params, c->ts);
  ngtcp2_cid dcid, scid;
  dcid.datalen = detail::kCidLen;
  detail::random_bytes(dcid.data, dcid.datalen);
  scid.datalen = detail::kCidLen;
  do {
    detail::random_bytes(scid.data, scid.datalen);
  } while (ep->by_cid.contains(detail::cid_view(scid.data, scid.datalen)));
  const auto to = detail::SockAddr::of(asio::ip::udp::endpoint(remote.ip, remote.port));
  ngtcp2_path path{ep->local.addr(), to.addr(), nullptr};
  const ngtcp2_callbacks cb = ConnCore::callbacks(false);
  if (int rv = ngtcp2_conn_client_new(c->conn.out(), &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, c.get());
      rv != 0) {
    return base::fail(base::ErrorKind::Internal, ngtcp2_strerror(rv));
  }
  if (auto r = c->init_tls(); !r) return std::unexpected(r.error());
  ep->conns.insert(c);
  c->register_cid(scid.data, scid.datalen);
  c->schedule_flush();
  return Connection(std::make_shared<detail::ConnHandle>(std::move(c)));
}

Task<std::optional<Connection>> Endpoint::accept() const { return detail::Ops::accept(handle_->core); }

// The queue is looked at before refusing, so connections queued before close_all() are still
// handed out; an empty optional follows once none are left. The loop checks again after each
// wake-up, as another waiter may have taken the connection.
Task<std::optional<Connection>> detail::Ops::accept(std::shared_ptr<EndpointCore> ep) {
  for (;;) {
    if (!ep->accept_queue.empty()) {
      auto c = std::move(ep->accept_queue.front());
      ep->accept_queue.pop_front();
      co_return Connection(std::make_shared<detail::ConnHandle>(std::move(c)));
    }
    if (ep->refusing) co_return std::nullopt;
    co_await ep->accept_ready.wait();
  }
}

SocketAddress Endpoint::local_address() const {
  const auto ep = handle_->core->local.endpoint();
  return SocketAddress{ep.address(), ep.port()};
}

size_t Endpoint::connection_count() const { return handle_->core->conns.size(); }

void Endpoint::close(uint64_t code, std::string_view reason) const {
  // The reason is copied into a string because the caller's view may no longer be valid when the
  // posted call runs.
  asio::post(handle_->core->ex, [c = handle_->core, code, r = std::string(reason)] { c->close_all(code, r); });
}

Task<void> Endpoint::wait_idle() const { return detail::Ops::wait_idle(handle_->core); }

// Checks conns again after each wake-up, since a new connection may have been added between the
// notification and the moment this resumes.
Task<void> detail::Ops::wait_idle(std::shared_ptr<EndpointCore> ep) {
  while (!ep->conns.empty()) co_await ep->idle.wait();
}

}  // namespace quon_remote_net::quic
