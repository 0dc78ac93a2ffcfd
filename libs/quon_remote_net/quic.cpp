#include "quon_remote_net/quic.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/fatal.hpp"
#include "base/logger.hpp"

namespace quon_remote_net::quic {

// ---------------------------------------------------------------------------------------------------------
// Texts

std::string ConnectionError::to_string() const {
  auto with_reason = [&](std::string head) {
    if (!reason.empty()) head.append(": ").append(reason);
    return head;
  };
  switch (kind) {
    case Kind::LocallyClosed:
      return with_reason(fmt::format("la conexión se cerró aquí (código {})", code));
    case Kind::ApplicationClosed:
      return with_reason(fmt::format("el otro lado cerró la conexión (código {})", code));
    case Kind::Transport: {
      std::string head = remote ? "el otro lado cortó la conexión" : "conexión cortada";
      if (is_tls_alert()) {
        const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(code & 0xff));
        head += fmt::format(": alerta TLS {} ({})", code & 0xff, name ? name : "desconocida");
      } else {
        head += fmt::format(": error de transporte 0x{:x}", code);
      }
      return with_reason(std::move(head));
    }
    case Kind::TimedOut:
      return "la conexión dejó de responder";
    case Kind::Reset:
      return "el otro lado ya no conoce la conexión";
    case Kind::Io:
      return with_reason("error de red");
  }
  return "conexión terminada";
}

std::string StreamError::to_string() const {
  switch (kind) {
    case Kind::Reset:
      return fmt::format("flujo reiniciado por el otro lado (código {})", code);
    case Kind::Stopped:
      return fmt::format("el otro lado dejó de leer el flujo (código {})", code);
    case Kind::Connection:
      return connection.to_string();
    case Kind::Closed:
      return "el flujo ya está cerrado";
  }
  return "error de flujo";
}

std::string to_string(DatagramError e) {
  switch (e) {
    case DatagramError::UnsupportedByPeer:
      return "el otro lado no acepta datagramas";
    case DatagramError::TooLarge:
      return "datagrama demasiado grande";
    case DatagramError::ConnectionLost:
      return "conexión perdida";
  }
  return "datagrama no enviado";
}

namespace detail {
namespace {

constexpr std::string_view kLog = "quon_remote_net::host";
constexpr size_t kCidLen = 16;
constexpr size_t kRecvSlots = 16;
constexpr size_t kRecvSlotBytes = 65'536;
constexpr size_t kMaxBatch = 64;
constexpr size_t kMaxVecs = 16;
constexpr size_t kRxChunk = 65'536;

ngtcp2_tstamp now_ts() {
  using namespace std::chrono;
  return static_cast<ngtcp2_tstamp>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

void random_bytes(uint8_t* p, size_t n) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, p, n) != 0) base::fatal("no hay azar para QUIC");
}

std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  static SockAddr of(const sockaddr* sa, socklen_t len) {
    SockAddr a;
    a.len = std::min<socklen_t>(len, sizeof a.ss);
    std::memcpy(&a.ss, sa, a.len);
    return a;
  }
  static SockAddr of(const asio::ip::udp::endpoint& ep) { return of(ep.data(), static_cast<socklen_t>(ep.size())); }
  asio::ip::udp::endpoint endpoint() const {
    asio::ip::udp::endpoint ep;
    std::memcpy(ep.data(), &ss, std::min<size_t>(len, ep.capacity()));
    ep.resize(len);
    return ep;
  }
  ngtcp2_addr addr() const {
    return ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&ss)), len};
  }
};

// A wake-up signal for coroutines on the run time: waiters park on a timer that never expires by itself; a
// notify cancels it, which resumes every waiter. Per-operation cancellation of the waiting coroutine is
// honoured (it ends with operation_aborted, as Asio operations do).
class Notifier {
 public:
  explicit Notifier(const Executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void notify() { timer_.cancel(); }
  Task<void> wait() {
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
  }

 private:
  asio::steady_timer timer_;
};

}  // namespace

struct StreamCore {
  StreamCore(ConnCore* c, int64_t stream_id, const Executor& ex)
      : conn(c), id(stream_id), rx_ready(ex), tx_progress(ex) {}

  ConnCore* conn;  // the handles that reach this stream keep the connection alive
  int64_t id;

  // Receive half: what arrived in order and is not read yet.
  std::deque<Bytes> rx;
  size_t rx_head = 0;  // bytes of rx.front() already read
  uint64_t rx_buffered = 0;
  bool rx_fin = false;
  bool rx_stopped = false;
  std::optional<uint64_t> rx_reset;
  Notifier rx_ready;

  // Send half. The chunks stay where they are until acknowledged: the QUIC library holds pointers into them.
  std::deque<Bytes> tx;
  uint64_t tx_base = 0;   // stream offset of tx.front()
  uint64_t tx_sent = 0;   // next offset to hand to the library
  uint64_t tx_end = 0;    // offset after the last queued byte
  uint64_t tx_acked = 0;  // every byte before it is acknowledged
  size_t send_idx = 0;    // chunk holding tx_sent
  size_t send_off = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool fin_alone = false;  // the end went out in a frame without data
  bool fin_alone_acked = false;
  bool tx_reset = false;   // reset by us
  bool abandoned = false;  // what was not acknowledged will never be
  std::optional<uint64_t> tx_stopped;
  bool shut_seen = false;  // the library reset our half after the peer's STOP_SENDING; its code comes at close
  bool closed = false;     // the library has forgotten the stream
  bool queued = false;     // in the connection's send rotation
  bool announced = false;  // the library told us the peer opened it (it then counts against the peer's limit)
  uint64_t blocked_round = 0;
  Notifier tx_progress;

