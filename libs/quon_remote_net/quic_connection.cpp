// A connection: the QUIC library's connection and its TLS session, the library's callbacks, the timer, the
// flush that writes packets, closing; and the public Connection handle's connection-wide members.
#include "quon_remote_net/quic_core.hpp"

namespace quon_remote_net::quic {
namespace detail {

// Members are initialised in declaration order, so `ex` has to be declared ahead of `ep`: it reads
// e->ex before `e` is moved away. The library's connection and the TLS session are not made here;
// init_tls() adds the session.
ConnCore::ConnCore(std::shared_ptr<EndpointCore> e, std::shared_ptr<const TlsContext> t, const TransportSettings& s,
                   bool is_server)
    : ex(e->ex),
      ep(std::move(e)),
      tls(std::move(t)),
      ts(s),
      server(is_server),
      state_changed(ex),
      incoming(ex),
      stream_credit(ex),
      send_room(ex),
      dgram_ready(ex),
      timer(ex),
      linger(ex) {
  // A smaller setting is raised to the library's base packet size: 1,000 becomes 1,200, while the
  // default 1,452 stays.
  ts.max_udp_payload = std::max<size_t>(ts.max_udp_payload, NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  // A buffer smaller than the largest packet path MTU discovery may try would keep every packet at 1,200
  // bytes without a word: the library writes no probe that does not fit.
  write_buf = std::max<size_t>(ts.max_udp_payload, NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE);
  // The two low bits of a QUIC stream id tell who opened it and its kind: 0 and 2 are the client's
  // bidirectional and unidirectional streams, 1 and 3 the server's. So a server expects its peer's
  // first streams at 0 and 2.
  next_remote_bidi = server ? 0 : 1;
  next_remote_uni = server ? 2 : 3;
}

// Needs `conn` to exist already, because the session is attached to it at the end. On an error the
// connection has no usable TLS and must not be started.
base::Result<void> ConnCore::init_tls() {
  auto s = tls->new_session();
  if (!s) return std::unexpected(s.error());
  session.reset(tls, *s);
  auto* gs = session.gnutls();
  const int rc =
      server ? ngtcp2_crypto_gnutls_configure_server_session(gs) : ngtcp2_crypto_gnutls_configure_client_session(gs);
  if (rc != 0) return base::fail(base::ErrorKind::Internal, "no se pudo preparar TLS para QUIC");
  // The crypto helper goes from the GnuTLS session to conn_ref and from there to `conn`. Both hold
  // raw pointers into this object, so it must stay at its address for as long as the session is in
  // use.
  conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) -> ngtcp2_conn* {
    return static_cast<ConnCore*>(ref->user_data)->conn;
  };
  conn_ref.user_data = this;
  gnutls_session_set_ptr(gs, &conn_ref);
  ngtcp2_conn_set_tls_native_handle(conn, gs);
  if (ts.keep_alive_interval.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn, static_cast<ngtcp2_duration>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(ts.keep_alive_interval).count()));
  }
  return {};
}

// The endpoint's table holds a shared_ptr for each id, so a registered connection stays alive
// until its ids are removed. shared_from_this() rules out a call from the constructor.
void ConnCore::register_cid(const uint8_t* data, size_t len) {
  auto key = cid_key(data, len);
  ep->by_cid[key] = shared_from_this();
  cids.push_back(std::move(key));
}

// Requests made before the posted flush runs collapse into one. The flag is cleared ahead of
// flush(), so a request made during it posts another instead of being lost.
void ConnCore::schedule_flush() {
  if (flush_posted || state >= State::Closing) return;
  flush_posted = true;
  asio::post(ex, [self = shared_from_this()] {
    self->flush_posted = false;
    self->flush();
  });
}

