#pragma once
// The inside of the QUIC module, shared by its parts: quic_endpoint.cpp (the socket, routing and admission of
// connections), quic_connection.cpp (the QUIC library's connection, its callbacks, timers and the flush that
// writes packets), quic_stream.cpp and quic_datagram.cpp. Everything here runs on the endpoint's run time.
#include "quon_remote_net/quic.hpp"

#include <netinet/in.h>
#include <sys/mman.h>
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
#include <utility>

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
#include "base/log.hpp"

namespace quon_remote_net::quic::detail {

inline constexpr std::string_view kLog = "quon_remote_net::host";
inline constexpr size_t kCidLen = 16;
inline constexpr size_t kRecvSlots = 16;
inline constexpr size_t kRecvSlotBytes = 65'536;
inline constexpr size_t kMaxBatch = 64;
inline constexpr size_t kMaxVecs = 16;
inline constexpr size_t kRxChunk = 65'536;
// A writer takes at most this much of the send window before it lets other writers of its connection have a
// turn; span writes are copied in pieces of this size.
inline constexpr size_t kWriteShare = 262'144;
// Writers waiting for the send window are woken once this much of it is free.
inline constexpr size_t kWakeRoom = 65'536;
// Buffers kept for reuse per connection: send buffers up to the send window (at least 4 MiB, and room for the
// partly filled last buffer of a few streams besides) and 64 receive chunks (4 MiB).
inline constexpr size_t kTxPoolBytes = 4 << 20;
inline constexpr size_t kTxPoolSlack = 4;
inline constexpr size_t kRxPoolChunks = 64;

// The steady clock itself: ngtcp2's expiries become the time points of asio's steady timer (ConnCore::arm_timer).
inline ngtcp2_tstamp now_ts() {
  using namespace std::chrono;
  return static_cast<ngtcp2_tstamp>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

inline void random_bytes(uint8_t* p, size_t n) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, p, n) != 0) base::fatal("no hay azar para QUIC");
}

inline std::string cid_key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
// A connection ID seen in a packet, for looking it up without copying it.
inline std::string_view cid_view(const uint8_t* data, size_t len) {
  return std::string_view(reinterpret_cast<const char*>(data), len);
}

struct CidHash {
  using is_transparent = void;
  size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
};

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

// The QUIC library's connection, deleted with its owner.
class NgConn {
 public:
  NgConn() = default;
  NgConn(const NgConn&) = delete;
  NgConn& operator=(const NgConn&) = delete;
  ~NgConn() {
    if (p_) ngtcp2_conn_del(p_);
  }
  // Where `ngtcp2_conn_*_new` puts a new connection (none is held yet).
  ngtcp2_conn** out() { return &p_; }
  operator ngtcp2_conn*() const { return p_; }

 private:
  ngtcp2_conn* p_ = nullptr;
};

// A connection's TLS session (the TLS library's handle), freed by the context that made it.
class TlsSession {
 public:
  TlsSession() = default;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession() { reset(); }
  void reset(std::shared_ptr<const TlsContext> owner = nullptr, void* session = nullptr) {
    if (p_) owner_->free_session(p_);
    owner_ = std::move(owner);
    p_ = session;
  }
  operator void*() const { return p_; }
  gnutls_session_t gnutls() const { return static_cast<gnutls_session_t>(p_); }

 private:
  std::shared_ptr<const TlsContext> owner_;
  void* p_ = nullptr;
};

// The pieces that span writes copy into: one region per connection, mapped on first use, as large as the send
// window lets the connection keep unacknowledged (and a few pieces more), in kWriteShare pieces reused in the
// order they came back. The region asks the system for large pages: on this kind of machine touching fresh memory
// costs far more in page faults than the copy itself, and with small pages a connection's first send window
// would take 8,192 of them. Without large pages it behaves like separate buffers.
// Owner: the region, mapped and cut to whole large pages on first use.
class TxArena {
 public:
  TxArena() = default;
  TxArena(const TxArena&) = delete;
  TxArena& operator=(const TxArena&) = delete;
  ~TxArena() {
    if (base_) ::munmap(base_, bytes_);
  }

  // A free piece of kWriteShare bytes; none when all `pieces` are in use or the region could not be mapped.
  uint8_t* take(size_t pieces) {
    if (!free_.empty()) {
      uint8_t* p = free_.back();
      free_.pop_back();
      return p;
    }
    if (!base_ && !failed_) map(pieces);
    if (used_ < pieces_) return base_ + kWriteShare * used_++;
    return nullptr;
  }
  void give_back(uint8_t* p) { free_.push_back(p); }