  bool has_pending() const {
    return !tx_reset && !tx_stopped && !shut_seen && !closed && (tx_sent < tx_end || (fin_requested && !fin_sent));
  }

  size_t fill(ngtcp2_vec* v, size_t max, uint64_t* total) const {
    size_t n = 0;
    *total = 0;
    size_t off = send_off;
    for (size_t i = send_idx; i < tx.size() && n < max; ++i, off = 0) {
      if (off >= tx[i].size()) continue;
      v[n].base = const_cast<uint8_t*>(tx[i].data() + off);
      v[n].len = tx[i].size() - off;
      *total += v[n].len;
      ++n;
    }
    return n;
  }

  void advance(uint64_t k) {
    tx_sent += k;
    while (k > 0) {
      const size_t left = tx[send_idx].size() - send_off;
      if (k < left) {
        send_off += k;
        k = 0;
      } else {
        k -= left;
        ++send_idx;
        send_off = 0;
      }
    }
  }

  // Frees the chunks every byte of which is acknowledged; gives how many bytes left the unacknowledged count.
  uint64_t on_acked(uint64_t upto) {
    if (upto <= tx_acked) return 0;
    const uint64_t freed = upto - tx_acked;
    tx_acked = upto;
    while (!tx.empty() && tx_base + tx.front().size() <= tx_acked && send_idx > 0) {
      tx_base += tx.front().size();
      tx.pop_front();
      --send_idx;
    }
    return freed;
  }

  bool delivered() const {
    if (abandoned || tx_acked < tx_end) return false;
    if (!fin_requested) return true;
    return fin_sent && (!fin_alone || fin_alone_acked);
  }
};

struct EndpointCore;

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  enum class State { Handshaking, Established, Closing, Draining, Gone };

  ConnCore(std::shared_ptr<EndpointCore> e, std::shared_ptr<const TlsContext> t, const TransportSettings& s,
           bool is_server);
  ~ConnCore();

  Executor ex;
  std::shared_ptr<EndpointCore> ep;
  std::shared_ptr<const TlsContext> tls;
  TransportSettings ts;
  size_t write_buf = 0;  // bytes of each buffer a packet is written into
  bool server;
  ngtcp2_conn* conn = nullptr;
  void* session = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};

  State state = State::Handshaking;
  bool established = false;
  std::optional<ConnectionError> error;
  std::optional<std::string> refusal;  // set by a callback that refuses the handshake
  Notifier state_changed;

  std::map<int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> incoming_bidi, incoming_uni;
  int64_t next_remote_bidi = 0, next_remote_uni = 0;
  Notifier incoming;
  Notifier stream_credit;

  std::deque<std::shared_ptr<StreamCore>> sendq;
  uint64_t round = 0;
  uint64_t unacked = 0;
  Notifier send_room;

  std::deque<Bytes> dgram_rx;
  size_t dgram_rx_bytes = 0;
  Notifier dgram_ready;
  std::deque<Bytes> dgram_tx;
  size_t dgram_tx_bytes = 0;
  std::atomic<size_t> max_dgram{0};
  std::atomic<bool> gone{false};

  std::vector<std::string> cids;
  asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;
  asio::steady_timer linger;
  Bytes close_packet;
  uint64_t closing_packets = 0;
  bool flush_posted = false;
  bool touched = false;

  base::Result<void> init_tls();
  void arm_timer();
  void on_timer();
  void schedule_flush();
  void flush();
  void read_packet(const SockAddr& local, const SockAddr& remote, const uint8_t* data, size_t len);
  void fail_liberr(int liberr);
  void close_with(const ngtcp2_connection_close_error& ccerr, ConnectionError err);
  void close_app(uint64_t code, std::string_view reason);
  void finish(ConnectionError err, State next);
  void wake_all();
  void remove_now();
  void refresh_datagram_limit();
  size_t datagram_limit_now() const;
  void queue_datagram(Bytes d);
  void release_credit(StreamCore& s, uint64_t n);
  void abandon_send(StreamCore& s);
  void enqueue_send(const std::shared_ptr<StreamCore>& s);
  StreamCore* next_sendable();
  void rotate(StreamCore* s);
  std::shared_ptr<StreamCore> remote_stream(int64_t id);
  std::shared_ptr<StreamCore> find_stream(int64_t id);
  void register_cid(const uint8_t* data, size_t len);

  static ngtcp2_callbacks callbacks(bool server);
  static ConnCore* self(void* user_data) { return static_cast<ConnCore*>(user_data); }
};

struct ConnHandle {
  explicit ConnHandle(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
  ~ConnHandle() {
    auto c = std::move(core);
    asio::post(c->ex, [c] {
      if (c->state < ConnCore::State::Closing) c->close_app(0, "");
    });
  }
  std::shared_ptr<ConnCore> core;
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(const Executor& e, asio::ip::udp::socket s, std::optional<ServerConfig> cfg)
      : ex(e), sock(std::move(s)), config(std::move(cfg)), accept_ready(e), idle(e) {}

  Executor ex;
  asio::ip::udp::socket sock;
  std::optional<ServerConfig> config;  // none: a client endpoint
  SockAddr local;
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid;
  std::unordered_set<std::shared_ptr<ConnCore>> conns;
  std::deque<std::shared_ptr<ConnCore>> accept_queue;
  Notifier accept_ready;
  Notifier idle;
  bool refusing = false;  // takes no new connections
  bool released = false;  // no handle left
  bool stopped = false;

  // Receive slots.
  std::vector<uint8_t> rx_buf = std::vector<uint8_t>(kRecvSlots * kRecvSlotBytes);
  std::vector<std::shared_ptr<ConnCore>> touched;

  // Send batch and the packets the socket could not take yet.
  std::vector<uint8_t> batch_buf;
  size_t batch_slot = 0;
  std::array<SockAddr, kMaxBatch> batch_to{};
  std::array<size_t, kMaxBatch> batch_len{};
  size_t batch_n = 0;
  struct Pending {
    Bytes data;
    SockAddr to;
  };
  std::deque<Pending> pending;
  bool waiting_writable = false;
  std::vector<std::shared_ptr<ConnCore>> want_flush;

  Task<void> recv_loop(std::shared_ptr<EndpointCore> self);
  void read_batch();
  void on_datagram(const uint8_t* data, size_t len, const SockAddr& from);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const SockAddr& to);
  std::shared_ptr<ConnCore> new_server_conn(const ngtcp2_pkt_hd& hd, const SockAddr& from);