void ConnCore::arm_timer() {
  if (state >= State::Closing) return;
  // Set again only when the expiry moved earlier: a timer that fires too early finds nothing due and is set
  // for the next expiry then, which costs far less than resetting the system timer after every burst.
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  // Already due (most often a pacing slot that passed while the burst was being written): handled on the next
  // turn of the run time without the system timer, which stays set for what comes later. Through the timer each
  // of these cost three settings of the system timer (set, reset by the reactor as it fired, set again for the
  // next expiry). A turn that finds the expiry still due leaves it to the timer, so nothing spins past the reactor.
  if (!due_running && expiry <= now_ts()) {
    if (!due_posted) {
      due_posted = true;
      // A weak pointer, here and in the timer, lets the connection be destroyed while the work is
      // pending.
      asio::post(ex, [w = weak_from_this()] {
        if (auto c = w.lock()) {
          c->due_posted = false;
          c->due_running = true;
          c->on_timer();
          c->due_running = false;
        }
      });
    }
    return;
  }
  // `armed` is the time the timer is set for, UINT64_MAX when it is not. Armed for 50 ms with the
  // expiry now at 80 ms, the timer is left alone: it fires at 50, finds nothing due, and the flush
  // that follows sets it for 80.
  if (expiry >= armed) return;
  armed = expiry;
  // The library's times are nanoseconds from now_ts(), so that clock and steady_clock must share
  // their epoch.
  timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer.async_wait([w = weak_from_this()](const asio::error_code& ec) {
    // Setting a new expiry cancels the earlier wait, whose handler ends here and leaves `armed` to
    // the newer one.
    if (ec) return;
    if (auto c = w.lock()) {
      c->armed = UINT64_MAX;
      c->on_timer();
    }
  });
}

// handle_expiry only updates the library's state, such as declaring packets lost; the flush writes
// what became due and sets the timer again. Idle and handshake time-outs arrive as error codes.
void ConnCore::on_timer() {
  if (state >= State::Closing) return;
  const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv != 0) {
    fail_liberr(rv);
    return;
  }
  flush();
}

// Packets are fed to the library here but nothing is written in reply, so a burst of them can be
// answered together afterwards.
void ConnCore::read_packet(const SockAddr& local, const SockAddr& remote, const uint8_t* data, size_t len) {
  if (state == State::Draining || state == State::Gone) return;
  if (state == State::Closing) {
    // Answer with the close again, ever more sparingly (packets 1, 2, 4, 8, ... of the closing period).
    ++closing_packets;
    // n & (n - 1) clears the lowest set bit, so it is zero only for powers of two: 4 & 3 is 0 and
    // gets an answer, 6 & 5 is 4 and gets none.
    if (!close_packet.empty() && (closing_packets & (closing_packets - 1)) == 0)
      ep->send_one(close_packet.data(), close_packet.size(), remote);
    return;
  }
  ngtcp2_path path{local.addr(), remote.addr(), nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ts());
  if (rv != 0) {
    fail_liberr(rv);
    return;
  }
  // The flag lists the connection with the endpoint once, however many packets arrive before it is
  // cleared.
  if (!touched) {
    touched = true;
    ep->touched.push_back(shared_from_this());
  }
}

// Sorts a library error into three endings: the peer closed, so drain without sending; a time-out
// or dropped connection, so vanish silently; anything else, so send a close packet through
// close_with().
void ConnCore::fail_liberr(int liberr) {
  if (state >= State::Closing) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (liberr) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_conn_get_connection_close_error(conn, &ccerr);
      ConnectionError e;
      e.remote = true;
      e.code = ccerr.error_code;
      if (ccerr.reason && ccerr.reasonlen > 0)
        e.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      e.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                   ? ConnectionError::Kind::ApplicationClosed
                   : ConnectionError::Kind::Transport;
      finish(std::move(e), State::Draining);
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      finish(ConnectionError{ConnectionError::Kind::TimedOut, false, 0, {}}, State::Gone);
      return;
    case NGTCP2_ERR_DROP_CONN:
      finish(ConnectionError{ConnectionError::Kind::Transport, false, NGTCP2_PROTOCOL_VIOLATION, {}}, State::Gone);
      return;
    case NGTCP2_ERR_CRYPTO: {
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      // Zero means the library recorded no alert. The substitute, handshake_failure (40), goes out
      // as code 0x128.
      if (alert == 0) alert = GNUTLS_A_HANDSHAKE_FAILURE;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      break;
    }
    case NGTCP2_ERR_CALLBACK_FAILURE:
      // on_handshake_completed() stores its refusal before failing the callback, which is what
      // tells a refused peer from any other callback failure. The peer sees only the alert; the
      // text stays in the local error.
      if (refusal) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, GNUTLS_A_NO_APPLICATION_PROTOCOL, nullptr,
                                                                    0);
        break;
      }
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
      break;
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
      break;
  }
  ConnectionError e{ConnectionError::Kind::Transport, false, ccerr.error_code, refusal.value_or("")};
  // An alert needs no reason, as to_string() names it from the code; other errors take the
  // library's text. A refusal text is kept in both cases.
  if (e.reason.empty() && !e.is_tls_alert()) e.reason = ngtcp2_strerror(liberr);
  close_with(ccerr, std::move(e));
}