 private:
  static constexpr size_t kLargePage = 2 << 20;

  void map(size_t pieces) {
    const size_t want = (pieces * kWriteShare + kLargePage - 1) / kLargePage * kLargePage;
    // Mapped a large page more than needed, then cut to a start on a large-page boundary.
    void* p =
        ::mmap(nullptr, want + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      failed_ = true;
      return;
    }
    auto* raw = static_cast<uint8_t*>(p);
    const size_t head = (kLargePage - reinterpret_cast<uintptr_t>(raw) % kLargePage) % kLargePage;
    if (head > 0) ::munmap(raw, head);
    ::munmap(raw + head + want, kLargePage - head);
    base_ = raw + head;
    bytes_ = want;
    (void)::madvise(base_, bytes_, MADV_HUGEPAGE);
    pieces_ = pieces;
    free_.reserve(pieces_);
  }

  uint8_t* base_ = nullptr;
  size_t bytes_ = 0;
  size_t pieces_ = 0;
  size_t used_ = 0;  // pieces handed out at least once
  bool failed_ = false;
  std::vector<uint8_t*> free_;
};

// A chunk of a stream's send queue: the caller's buffer of a by-value write, or a copy buffer (a piece of the
// connection's arena, or from the heap when the arena has none left) that later span writes may fill up.
class TxBuf {
 public:
  TxBuf() = default;
  explicit TxBuf(Bytes b) : heap_(std::move(b)) {}
  TxBuf(uint8_t* piece, size_t capacity) : piece_(piece), cap_(capacity) {}
  TxBuf(TxBuf&& o) noexcept
      : heap_(std::move(o.heap_)),
        piece_(std::exchange(o.piece_, nullptr)),
        len_(std::exchange(o.len_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  TxBuf& operator=(TxBuf&& o) noexcept {
    heap_ = std::move(o.heap_);
    piece_ = std::exchange(o.piece_, nullptr);
    len_ = std::exchange(o.len_, 0);
    cap_ = std::exchange(o.cap_, 0);
    return *this;
  }

  const uint8_t* data() const { return piece_ ? piece_ : heap_.data(); }
  size_t size() const { return piece_ ? len_ : heap_.size(); }
  size_t capacity() const { return piece_ ? cap_ : heap_.capacity(); }
  bool empty() const { return size() == 0; }
  // Appends within the capacity: the bytes already there stay where they are.
  void append(const uint8_t* p, size_t n) {
    if (piece_) {
      std::memcpy(piece_ + len_, p, n);
      len_ += n;
    } else {
      heap_.insert(heap_.end(), p, p + n);
    }
  }
  void shrink_to(size_t n) {
    if (piece_) {
      len_ = std::min(len_, n);
    } else {
      heap_.resize(std::min(heap_.size(), n));
    }
  }
  uint8_t* piece() const { return piece_; }
  Bytes& heap() { return heap_; }

 private:
  Bytes heap_;
  uint8_t* piece_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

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
  // `tx` is used as a queue whose front is `tx_head`; it is compacted in place, so that a steady transfer
  // allocates nothing. A write puts its bytes in at once or piece by piece; only the admitted ones (up to
  // `tx_allowed`, within the connection's send window) are handed to the library.
  std::vector<TxBuf> tx;
  size_t tx_head = 0;
  uint64_t tx_base = 0;     // stream offset of tx[tx_head]
  uint64_t tx_sent = 0;     // next offset to hand to the library
  uint64_t tx_allowed = 0;  // offset after the last admitted byte
  uint64_t tx_end = 0;      // offset after the last queued byte
  uint64_t tx_acked = 0;    // every byte before it is acknowledged
  size_t send_idx = 0;      // chunk holding tx_sent (an index of `tx`)
  size_t send_off = 0;
  bool last_is_copy = false;  // tx.back() is a pooled copy buffer that later span writes may fill up
  bool writing = false;       // a write is putting its bytes in: the next one waits for it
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
    return !tx_reset && !tx_stopped && !shut_seen && !closed &&
           (tx_sent < tx_allowed || (fin_requested && !fin_sent && tx_allowed == tx_end));
  }

  void push(Bytes b) {
    tx_end += b.size();
    tx.emplace_back(std::move(b));
    last_is_copy = false;  // the caller's buffer: never written into
  }

  // Copies `data` behind the queued bytes: into the spare room of the last queued copy buffer first (within its
  // capacity, so the bytes before it stay where the library points), then into buffers from `take`.
  template <class Take>
  void append_copy(std::span<const uint8_t> data, Take&& take) {
    while (!data.empty()) {
      if (tx.size() == tx_head || !last_is_copy || tx.back().size() == tx.back().capacity()) {
        tx.push_back(take());
        last_is_copy = true;
      }
      TxBuf& last = tx.back();
      const size_t k = std::min(data.size(), last.capacity() - last.size());
      if (send_idx == tx.size()) {
        // Every queued byte went out: sending goes on from the end of the buffer that grows.
        send_idx = tx.size() - 1;
        send_off = last.size();
      }
      last.append(data.data(), k);
      tx_end += k;
      data = data.subspan(k);
    }
  }

  // Drops the bytes queued but never admitted (a write that ended early).
  void drop_unadmitted() {
    uint64_t extra = tx_end - tx_allowed;
    while (extra > 0 && tx.size() > tx_head) {
      TxBuf& last = tx.back();
      const size_t cut = static_cast<size_t>(std::min<uint64_t>(extra, last.size()));
      last.shrink_to(last.size() - cut);  // the bytes before stay where they are
      extra -= cut;
      tx_end -= cut;
      if (last.empty() && tx.size() - 1 > send_idx) {
        tx.pop_back();
        last_is_copy = false;
      }
      if (cut == 0) break;
    }
  }

  size_t fill(ngtcp2_vec* v, size_t max, uint64_t* total) const {
    size_t n = 0;
    *total = 0;
    uint64_t budget = tx_allowed - tx_sent;
    size_t off = send_off;
    for (size_t i = send_idx; i < tx.size() && n < max && budget > 0; ++i, off = 0) {
      if (off >= tx[i].size()) continue;
      const size_t len = static_cast<size_t>(std::min<uint64_t>(tx[i].size() - off, budget));
      v[n].base = const_cast<uint8_t*>(tx[i].data() + off);
      v[n].len = len;
      *total += len;
      budget -= len;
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

  // Hands the chunks every byte of which is acknowledged to `recycle`; gives how many bytes left the
  // unacknowledged count.
  template <class Recycle>
  uint64_t on_acked(uint64_t upto, Recycle&& recycle) {
    if (upto <= tx_acked) return 0;
    const uint64_t freed = upto - tx_acked;
    tx_acked = upto;
    while (tx_head < tx.size() && tx_base + tx[tx_head].size() <= tx_acked && send_idx > tx_head) {
      tx_base += tx[tx_head].size();
      recycle(std::move(tx[tx_head]));
      ++tx_head;
    }
    if (tx_head >= 32 && tx_head * 2 >= tx.size()) {
      tx.erase(tx.begin(), tx.begin() + static_cast<ptrdiff_t>(tx_head));
      send_idx -= tx_head;
      tx_head = 0;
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

  Executor ex;
  std::shared_ptr<EndpointCore> ep;
  std::shared_ptr<const TlsContext> tls;
  TransportSettings ts;
  size_t write_buf = 0;  // bytes of each buffer a packet is written into
  TxArena tx_arena;      // declared before the streams, whose queues point into it
  bool server;
  TlsSession session;  // declared first: the connection, which refers to it, goes first
  NgConn conn;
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

  std::vector<std::shared_ptr<StreamCore>> sendq;  // the send rotation (a few streams: a vector, no allocation)
  uint64_t round = 0;
  uint64_t unacked = 0;  // admitted stream bytes not yet acknowledged, all streams
  Notifier send_room;
  // Writers waiting for room in the send window, served in turn: each takes at most kWriteShare of it, then
  // goes to the back of the line while others wait. A ring of turn numbers, so that waiting allocates nothing.
  std::vector<uint64_t> write_line;
  uint64_t next_turn = 0;
  // Heap copy buffers (taken when the arena has no piece left) of acknowledged chunks, reused.
  std::vector<Bytes> tx_pool;
  size_t tx_pool_bytes = 0;
  std::vector<Bytes> rx_pool;  // the same for received stream data

  std::deque<Bytes> dgram_rx;
  size_t dgram_rx_bytes = 0;
  Notifier dgram_ready;
  std::deque<Bytes> dgram_tx;
  size_t dgram_tx_bytes = 0;
  std::atomic<size_t> max_dgram{0};
  std::atomic<bool> gone{false};
  // Statistics for other threads, stored after each send batch.
  std::atomic<uint64_t> stat_rtt_ns{0};
  std::atomic<uint64_t> stat_cwnd{0};
  std::atomic<uint64_t> stat_congestion{0};
  std::atomic<uint64_t> stat_sent{0};
  std::atomic<uint64_t> stat_lost{0};
  ngtcp2_tstamp recovery_seen = UINT64_MAX;  // the congestion recovery start last seen
  uint64_t lost_closed = 0;     // packets of stream data declared lost, of streams the library has forgotten
  uint64_t lost_datagrams = 0;  // datagrams declared lost
  void update_stats(size_t packets);

  std::vector<std::string> cids;
  std::optional<std::string> handshake_from;  // a server's handshake in progress, counted for this address
  uint64_t admitted = 0;                      // a server's order of admission
  bool vouched = false;                       // the application knows the peer: never closed to make room
  bool counted_closing = false;               // counted in the endpoint's closing connections
  asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;
  bool due_posted = false;   // an expiry already due is handled on the next turn of the run time
  bool due_running = false;  // that turn is running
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
  uint64_t send_room_left() const { return ts.send_window > unacked ? ts.send_window - unacked : 0; }
  TxBuf take_tx_buffer();
  size_t tx_pool_limit() const;
  void recycle_tx(TxBuf b);
  Bytes take_rx_buffer();
  void recycle_rx(Bytes b);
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
  std::unordered_map<std::string, std::shared_ptr<ConnCore>, CidHash, std::equal_to<>> by_cid;
  std::unordered_set<std::shared_ptr<ConnCore>> conns;
  std::deque<std::shared_ptr<ConnCore>> accept_queue;
  std::unordered_map<std::string, size_t> handshakes_by_address;  // a server's handshakes in progress
  size_t handshakes = 0;
  size_t closing = 0;  // connections that are closing or draining, still answered until they go
  uint64_t next_admitted = 0;
  Notifier accept_ready;
  Notifier idle;
  bool refusing = false;  // takes no new connections
  bool released = false;  // no handle left
  bool stopped = false;

  // Receive slots.
  std::vector<uint8_t> rx_buf = std::vector<uint8_t>(kRecvSlots * kRecvSlotBytes);
  std::vector<std::shared_ptr<ConnCore>> touched, touched_now;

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
  bool gso = true;  // segmentation offload, until the system refuses it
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
  bool admits(const SockAddr& from, const std::string& address);
  // Closes the oldest connection that `pick` accepts to make room; false when there is none.
  template <class Pick>
  bool make_room(Pick&& pick, std::string_view why);
  void handshake_ended(ConnCore& c);
  void close_all(uint64_t code, std::string_view reason);
  void maybe_stop();
  void stop();
};

// The waiting members of the public handles, as coroutines that own copies of everything they use.
struct Ops {
  using Handle = std::shared_ptr<ConnHandle>;
  using Stream = std::shared_ptr<StreamCore>;
  static Task<std::expected<void, StreamError>> write_span(Handle handle, Stream s, std::span<const uint8_t> data);
  static Task<std::expected<void, StreamError>> write_owned(Handle handle, Stream s, Bytes owned);
  static Task<std::expected<void, StreamError>> delivered(Handle handle, Stream s);
  static Task<std::expected<size_t, StreamError>> read(Handle handle, Stream s, std::span<uint8_t> buf);
  static Task<std::expected<BiStream, ConnectionError>> open_bi(Handle handle);
  static Task<std::expected<SendStream, ConnectionError>> open_uni(Handle handle);
  static Task<std::expected<BiStream, ConnectionError>> accept_bi(Handle handle);
  static Task<std::expected<RecvStream, ConnectionError>> accept_uni(Handle handle);
  static Task<std::expected<void, ConnectionError>> established(Handle handle);
  static Task<ConnectionError> closed(Handle handle);
  static Task<std::expected<Bytes, ConnectionError>> read_datagram(Handle handle);
  static Task<std::optional<Connection>> accept(std::shared_ptr<EndpointCore> ep);
  static Task<void> wait_idle(std::shared_ptr<EndpointCore> ep);
};

// Settings and transport parameters of a new connection from ours.
void fill_params(ngtcp2_settings& settings, ngtcp2_transport_params& params, const TransportSettings& ts);
// Why a write on `s` is refused now; none when it may go on.
std::optional<StreamError> send_refused(const ConnCore& c, const StreamCore& s);

}  // namespace quon_remote_net::quic::detail