  uint8_t* begin_batch(size_t slot_bytes);
  uint8_t* batch_slot_ptr(size_t i) { return batch_buf.data() + i * batch_slot; }
  void add_to_batch(size_t i, size_t len, const ngtcp2_addr& to);
  void send_batch();
  void send_one(const uint8_t* data, size_t len, const SockAddr& to);
  void wait_writable();
  bool send_blocked() const { return !pending.empty(); }

  void remove(const std::shared_ptr<ConnCore>& c);
  void close_all(uint64_t code, std::string_view reason);
  void maybe_stop();
  void stop();
};

// ---------------------------------------------------------------------------------------------------------
// Connection core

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
  ts.max_udp_payload = std::max<size_t>(ts.max_udp_payload, NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  // A buffer smaller than the largest packet path MTU discovery may try would keep every packet at 1,200
  // bytes without a word: the library writes no probe that does not fit.
  write_buf = std::max<size_t>(ts.max_udp_payload, NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE);
  next_remote_bidi = server ? 0 : 1;
  next_remote_uni = server ? 2 : 3;
}

ConnCore::~ConnCore() {
  if (conn) ngtcp2_conn_del(conn);
  if (session) tls->free_session(session);
}

base::Result<void> ConnCore::init_tls() {
  auto s = tls->new_session();
  if (!s) return std::unexpected(s.error());
  session = *s;
  auto* gs = static_cast<gnutls_session_t>(session);
  const int rc =
      server ? ngtcp2_crypto_gnutls_configure_server_session(gs) : ngtcp2_crypto_gnutls_configure_client_session(gs);
  if (rc != 0) return base::fail(base::ErrorKind::Internal, "no se pudo preparar TLS para QUIC");
  conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn; };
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

void ConnCore::register_cid(const uint8_t* data, size_t len) {
  auto key = cid_key(data, len);
  ep->by_cid[key] = shared_from_this();
  cids.push_back(std::move(key));
}

std::shared_ptr<StreamCore> ConnCore::find_stream(int64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second;
}

// A stream the peer opened: it and every lower one of its kind not seen yet (they were opened with it).
std::shared_ptr<StreamCore> ConnCore::remote_stream(int64_t id) {
  const bool bidi = ngtcp2_is_bidi_stream(id);
  int64_t& next = bidi ? next_remote_bidi : next_remote_uni;
  if (id < next) return find_stream(id);
  for (int64_t k = next; k <= id; k += 4) {
    auto s = std::make_shared<StreamCore>(this, k, ex);
    streams[k] = s;
    (bidi ? incoming_bidi : incoming_uni).push_back(s);
  }
  next = id + 4;
  incoming.notify();
  return streams[id];
}

void ConnCore::release_credit(StreamCore& s, uint64_t n) {
  if (n == 0 || state >= State::Closing) return;
  ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  schedule_flush();
}

void ConnCore::abandon_send(StreamCore& s) {
  s.abandoned = true;
  const uint64_t left = s.tx_end - s.tx_acked;
  unacked -= std::min(unacked, left);
  s.tx_acked = s.tx_end;
  send_room.notify();
  s.tx_progress.notify();
}

void ConnCore::enqueue_send(const std::shared_ptr<StreamCore>& s) {
  if (!s->queued && s->has_pending()) {
    s->queued = true;
    sendq.push_back(s);
  }
  schedule_flush();
}

StreamCore* ConnCore::next_sendable() {
  for (size_t n = sendq.size(); n > 0; --n) {
    StreamCore* s = sendq.front().get();
    if (!s->has_pending()) {
      s->queued = false;
      sendq.pop_front();
      continue;
    }
    if (s->blocked_round == round) {
      sendq.push_back(sendq.front());
      sendq.pop_front();
      continue;
    }
    return s;
  }
  return nullptr;
}

void ConnCore::rotate(StreamCore* s) {
  if (sendq.empty() || sendq.front().get() != s) return;
  auto sp = std::move(sendq.front());
  sendq.pop_front();
  if (sp->has_pending()) {
    sendq.push_back(std::move(sp));
  } else {
    sp->queued = false;
  }
}

void ConnCore::schedule_flush() {
  if (flush_posted || state >= State::Closing) return;
  flush_posted = true;
  asio::post(ex, [self = shared_from_this()] {
    self->flush_posted = false;
    self->flush();
  });
}

size_t ConnCore::datagram_limit_now() const {
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn);
  if (!rp || rp->max_datagram_frame_size == 0) return 0;
  // A DATAGRAM frame is its type byte, a length of at most two bytes here, and the data.
  const uint64_t by_peer = rp->max_datagram_frame_size > 3 ? rp->max_datagram_frame_size - 3 : 0;
  // One short-header packet: the first byte, the peer's connection ID, up to four packet-number bytes and the
  // 16-byte AEAD tag, then the frame.
  const size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  const size_t header = 1 + ngtcp2_conn_get_dcid(conn)->datalen + 4 + 16 + 3;
  const size_t by_path = path > header ? path - header : 0;
  return static_cast<size_t>(std::min<uint64_t>(by_peer, by_path));
}