// The packet is written before finish() changes the state, and kept so that read_packet() can
// repeat it. If the library writes none (zero or an error), there is nothing to repeat and the
// connection goes straight to Gone.
void ConnCore::close_with(const ngtcp2_connection_close_error& ccerr, ConnectionError err) {
  if (state >= State::Closing) return;
  std::vector<uint8_t> buf(write_buf);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
  if (n > 0) {
    close_packet.assign(buf.begin(), buf.begin() + n);
    ep->send_one(close_packet.data(), close_packet.size(),
                 SockAddr::of(reinterpret_cast<const sockaddr*>(ps.path.remote.addr), ps.path.remote.addrlen));
  }
  finish(std::move(err), n > 0 ? State::Closing : State::Gone);
}

void ConnCore::close_app(uint64_t code, std::string_view reason) {
  if (state >= State::Closing) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  close_with(ccerr, ConnectionError{ConnectionError::Kind::LocallyClosed, false, code, std::string(reason)});
}

// Every kind of waiter is woken and must look at `error` again, so that has to be set first. The
// incoming lists are walked as well because on_stream_close() takes a stream out of `streams` even
// if nobody has accepted it yet.
void ConnCore::wake_all() {
  state_changed.notify();
  incoming.notify();
  stream_credit.notify();
  send_room.notify();
  dgram_ready.notify();
  for (auto& [id, s] : streams) {
    s->rx_ready.notify();
    s->tx_progress.notify();
  }
  for (auto& s : incoming_bidi) s->rx_ready.notify();
  for (auto& s : incoming_uni) s->rx_ready.notify();
}

void ConnCore::finish(ConnectionError err, State next) {
  // The first error wins. A stateless reset stores its own before the library's error arrives
  // here, and must not be replaced by the more general one.
  if (!error) error = std::move(err);
  gone.store(true);
  max_dgram.store(0);
  // Counted at most once, and only when an open connection starts to close; one that goes straight
  // to Gone never adds to `closing`.
  if (next != State::Gone && state < State::Closing && !counted_closing) {
    counted_closing = true;
    ep->closing += 1;
  }
  state = next;
  dgram_tx.clear();
  dgram_tx_bytes = 0;
  timer.cancel();
  armed = UINT64_MAX;
  wake_all();
  if (next == State::Gone) {
    remove_now();
    return;
  }
  // Stay a while (three probe time-outs) to answer late packets with the close, or to let the peer's drain.
  const auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn));
  // With a probe time-out of 100 ms the connection stays for 300 ms. The handler's shared_ptr
  // keeps it alive until then, and a cancelled wait does not remove it a second time.
  linger.expires_after(3 * pto);
  linger.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec) return;
    self->remove_now();
  });
}

void ConnCore::remove_now() {
  state = State::Gone;
  linger.cancel();
  timer.cancel();
  sendq.clear();
  // The local copy keeps the endpoint alive throughout remove(), whatever happens to this
  // connection's own reference.
  auto e = ep;
  e->remove(shared_from_this());
}