void ConnCore::refresh_datagram_limit() {
  if (state >= State::Closing || !established) return;
  max_dgram.store(datagram_limit_now(), std::memory_order_relaxed);
}

void ConnCore::queue_datagram(Bytes d) {
  if (state >= State::Closing) return;
  dgram_tx_bytes += d.size();
  dgram_tx.push_back(std::move(d));
  while (dgram_tx_bytes > ts.datagram_send_buffer && !dgram_tx.empty()) {
    dgram_tx_bytes -= dgram_tx.front().size();
    dgram_tx.pop_front();
  }
  schedule_flush();
}

void ConnCore::arm_timer() {
  if (state >= State::Closing) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry == armed) return;
  armed = expiry;
  if (expiry == UINT64_MAX) {
    timer.cancel();
    return;
  }
  timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer.async_wait([w = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto c = w.lock()) {
      c->armed = UINT64_MAX;
      c->on_timer();
    }
  });
}

void ConnCore::on_timer() {
  if (state >= State::Closing) return;
  const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv != 0) {
    fail_liberr(rv);
    return;
  }
  flush();
}

void ConnCore::read_packet(const SockAddr& local, const SockAddr& remote, const uint8_t* data, size_t len) {
  if (state == State::Draining || state == State::Gone) return;
  if (state == State::Closing) {
    // Answer with the close again, ever more sparingly (packets 1, 2, 4, 8, ... of the closing period).
    ++closing_packets;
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
  if (!touched) {
    touched = true;
    ep->touched.push_back(shared_from_this());
  }
}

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
      if (alert == 0) alert = GNUTLS_A_HANDSHAKE_FAILURE;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      break;
    }
    case NGTCP2_ERR_CALLBACK_FAILURE:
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
  if (e.reason.empty() && !e.is_tls_alert()) e.reason = ngtcp2_strerror(liberr);
  close_with(ccerr, std::move(e));
}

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
  if (!error) error = std::move(err);
  gone.store(true);
  max_dgram.store(0);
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
  auto e = ep;
  e->remove(shared_from_this());
}

void ConnCore::flush() {
  if (state >= State::Closing) return;
  if (ep->send_blocked()) {
    ep->want_flush.push_back(shared_from_this());
    ep->wait_writable();
    return;
  }
  ++round;
  refresh_datagram_limit();
  const size_t pkt_max = write_buf;
  ep->begin_batch(pkt_max);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp now = now_ts();
  const size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  const size_t max_pkts = std::clamp<size_t>(quantum / pkt_max, 1, kMaxBatch);

  size_t npkts = 0;
  while (npkts < max_pkts) {
    uint8_t* buf = ep->batch_slot_ptr(npkts);
    ngtcp2_ssize nwrite = 0;
    for (;;) {
      if (!dgram_tx.empty()) {
        Bytes& d = dgram_tx.front();
        const size_t limit = datagram_limit_now();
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
        if (accepted) {
          dgram_tx_bytes -= d.size();
          dgram_tx.pop_front();
        } else if (nwrite == 0 && ngtcp2_conn_get_cwnd_left(conn) >= pkt_max) {
          // Nothing was written although the congestion window had room: it cannot fit.
          drop("no cabe en el paquete");
          continue;
        }
        break;
      }
      if (StreamCore* s = next_sendable()) {
        ngtcp2_vec vec[kMaxVecs];
        uint64_t in_vecs = 0;
        const size_t nv = s->fill(vec, kMaxVecs, &in_vecs);
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        const bool last = s->tx_sent + in_vecs == s->tx_end;
        if (s->fin_requested && !s->fin_sent && last) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        ngtcp2_ssize ndata = -1;
        nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, pkt_max, &ndata, flags, s->id, nv ? vec : nullptr,
                                           nv, now);
        if (ndata >= 0) {
          s->advance(static_cast<uint64_t>(ndata));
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
      nwrite = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf, pkt_max, now);
      if (nwrite < 0) {
        fail_liberr(static_cast<int>(nwrite));
        return;
      }
      break;
    }
    if (nwrite == 0) break;
    ep->add_to_batch(npkts, static_cast<size_t>(nwrite), ps.path.remote);
    ++npkts;
  }
  ep->send_batch();
  ngtcp2_conn_update_pkt_tx_time(conn, now);
  arm_timer();
}

// ---------------------------------------------------------------------------------------------------------
// Callbacks from the QUIC library (always inside a call this file made, on the run time)

namespace {

void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  auto* c = ConnCore::self(ud);
  do {
    random_bytes(cid->data, cidlen);
  } while (c->ep->by_cid.contains(cid_key(cid->data, cidlen)));
  cid->datalen = cidlen;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  c->register_cid(cid->data, cid->datalen);
  return 0;
}

int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = ConnCore::self(ud);
  const auto key = cid_key(cid->data, cid->datalen);
  auto it = c->ep->by_cid.find(key);
  if (it != c->ep->by_cid.end() && it->second.get() == c) c->ep->by_cid.erase(it);
  std::erase(c->cids, key);
  return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = ConnCore::self(ud);
  if (auto why = c->tls->check_established(c->session)) {
    c->refusal = std::move(why);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (c->server) {
    c->established = true;
    c->state = ConnCore::State::Established;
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
  if (auto s = ConnCore::self(ud)->remote_stream(id)) s->announced = true;
  return 0;
}

int on_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                        void* ud, void*) {
  auto* c = ConnCore::self(ud);
  auto s = ngtcp2_conn_is_local_stream(conn, id) ? c->find_stream(id) : c->remote_stream(id);
  if (!s || s->rx_stopped || s->rx_reset) {
    // Nobody reads this: give the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (len > 0) {
    if (s->rx.empty() || s->rx.back().size() + len > s->rx.back().capacity()) {
      Bytes chunk;
      chunk.reserve(std::max(len, kRxChunk));
      s->rx.push_back(std::move(chunk));
    }
    s->rx.back().insert(s->rx.back().end(), data, data + len);
    s->rx_buffered += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->rx_ready.notify();
  return 0;
}

int on_acked_stream_data(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  auto* c = ConnCore::self(ud);
  auto s = c->find_stream(id);
  if (!s) return 0;
  const uint64_t freed = s->on_acked(offset + len);
  c->unacked -= std::min(c->unacked, freed);
  if (len == 0 && s->fin_sent && offset == s->tx_end) s->fin_alone_acked = true;
  c->send_room.notify();
  s->tx_progress.notify();
  return 0;
}

int on_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  auto* c = ConnCore::self(ud);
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
  ConnCore::self(ud)->schedule_flush();
  return 0;
}

int on_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
  auto* c = ConnCore::self(ud);
  if (c->ts.datagram_receive_buffer == 0) return 0;
  c->dgram_rx.emplace_back(data, data + len);
  c->dgram_rx_bytes += len;
  while (c->dgram_rx_bytes > c->ts.datagram_receive_buffer && !c->dgram_rx.empty()) {
    c->dgram_rx_bytes -= c->dgram_rx.front().size();
    c->dgram_rx.pop_front();
  }
  c->dgram_ready.notify();
  return 0;
}

int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  auto* c = ConnCore::self(ud);
  if (!c->error) c->error = ConnectionError{ConnectionError::Kind::Reset, true, 0, {}};
  return 0;
}

}  // namespace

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
  cb.recv_stateless_reset = on_stateless_reset;
  return cb;
}

namespace {

void fill_params(ngtcp2_settings& settings, ngtcp2_transport_params& params, const TransportSettings& ts) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.initial_rtt = static_cast<ngtcp2_duration>(ts.initial_rtt.count());
  settings.max_tx_udp_payload_size = ts.max_udp_payload;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.handshake_timeout = UINT64_MAX;  // the idle time-out governs the handshake too

  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = ts.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = ts.stream_receive_window;
  params.initial_max_stream_data_uni = ts.stream_receive_window;
  params.initial_max_data = ts.receive_window;
  params.initial_max_streams_bidi = ts.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = ts.max_concurrent_uni_streams;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(duration_cast<nanoseconds>(ts.max_idle_timeout).count());
  params.max_datagram_frame_size = ts.datagram_receive_buffer > 0 ? 65'535 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Endpoint core

uint8_t* EndpointCore::begin_batch(size_t slot_bytes) {
  batch_slot = slot_bytes;
  batch_n = 0;
  if (batch_buf.size() < kMaxBatch * slot_bytes) batch_buf.resize(kMaxBatch * slot_bytes);
  return batch_buf.data();
}

void EndpointCore::add_to_batch(size_t i, size_t len, const ngtcp2_addr& to) {
  batch_len[i] = len;
  batch_to[i] = SockAddr::of(reinterpret_cast<const sockaddr*>(to.addr), to.addrlen);
  batch_n = i + 1;
}

void EndpointCore::send_batch() {
  if (batch_n == 0 || stopped) return;
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iov{};
  for (size_t i = 0; i < batch_n; ++i) {
    iov[i].iov_base = batch_slot_ptr(i);
    iov[i].iov_len = batch_len[i];
    msgs[i].msg_hdr.msg_name = &batch_to[i].ss;
    msgs[i].msg_hdr.msg_namelen = batch_to[i].len;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  size_t done = 0;
  while (done < batch_n) {
    const int r =
        ::sendmmsg(sock.native_handle(), msgs.data() + done, static_cast<unsigned>(batch_n - done), MSG_NOSIGNAL);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) break;
    // A packet the system refuses (an unreachable address): it counts as lost.
    ++done;
  }
  for (size_t i = done; i < batch_n; ++i) {
    pending.push_back(Pending{Bytes(batch_slot_ptr(i), batch_slot_ptr(i) + batch_len[i]), batch_to[i]});
  }
  batch_n = 0;
  if (!pending.empty()) wait_writable();
}

void EndpointCore::send_one(const uint8_t* data, size_t len, const SockAddr& to) {
  if (stopped) return;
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

void EndpointCore::wait_writable() {
  if (waiting_writable || stopped) return;
  waiting_writable = true;
  sock.async_wait(asio::ip::udp::socket::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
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
      self->pending.pop_front();
    }
    auto again = std::move(self->want_flush);
    self->want_flush.clear();
    for (auto& c : again) c->flush();
  });
}

Task<void> EndpointCore::recv_loop(std::shared_ptr<EndpointCore> self) {
  while (!self->stopped) {
    asio::error_code ec;
    co_await self->sock.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || self->stopped) break;
    self->read_batch();
  }
}

void EndpointCore::read_batch() {
  std::array<mmsghdr, kRecvSlots> msgs{};
  std::array<iovec, kRecvSlots> iov{};
  std::array<sockaddr_storage, kRecvSlots> names{};
  for (int round = 0; round < 8 && !stopped; ++round) {
    for (size_t i = 0; i < kRecvSlots; ++i) {
      iov[i].iov_base = rx_buf.data() + i * kRecvSlotBytes;
      iov[i].iov_len = kRecvSlotBytes;
      msgs[i].msg_hdr = msghdr{};
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(sock.native_handle(), msgs.data(), kRecvSlots, MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    for (int i = 0; i < n && !stopped; ++i) {
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      on_datagram(rx_buf.data() + static_cast<size_t>(i) * kRecvSlotBytes, msgs[i].msg_len,
                  SockAddr::of(reinterpret_cast<const sockaddr*>(&names[i]), msgs[i].msg_hdr.msg_namelen));
    }
    if (static_cast<size_t>(n) < kRecvSlots) break;
  }
  auto batch = std::move(touched);
  touched.clear();
  for (auto& c : batch) {
    c->touched = false;
    c->flush();
  }
}

void EndpointCore::on_datagram(const uint8_t* data, size_t len, const SockAddr& from) {
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (config && !refusing) send_version_negotiation(vc, from);
    return;
  }
  if (rv != 0) return;
  if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    auto c = it->second;
    c->read_packet(local, from, data, len);
    return;
  }
  if (!config || refusing) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto c = new_server_conn(hd, from);
  if (!c) return;
  c->read_packet(local, from, data, len);
  // Handed to the accept loop even when its first packet already failed it (a refused ClientHello): the loop
  // learns how it ended from established().
  accept_queue.push_back(c);
  accept_ready.notify();
}