// Fills a batch of packets and sends it at once. Each packet takes datagrams first, then stream
// data in turn, then whatever the library itself has to send, such as acknowledgements. Any fatal
// library error ends the connection and leaves the function.
void ConnCore::flush() {
  if (state >= State::Closing) return;
  // With the socket full, no packet is built: the library would count it as sent. The connection
  // queues up to be flushed once the socket is writable.
  if (ep->send_blocked()) {
    ep->want_flush.push_back(shared_from_this());
    ep->wait_writable();
    return;
  }
  // A new round number voids every stream's blocked_round mark at once, without a walk over the
  // streams.
  ++round;
  refresh_datagram_limit();
  const size_t pkt_max = write_buf;
  ep->begin_batch(pkt_max);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp now = now_ts();
  const size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  // A quantum of 14,520 bytes with 1,452-byte packets allows 10 packets, if kMaxBatch does. A
  // quantum below one packet divides to 0 and is raised to 1, so a flush can always try one.
  const size_t max_pkts = std::clamp<size_t>(quantum / pkt_max, 1, kMaxBatch);

  // The first datagram wrote nothing although the congestion window had room: the pacer may be holding packets
  // back, or the datagram cannot fit in one. Stream data tells which (it goes out only in the second case).
  bool datagram_waits = false;
  size_t npkts = 0;
  while (npkts < max_pkts) {
    uint8_t* buf = ep->batch_slot_ptr(npkts);
    ngtcp2_ssize nwrite = 0;
    // Builds one packet: `continue` tries to add more to it, or tries another source, and `break`
    // leaves with its size in `nwrite`, 0 if nothing was written.
    for (;;) {
      if (!dgram_tx.empty() && !datagram_waits) {
        Bytes& d = dgram_tx.front();
        const size_t limit = datagram_limit_now();
        // `d` refers to the queue's front, so its size has to be taken off the total before the
        // pop destroys it.
        auto drop = [&](const char* why) {
          base::logger::debug(kLog, "datagrama de {} B descartado: {} (máximo {} B)", d.size(), why, limit);
          dgram_tx_bytes -= d.size();
          dgram_tx.pop_front();
        };
        if (d.size() > limit) {
          drop("no cabe en un paquete");
          continue;
        }
        ngtcp2_vec v{d.data(), d.size()};
        int accepted = 0;
        nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, pkt_max, &accepted,
                                             NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, now);
        // The datagram is in the packet and room is left, so it leaves the queue and the same
        // packet is filled further.
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
          dgram_tx_bytes -= d.size();
          dgram_tx.pop_front();
          continue;
        }
        if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {
          drop("pasa el máximo del otro lado");
          continue;
        }
        if (nwrite == NGTCP2_ERR_INVALID_STATE) {
          drop("el otro lado no acepta datagramas");
          continue;
        }
        if (nwrite < 0) {
          fail_liberr(static_cast<int>(nwrite));
          return;
        }
        // A finished packet may have gone without the datagram, which then stays first in line for
        // the next. Only when nothing at all was written, with room in the congestion window, is
        // the decision left to the stream data below.
        if (accepted) {
          dgram_tx_bytes -= d.size();
          dgram_tx.pop_front();
        } else if (nwrite == 0 && ngtcp2_conn_get_cwnd_left(conn) >= pkt_max) {
          datagram_waits = true;
          continue;
        }
        break;
      }
      if (StreamCore* s = next_sendable()) {
        ngtcp2_vec vec[kMaxVecs];
        uint64_t in_vecs = 0;
        const size_t nv = s->fill(vec, kMaxVecs, &in_vecs);
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        // The end may go along only if these vectors reach the last byte. With 5,000 sent, 3,000
        // offered and the end at 8,000 it is flagged; data left over by the vector limit holds it
        // back.
        const bool last = s->tx_sent + in_vecs == s->tx_end;
        if (s->fin_requested && !s->fin_sent && last) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        ngtcp2_ssize ndata = -1;
        nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, pkt_max, &ndata, flags, s->id, nv ? vec : nullptr,
                                           nv, now);
        if (ndata > 0 && datagram_waits) {
          // Stream data went out where the datagram could not: the datagram does not fit in a packet.
          base::logger::debug(kLog, "datagrama de {} B descartado: no cabe en el paquete", dgram_tx.front().size());
          dgram_tx_bytes -= dgram_tx.front().size();
          dgram_tx.pop_front();
          datagram_waits = false;
        }
        // -1 means no stream frame was written, 0 a frame with no data, such as a lone end.
        if (ndata >= 0) {
          s->advance(static_cast<uint64_t>(ndata));
          // The library may take less than it was offered, and then leaves the end out. Taking
          // 1,200 of those 3,000 bytes puts tx_sent at 6,200, so the end is flagged again later.
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_end) {
            s->fin_sent = true;
            s->fin_alone = ndata == 0;
          }
        }
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
          // Room is left in the packet. A stream that gave nothing to it is not asked again this round.
          if (ndata <= 0 && !(s->fin_sent && s->fin_alone && ndata == 0)) s->blocked_round = round;
          rotate(s);
          continue;
        }
        // The peer's window for this stream is used up, but other streams may still fill the
        // packet. When the peer extends it, on_extend_stream_data() posts a flush, which starts a
        // new round.
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          s->blocked_round = round;
          continue;
        }
        if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          // The peer stopped the stream and the library reset our half. The peer's code comes with the
          // stream's close, which for a unidirectional stream is near; a bidirectional one may wait for the
          // peer's own half, so it is told now, without the code.
          s->shut_seen = true;
          if (ngtcp2_is_bidi_stream(s->id) && !s->tx_stopped) s->tx_stopped = 0;
          abandon_send(*s);
          rotate(s);
          continue;
        }
        if (nwrite < 0) {
          fail_liberr(static_cast<int>(nwrite));
          return;
        }
        rotate(s);
        break;
      }
      // Reached when no datagram or stream has more to add. It also completes a packet that the
      // MORE flags left open, so one must not leave the loop before this call.
      nwrite = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf, pkt_max, now);
      if (nwrite < 0) {
        fail_liberr(static_cast<int>(nwrite));
        return;
      }
      break;
    }
    // Nothing to send, or congestion control or pacing forbids it for now; the timer covers the
    // latter.
    if (nwrite == 0) break;
    // The destination is kept per packet, since the library may send on another path, for instance
    // to validate it.
    ep->add_to_batch(npkts, static_cast<size_t>(nwrite), ps.path.remote);
    ++npkts;
  }
  ep->send_batch();
  // Sets the next pacing slot from the batch just sent. It has to come before arm_timer(), which
  // reads an expiry that includes that slot.
  ngtcp2_conn_update_pkt_tx_time(conn, now);
  update_stats(npkts);
  arm_timer();
}