void EndpointCore::send_version_negotiation(const ngtcp2_version_cid& vc, const SockAddr& to) {
  uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  uint8_t unused = 0;
  random_bytes(&unused, 1);
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid,
                                                              vc.dcidlen, versions, 1);
  if (n > 0) send_one(buf, static_cast<size_t>(n), to);
}

std::shared_ptr<ConnCore> EndpointCore::new_server_conn(const ngtcp2_pkt_hd& hd, const SockAddr& from) {
  auto c = std::make_shared<ConnCore>(shared_from_this(), config->tls, config->transport, true);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_params(settings, params, c->ts);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  do {
    random_bytes(scid.data, kCidLen);
  } while (by_cid.contains(cid_key(scid.data, kCidLen)));
  ngtcp2_path path{local.addr(), from.addr(), nullptr};
  const ngtcp2_callbacks cb = ConnCore::callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, c.get()) !=
      0) {
    return nullptr;
  }
  if (auto r = c->init_tls(); !r) {
    base::logger::info(kLog, "conexión rechazada: {}", r.error().message);
    return nullptr;
  }
  conns.insert(c);
  c->register_cid(hd.dcid.data, hd.dcid.datalen);
  c->register_cid(scid.data, scid.datalen);
  return c;
}

void EndpointCore::remove(const std::shared_ptr<ConnCore>& c) {
  for (const auto& key : c->cids) {
    auto it = by_cid.find(key);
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
  std::vector<std::shared_ptr<ConnCore>> all(conns.begin(), conns.end());
  for (auto& c : all) c->close_app(code, reason);
  maybe_stop();
}

void EndpointCore::maybe_stop() {
  if (released && conns.empty()) stop();
}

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

// ---------------------------------------------------------------------------------------------------------
// Public handles

using detail::ConnCore;
using detail::StreamCore;

int64_t SendStream::id() const { return core_->id; }
int64_t RecvStream::id() const { return core_->id; }

namespace {

std::optional<StreamError> send_refused(const ConnCore& c, const StreamCore& s) {
  if (s.tx_stopped) return StreamError{StreamError::Kind::Stopped, *s.tx_stopped, {}};
  if (s.shut_seen) return StreamError{StreamError::Kind::Stopped, 0, {}};
  if (c.error) return StreamError{StreamError::Kind::Connection, 0, *c.error};
  if (s.fin_requested || s.tx_reset || s.closed) return StreamError{StreamError::Kind::Closed, 0, {}};
  return std::nullopt;
}

}  // namespace

Task<std::expected<void, StreamError>> SendStream::write(std::span<const uint8_t> data) {
  auto handle = handle_;
  auto s = core_;
  ConnCore& c = *handle->core;
  size_t at = 0;
  while (at < data.size()) {
    if (auto e = send_refused(c, *s)) co_return std::unexpected(*e);
    const uint64_t room = c.ts.send_window > c.unacked ? c.ts.send_window - c.unacked : 0;
    if (room == 0) {
      co_await c.send_room.wait();
      continue;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(room, data.size() - at));
    s->tx.emplace_back(data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + n));
    s->tx_end += n;
    c.unacked += n;
    at += n;
    c.enqueue_send(s);
  }
  if (data.empty()) {
    if (auto e = send_refused(c, *s)) co_return std::unexpected(*e);
  }
  co_return std::expected<void, StreamError>{};
}

Task<std::expected<void, StreamError>> SendStream::write(Bytes&& data) {
  auto handle = handle_;
  auto s = core_;
  ConnCore& c = *handle->core;
  Bytes owned = std::move(data);
  if (auto e = send_refused(c, *s)) co_return std::unexpected(*e);
  if (owned.empty()) co_return std::expected<void, StreamError>{};
  // Whole when the window has room for it; otherwise a window at a time.
  if (c.ts.send_window >= c.unacked + owned.size()) {
    const size_t n = owned.size();
    s->tx.push_back(std::move(owned));
    s->tx_end += n;
    c.unacked += n;
    c.enqueue_send(s);
    co_return std::expected<void, StreamError>{};
  }
  co_return co_await write(std::span<const uint8_t>(owned));
}

std::expected<void, StreamError> SendStream::finish() {
  ConnCore& c = *handle_->core;
  if (auto e = send_refused(c, *core_)) return std::unexpected(*e);
  core_->fin_requested = true;
  c.enqueue_send(core_);
  return {};
}

void SendStream::reset(uint64_t code) {
  ConnCore& c = *handle_->core;
  StreamCore& s = *core_;
  if (s.tx_reset || s.closed || c.state >= ConnCore::State::Closing) return;
  s.tx_reset = true;
  ngtcp2_conn_shutdown_stream_write(c.conn, s.id, code);
  c.abandon_send(s);
  c.schedule_flush();
}

Task<std::expected<void, StreamError>> SendStream::delivered() {
  auto handle = handle_;
  auto s = core_;
  ConnCore& c = *handle->core;
  for (;;) {
    if (s->tx_stopped) co_return std::unexpected(StreamError{StreamError::Kind::Stopped, *s->tx_stopped, {}});
    if (s->tx_reset) co_return std::unexpected(StreamError{StreamError::Kind::Closed, 0, {}});
    if (s->delivered()) co_return std::expected<void, StreamError>{};
    if (c.error) co_return std::unexpected(StreamError{StreamError::Kind::Connection, 0, *c.error});
    co_await s->tx_progress.wait();
  }
}

Task<std::expected<size_t, StreamError>> RecvStream::read(std::span<uint8_t> buf) {
  auto handle = handle_;
  auto s = core_;
  ConnCore& c = *handle->core;
  for (;;) {
    if (s->rx_reset) co_return std::unexpected(StreamError{StreamError::Kind::Reset, *s->rx_reset, {}});
    if (s->rx_buffered > 0 && !buf.empty()) {
      size_t got = 0;
      while (got < buf.size() && !s->rx.empty()) {
        Bytes& front = s->rx.front();
        const size_t n = std::min(buf.size() - got, front.size() - s->rx_head);
        std::memcpy(buf.data() + got, front.data() + s->rx_head, n);
        got += n;
        s->rx_head += n;
        if (s->rx_head == front.size()) {
          s->rx.pop_front();
          s->rx_head = 0;
        }
      }
      s->rx_buffered -= got;
      c.release_credit(*s, got);
      co_return got;
    }
    if (s->rx_buffered == 0 && s->rx_fin) co_return size_t{0};
    if (buf.empty()) co_return size_t{0};
    if (s->rx_stopped) co_return std::unexpected(StreamError{StreamError::Kind::Closed, 0, {}});
    if (c.error) co_return std::unexpected(StreamError{StreamError::Kind::Connection, 0, *c.error});
    co_await s->rx_ready.wait();
  }
}

void RecvStream::stop(uint64_t code) {
  ConnCore& c = *handle_->core;
  StreamCore& s = *core_;
  if (s.rx_stopped || s.rx_fin || s.rx_reset) return;
  s.rx_stopped = true;
  const uint64_t dropped = s.rx_buffered;
  s.rx.clear();
  s.rx_head = 0;
  s.rx_buffered = 0;
  if (c.state >= ConnCore::State::Closing) return;
  if (!s.closed) ngtcp2_conn_shutdown_stream_read(c.conn, s.id, code);
  if (dropped > 0) ngtcp2_conn_extend_max_offset(c.conn, dropped);
  c.schedule_flush();
}

Task<std::expected<void, ConnectionError>> Connection::established() {
  auto handle = handle_;
  ConnCore& c = *handle->core;
  for (;;) {
    if (c.established) co_return std::expected<void, ConnectionError>{};
    if (c.error) co_return std::unexpected(*c.error);
    co_await c.state_changed.wait();
  }
}

Task<std::expected<BiStream, ConnectionError>> Connection::open_bi() {
  auto handle = handle_;
  ConnCore& c = *handle->core;
  for (;;) {
    if (c.error) co_return std::unexpected(*c.error);
    int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamCore>(&c, id, c.ex);
      c.streams[id] = s;
      co_return BiStream{SendStream(handle, s), RecvStream(handle, s)};
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return std::unexpected(
          ConnectionError{ConnectionError::Kind::Transport, false, NGTCP2_INTERNAL_ERROR, ngtcp2_strerror(rv)});
    }
    co_await c.stream_credit.wait();
  }
}

Task<std::expected<SendStream, ConnectionError>> Connection::open_uni() {
  auto handle = handle_;
  ConnCore& c = *handle->core;
  for (;;) {
    if (c.error) co_return std::unexpected(*c.error);
    int64_t id = -1;
    const int rv = ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamCore>(&c, id, c.ex);
      c.streams[id] = s;
      co_return SendStream(handle, s);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return std::unexpected(
          ConnectionError{ConnectionError::Kind::Transport, false, NGTCP2_INTERNAL_ERROR, ngtcp2_strerror(rv)});
    }
    co_await c.stream_credit.wait();
  }
}

Task<std::expected<BiStream, ConnectionError>> Connection::accept_bi() {
  auto handle = handle_;
  ConnCore& c = *handle->core;
  for (;;) {
    if (!c.incoming_bidi.empty()) {
      auto s = std::move(c.incoming_bidi.front());
      c.incoming_bidi.pop_front();
      co_return BiStream{SendStream(handle, s), RecvStream(handle, s)};
    }
    if (c.error) co_return std::unexpected(*c.error);
    co_await c.incoming.wait();
  }
}

Task<std::expected<RecvStream, ConnectionError>> Connection::accept_uni() {
  auto handle = handle_;
  ConnCore& c = *handle->core;
  for (;;) {
    if (!c.incoming_uni.empty()) {
      auto s = std::move(c.incoming_uni.front());
      c.incoming_uni.pop_front();
      co_return RecvStream(handle, s);
    }
    if (c.error) co_return std::unexpected(*c.error);
    co_await c.incoming.wait();
  }
}

std::expected<void, DatagramError> Connection::send_datagram(std::span<const uint8_t> data) const {
  const std::shared_ptr<ConnCore>& c = handle_->core;
  if (c->gone.load()) return std::unexpected(DatagramError::ConnectionLost);
  const size_t max = c->max_dgram.load(std::memory_order_relaxed);
  if (max == 0) return std::unexpected(DatagramError::UnsupportedByPeer);
  if (data.size() > max) {
    base::logger::debug(detail::kLog, "datagrama de {} B descartado: el máximo ahora es {} B", data.size(), max);
    return std::unexpected(DatagramError::TooLarge);
  }
  asio::post(c->ex, [c, d = Bytes(data.begin(), data.end())]() mutable { c->queue_datagram(std::move(d)); });
  return {};
}