void ConnCore::update_stats(size_t packets) {
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(conn, &st);
  stat_rtt_ns.store(st.smoothed_rtt, std::memory_order_relaxed);
  stat_cwnd.store(st.cwnd, std::memory_order_relaxed);
  stat_sent.fetch_add(packets, std::memory_order_relaxed);
  // The total is rebuilt each time: 3 from closed streams, 2 datagrams and open streams with 1 and
  // 4 make 10. on_stream_close() moves a stream's count into lost_closed as it leaves the map, so
  // none is dropped or counted twice.
  uint64_t lost = lost_closed + lost_datagrams;
  for (const auto& [id, s] : streams) lost += ngtcp2_conn_get_stream_loss_count(conn, id);
  stat_lost.store(lost, std::memory_order_relaxed);
  // Every entry into recovery moves its start time forward; UINT64_MAX means none yet.
  if (st.congestion_recovery_start_ts != UINT64_MAX && st.congestion_recovery_start_ts != recovery_seen) {
    stat_congestion.fetch_add(1, std::memory_order_relaxed);
    recovery_seen = st.congestion_recovery_start_ts;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Callbacks from the QUIC library (always inside a call this file made, on the run time)

namespace {

void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// Packets are routed by connection ID, so an id already in the endpoint's table is drawn again.
// The new one is registered before the library can announce it, so the peer's first packet to it
// finds this connection.
int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  auto* c = ConnCore::self(ud);
  do {
    random_bytes(cid->data, cidlen);
  } while (c->ep->by_cid.contains(cid_view(cid->data, cidlen)));
  cid->datalen = cidlen;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  c->register_cid(cid->data, cid->datalen);
  return 0;
}

int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = ConnCore::self(ud);
  const auto key = cid_key(cid->data, cid->datalen);
  auto it = c->ep->by_cid.find(key);
  // Erases the entry only while it still points to this connection, so another one's route is left
  // alone.
  if (it != c->ep->by_cid.end() && it->second.get() == c) c->ep->by_cid.erase(it);
  std::erase(c->cids, key);
  return 0;
}

// The application's check runs on both sides, but only the server counts as established here; the
// client waits for on_handshake_confirmed(). Returning the failure makes the library call that is
// running fail, which leads to fail_liberr() with the refusal set.
int on_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = ConnCore::self(ud);
  if (auto why = c->tls->check_established(c->session)) {
    c->refusal = std::move(why);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (c->server) {
    c->established = true;
    c->state = ConnCore::State::Established;
    c->ep->handshake_ended(*c);
    c->state_changed.notify();
  }
  return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* ud) {
  auto* c = ConnCore::self(ud);
  if (!c->server) {
    c->established = true;
    c->state = ConnCore::State::Established;
    c->state_changed.notify();
  }
  return 0;
}

int on_stream_open(ngtcp2_conn* conn, int64_t id, void* ud) {
  if (ngtcp2_conn_is_local_stream(conn, id)) return 0;
  // The mark makes on_stream_close() give the peer its stream credit back; without it the library
  // is taken to do so itself.
  if (auto s = ConnCore::self(ud)->remote_stream(id)) s->announced = true;
  return 0;
}

int on_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                        void* ud, void*) {
  auto* c = ConnCore::self(ud);
  auto s = ngtcp2_conn_is_local_stream(conn, id) ? c->find_stream(id) : c->remote_stream(id);
  // Without this, bytes dropped here would use up the connection's window for good and in time
  // stall the other streams.
  if (!s || s->rx_stopped || s->rx_reset) {
    // Nobody reads this: give the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (len > 0) {
    // A chunk is only appended to within its capacity, so it never reallocates. With 3,000 of
    // 4,096 bytes used, 1,000 more fit and 1,200 start a new chunk. No credit is returned for
    // stored bytes, so they still count against the peer's windows.
    if (s->rx.empty() || s->rx.back().size() + len > s->rx.back().capacity()) {
      Bytes chunk = len <= kRxChunk ? c->take_rx_buffer() : Bytes();
      chunk.reserve(len);
      s->rx.push_back(std::move(chunk));
    }
    s->rx.back().insert(s->rx.back().end(), data, data + len);
    s->rx_buffered += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  // Notified even without data, because an end that arrives alone must also wake the reader.
  s->rx_ready.notify();
  return 0;
}

int on_acked_stream_data(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  auto* c = ConnCore::self(ud);
  auto s = c->find_stream(id);
  if (!s) return 0;
  // Acknowledged ranges are reported in order, so everything below offset + len is delivered and
  // whole buffers can be freed. The min() below keeps the unsigned `unacked` from wrapping under
  // zero.
  const uint64_t freed = s->on_acked(offset + len, [c](TxBuf b) { c->recycle_tx(std::move(b)); });
  c->unacked -= std::min(c->unacked, freed);
  // An end sent without data frees no bytes, so its acknowledgement shows only as an empty range
  // at the stream's last offset.
  if (len == 0 && s->fin_sent && offset == s->tx_end) s->fin_alone_acked = true;
  // Writers wake when a useful amount of room is free, not for every acknowledgement.
  if (!c->write_line.empty() &&
      (c->send_room_left() >= std::min<uint64_t>(kWakeRoom, c->ts.send_window / 4) || c->unacked == 0))
    c->send_room.notify();
  s->tx_progress.notify();
  return 0;
}

// Settles both halves before the stream leaves the map: a sending half not fully delivered counts
// as stopped, a receiving half without its end as reset, each with the peer's code or 0. Otherwise
// their waiters would wake and find no reason to finish.
int on_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  auto* c = ConnCore::self(ud);
  c->lost_closed += ngtcp2_conn_get_stream_loss_count(conn, id);
  auto s = c->find_stream(id);
  if (s) {
    s->closed = true;
    const bool with_code = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
    if (!s->delivered() && !s->tx_reset && !s->tx_stopped) s->tx_stopped = with_code ? code : 0;
    const bool has_rx = ngtcp2_is_bidi_stream(id) || !ngtcp2_conn_is_local_stream(conn, id);
    if (has_rx && !s->rx_fin && !s->rx_reset && !s->rx_stopped) s->rx_reset = with_code ? code : 0;
    if (!s->delivered()) c->abandon_send(*s);
    s->rx_ready.notify();
    s->tx_progress.notify();
    c->streams.erase(id);
  }
  // The peer may open one more stream of this kind. The library does this itself for a stream it never
  // announced.
  if (s && s->announced && !ngtcp2_conn_is_local_stream(conn, id)) {
    if (ngtcp2_is_bidi_stream(id)) {
      // The limit counts streams over the connection's whole life: with 4 allowed at first, the
      // first close raises it to 5. Without this the peer could never open a fifth.
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
  }
  return 0;
}

int on_stream_reset(ngtcp2_conn* conn, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  auto* c = ConnCore::self(ud);
  auto s = ngtcp2_conn_is_local_stream(conn, id) ? c->find_stream(id) : c->remote_stream(id);
  if (!s) return 0;
  s->rx_reset = code;
  // What was buffered will never be read: its credit goes back.
  if (s->rx_buffered > 0) {
    // Only the connection's window gets the bytes back; the stream's own window no longer matters
    // after a reset.
    ngtcp2_conn_extend_max_offset(conn, s->rx_buffered);
    s->rx.clear();
    s->rx_head = 0;
    s->rx_buffered = 0;
  }
  s->rx_ready.notify();
  return 0;
}

int on_extend_streams(ngtcp2_conn*, uint64_t, void* ud) {
  ConnCore::self(ud)->stream_credit.notify();
  return 0;
}

int on_extend_stream_data(ngtcp2_conn*, int64_t, uint64_t, void* ud, void*) {
  // This runs inside a library call, where writing packets is not allowed, so the flush is posted.
  ConnCore::self(ud)->schedule_flush();
  return 0;
}

int on_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
  auto* c = ConnCore::self(ud);
  if (c->ts.datagram_receive_buffer == 0) return 0;
  c->dgram_rx.emplace_back(data, data + len);
  c->dgram_rx_bytes += len;
  // The newest datagram is added first and the oldest go until the total fits: with 262,144
  // allowed, 262,000 held and 1,000 arriving, the front ones leave. One larger than the whole
  // buffer ends up dropped itself, and the empty test stops the loop.
  while (c->dgram_rx_bytes > c->ts.datagram_receive_buffer && !c->dgram_rx.empty()) {
    c->dgram_rx_bytes -= c->dgram_rx.front().size();
    c->dgram_rx.pop_front();
  }
  c->dgram_ready.notify();
  return 0;
}