std::optional<size_t> Connection::max_datagram_size() const {
  const size_t max = handle_->core->max_dgram.load(std::memory_order_relaxed);
  if (max == 0) return std::nullopt;
  return max;
}

Task<std::expected<Bytes, ConnectionError>> Connection::read_datagram() {
  auto handle = handle_;
  ConnCore& c = *handle->core;
  for (;;) {
    if (!c.dgram_rx.empty()) {
      Bytes d = std::move(c.dgram_rx.front());
      c.dgram_rx.pop_front();
      c.dgram_rx_bytes -= d.size();
      co_return d;
    }
    if (c.error) co_return std::unexpected(*c.error);
    co_await c.dgram_ready.wait();
  }
}

Executor Connection::executor() const { return handle_->core->ex; }

void Connection::close(uint64_t code, std::string_view reason) const {
  asio::post(handle_->core->ex, [c = handle_->core, code, r = std::string(reason)] { c->close_app(code, r); });
}

Task<ConnectionError> Connection::closed() {
  auto handle = handle_;
  ConnCore& c = *handle->core;
  while (!c.error) co_await c.state_changed.wait();
  co_return *c.error;
}

std::optional<ConnectionError> Connection::close_reason() const { return handle_->core->error; }

SocketAddress Connection::remote_address() const {
  const ngtcp2_path* p = ngtcp2_conn_get_path(handle_->core->conn);
  const auto ep = detail::SockAddr::of(reinterpret_cast<const sockaddr*>(p->remote.addr), p->remote.addrlen).endpoint();
  return SocketAddress{ep.address(), ep.port()};
}

std::vector<Bytes> Connection::peer_certificates() const {
  std::vector<Bytes> out;
  auto* s = static_cast<gnutls_session_t>(handle_->core->session);
  if (!s || gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) return out;
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  for (unsigned int i = 0; certs && i < n; ++i) out.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  return out;
}

base::Result<Bytes> Connection::export_keying_material(std::string_view label, size_t len) const {
  auto* s = static_cast<gnutls_session_t>(handle_->core->session);
  if (!s || !handle_->core->established) return base::fail(base::ErrorKind::Invalid, "la conexión no está lista");
  Bytes out(len);
  const int rc =
      gnutls_prf_rfc5705(s, label.size(), label.data(), 0, nullptr, len, reinterpret_cast<char*>(out.data()));
  if (rc < 0) return base::fail(base::ErrorKind::Internal, gnutls_strerror(rc));
  return out;
}

std::string Connection::alpn() const {
  auto* s = static_cast<gnutls_session_t>(handle_->core->session);
  gnutls_datum_t p{};
  if (!s || gnutls_alpn_get_selected_protocol(s, &p) < 0) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

// ---------------------------------------------------------------------------------------------------------
// Endpoint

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

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> c) : handle_(std::make_shared<Handle>(std::move(c))) {
  auto core = handle_->core;
  asio::co_spawn(core->ex, core->recv_loop(core), asio::detached);
}

namespace {

base::Result<asio::ip::udp::socket> adopt(const Executor& ex, int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return base::fail(base::ErrorKind::Io, std::strerror(e));
  }
  const auto proto = ss.ss_family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
  asio::ip::udp::socket sock(ex);
  asio::error_code ec;
  sock.assign(proto, fd, ec);
  if (!ec) sock.non_blocking(true, ec);
  if (ec) {
    if (!sock.is_open()) ::close(fd);
    return base::fail(base::ErrorKind::Io, ec.message());
  }
  // Room for bursts at full speed; the system may grant less.
  sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  return sock;
}

}  // namespace

base::Result<Endpoint> Endpoint::server(const Executor& ex, int bound_fd, ServerConfig config) {
  if (!config.tls || !config.tls->is_server())
    return base::fail(base::ErrorKind::Invalid, "falta la configuración TLS del servidor");
  auto sock = adopt(ex, bound_fd);
  if (!sock) return std::unexpected(sock.error());
  auto core = std::make_shared<detail::EndpointCore>(ex, std::move(*sock), std::move(config));
  core->local = detail::SockAddr::of(core->sock.local_endpoint());
  return Endpoint(std::move(core));
}

base::Result<Endpoint> Endpoint::client(const Executor& ex, const asio::ip::address& local) {
  const int family = local.is_v6() ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::ErrorKind::Io, std::strerror(errno));
  asio::ip::udp::endpoint any(local, 0);
  if (::bind(fd, any.data(), static_cast<socklen_t>(any.size())) != 0) {
    const int e = errno;
    ::close(fd);
    return base::fail(base::ErrorKind::Io, std::strerror(e));
  }
  auto sock = adopt(ex, fd);
  if (!sock) return std::unexpected(sock.error());
  auto core = std::make_shared<detail::EndpointCore>(ex, std::move(*sock), std::nullopt);
  core->local = detail::SockAddr::of(core->sock.local_endpoint());
  return Endpoint(std::move(core));
}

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
  } while (ep->by_cid.contains(detail::cid_key(scid.data, scid.datalen)));
  const auto to = detail::SockAddr::of(asio::ip::udp::endpoint(remote.ip, remote.port));
  ngtcp2_path path{ep->local.addr(), to.addr(), nullptr};
  const ngtcp2_callbacks cb = ConnCore::callbacks(false);
  if (int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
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

Task<std::optional<Connection>> Endpoint::accept() const {
  auto ep = handle_->core;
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
  asio::post(handle_->core->ex, [c = handle_->core, code, r = std::string(reason)] { c->close_all(code, r); });
}

Task<void> Endpoint::wait_idle() const {
  auto ep = handle_->core;
  while (!ep->conns.empty()) co_await ep->idle.wait();
}

}  // namespace quon_remote_net::quic