int on_lost_datagram(ngtcp2_conn*, uint64_t, void* ud) {
  ConnCore::self(ud)->lost_datagrams += 1;
  return 0;
}

int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  auto* c = ConnCore::self(ud);
  // Only the reason is stored here; finish() keeps it and wakes the waiters when the connection
  // ends.
  if (!c->error) c->error = ConnectionError{ConnectionError::Kind::Reset, true, 0, {}};
  return 0;
}

}  // namespace

// The crypto helper's callbacks do the TLS exchange and packet protection; the `on_` ones carry
// events into ConnCore. The user pointer given to the library's connection must be the one
// ConnCore::self() expects.
ngtcp2_callbacks ConnCore::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.handshake_completed = on_handshake_completed;
  cb.handshake_confirmed = on_handshake_confirmed;
  cb.stream_open = on_stream_open;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked_stream_data;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_local_streams_bidi = on_extend_streams;
  cb.extend_max_local_streams_uni = on_extend_streams;
  cb.extend_max_stream_data = on_extend_stream_data;
  cb.recv_datagram = on_recv_datagram;
  cb.lost_datagram = on_lost_datagram;
  cb.recv_stateless_reset = on_stateless_reset;
  return cb;
}

void fill_params(ngtcp2_settings& settings, ngtcp2_transport_params& params, const TransportSettings& ts) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.initial_rtt = static_cast<ngtcp2_duration>(ts.initial_rtt.count());
  settings.max_tx_udp_payload_size = ts.max_udp_payload;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // The library counts durations in nanoseconds, so the default 4,000 ms becomes 4,000,000,000.
  settings.handshake_timeout = static_cast<ngtcp2_duration>(duration_cast<nanoseconds>(ts.handshake_timeout).count());

  ngtcp2_transport_params_default(&params);
  // Local and remote are seen from this side: streams it opens and streams the peer opens. All
  // kinds get the same window.
  params.initial_max_stream_data_bidi_local = ts.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = ts.stream_receive_window;
  params.initial_max_stream_data_uni = ts.stream_receive_window;
  params.initial_max_data = ts.receive_window;
  params.initial_max_streams_bidi = ts.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = ts.max_concurrent_uni_streams;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(duration_cast<nanoseconds>(ts.max_idle_timeout).count());
  // Zero tells the peer that datagrams are not accepted, which matches on_recv_datagram() keeping
  // none when there is no buffer.
  params.max_datagram_frame_size = ts.datagram_receive_buffer > 0 ? 65'535 : 0;
}

}  // namespace detail

using detail::ConnCore;

Task<std::expected<void, ConnectionError>> Connection::established() { return detail::Ops::established(handle_); }

// `established` is tested before `error`, so a connection that completed its handshake and has
// since ended still reports success here. The handle taken by value keeps the core alive while the
// coroutine waits.
Task<std::expected<void, ConnectionError>> detail::Ops::established(Handle handle) {
  ConnCore& c = *handle->core;
  for (;;) {
    if (c.established) co_return std::expected<void, ConnectionError>{};
    if (c.error) co_return std::unexpected(*c.error);
    co_await c.state_changed.wait();
  }
}

Executor Connection::executor() const { return handle_->core->ex; }

ConnectionStats Connection::stats() const {
  // Each value is loaded on its own, so a call during an update may mix figures from two flushes.
  const ConnCore& c = *handle_->core;
  ConnectionStats s;
  s.smoothed_rtt = std::chrono::nanoseconds(c.stat_rtt_ns.load(std::memory_order_relaxed));
  s.cwnd = c.stat_cwnd.load(std::memory_order_relaxed);
  s.congestion_events = c.stat_congestion.load(std::memory_order_relaxed);
  s.sent_packets = c.stat_sent.load(std::memory_order_relaxed);
  s.lost_packets = c.stat_lost.load(std::memory_order_relaxed);
  return s;
}

void Connection::close(uint64_t code, std::string_view reason) const {
  // The reason is copied because the caller's view may be gone by the time the posted work runs.
  // If the connection is already closing by then, close_app() does nothing.
  asio::post(handle_->core->ex, [c = handle_->core, code, r = std::string(reason)] { c->close_app(code, r); });
}

Task<ConnectionError> Connection::closed() { return detail::Ops::closed(handle_); }

Task<ConnectionError> detail::Ops::closed(Handle handle) {
  ConnCore& c = *handle->core;
  while (!c.error) co_await c.state_changed.wait();
  co_return *c.error;
}

std::optional<ConnectionError> Connection::close_reason() const { return handle_->core->error; }

void Connection::vouch() const {
  // Posted like close(), so the mark takes effect only once the run time gets to it.
  asio::post(handle_->core->ex, [c = handle_->core] { c->vouched = true; });
}

SocketAddress Connection::remote_address() const {
  // Asks the library for the current path, so the address can change during the connection if the
  // peer migrates.
  const ngtcp2_path* p = ngtcp2_conn_get_path(handle_->core->conn);
  const auto ep = detail::SockAddr::of(reinterpret_cast<const sockaddr*>(p->remote.addr), p->remote.addrlen).endpoint();
  return SocketAddress{ep.address(), ep.port()};
}

std::vector<Bytes> Connection::peer_certificates() const {
  std::vector<Bytes> out;
  auto* s = handle_->core->session.gnutls();
  if (!s || gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) return out;
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  // GnuTLS owns the certificates, so their bytes are copied out. A null list, when the peer sent
  // none, skips the loop.
  for (unsigned int i = 0; certs && i < n; ++i) out.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  return out;
}

base::Result<Bytes> Connection::export_keying_material(std::string_view label, size_t len) const {
  auto* s = handle_->core->session.gnutls();
  // On a client `established` also waits for the server's confirmation, so the exporter is refused
  // until then even if TLS itself has finished.
  if (!s || !handle_->core->established) return base::fail(base::ErrorKind::Invalid, "la conexión no está lista");
  Bytes out(len);
  const int rc =
      gnutls_prf_rfc5705(s, label.size(), label.data(), 0, nullptr, len, reinterpret_cast<char*>(out.data()));
  if (rc < 0) return base::fail(base::ErrorKind::Internal, gnutls_strerror(rc));
  return out;
}

std::string Connection::alpn() const {
  auto* s = handle_->core->session.gnutls();
  gnutls_datum_t p{};
  // The name points into the session and is not zero-terminated, so it is copied by its length.
  if (!s || gnutls_alpn_get_selected_protocol(s, &p) < 0) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

}  // namespace quon_remote_net::quic
