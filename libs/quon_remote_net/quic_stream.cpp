// Streams: the send rotation of a connection, flow-control credit, and the public stream handles.
#include "quon_remote_net/quic_core.hpp"

namespace quon_remote_net::quic {
namespace detail {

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
      sendq.erase(sendq.begin());
      continue;
    }
    if (s->blocked_round == round) {
      std::rotate(sendq.begin(), sendq.begin() + 1, sendq.end());
      continue;
    }
    return s;
  }
  return nullptr;
}

void ConnCore::rotate(StreamCore* s) {
  if (sendq.empty() || sendq.front().get() != s) return;
  if (s->has_pending()) {
    std::rotate(sendq.begin(), sendq.begin() + 1, sendq.end());
  } else {
    auto sp = std::move(sendq.front());
    sendq.erase(sendq.begin());
    sp->queued = false;
  }
}

TxBuf ConnCore::take_tx_buffer() {
  constexpr size_t kMaxArenaPieces = (size_t{256} << 20) / kWriteShare;
  if (uint8_t* p = tx_arena.take(std::min(tx_pool_limit() / kWriteShare, kMaxArenaPieces)))
    return TxBuf(p, kWriteShare);
  if (tx_pool.empty()) {
    Bytes b;
    b.reserve(kWriteShare);
    return TxBuf(std::move(b));
  }
  Bytes b = std::move(tx_pool.back());
  tx_pool.pop_back();
  tx_pool_bytes -= b.capacity();
  b.clear();
  return TxBuf(std::move(b));
}

// The arena (and the heap pool when it runs short) holds as much as the send window lets a connection have in
// flight (at least kTxPoolBytes), so that a transfer that keeps the window full takes every buffer from it once
// the first window's worth came back.
size_t ConnCore::tx_pool_limit() const {
  return std::max<size_t>(
      kTxPoolBytes, static_cast<size_t>(std::min<uint64_t>(ts.send_window, SIZE_MAX / 2)) + kTxPoolSlack * kWriteShare);
}

void ConnCore::recycle_tx(TxBuf b) {
  if (b.piece()) {
    tx_arena.give_back(b.piece());
    return;
  }
  if (b.capacity() != kWriteShare || tx_pool_bytes + b.capacity() > tx_pool_limit()) return;
  if (tx_pool.capacity() == 0) tx_pool.reserve(tx_pool_limit() / kWriteShare);
  tx_pool_bytes += b.capacity();
  tx_pool.push_back(std::move(b.heap()));
}

Bytes ConnCore::take_rx_buffer() {
  Bytes b;
  if (!rx_pool.empty()) {
    b = std::move(rx_pool.back());
    rx_pool.pop_back();
    b.clear();
  }
  b.reserve(kRxChunk);
  return b;
}

void ConnCore::recycle_rx(Bytes b) {
  if (b.capacity() != kRxChunk || rx_pool.size() >= kRxPoolChunks) return;
  if (rx_pool.capacity() == 0) rx_pool.reserve(kRxPoolChunks);
  rx_pool.push_back(std::move(b));
}

std::optional<StreamError> send_refused(const ConnCore& c, const StreamCore& s) {
  if (s.tx_stopped) return StreamError{StreamError::Kind::Stopped, *s.tx_stopped, {}};
  if (s.shut_seen) return StreamError{StreamError::Kind::Stopped, 0, {}};
  if (c.error) return StreamError{StreamError::Kind::Connection, 0, *c.error};
  if (s.fin_requested || s.tx_reset || s.closed) return StreamError{StreamError::Kind::Closed, 0, {}};
  return std::nullopt;
}

}  // namespace detail

using detail::ConnCore;
using detail::send_refused;
using detail::StreamCore;

int64_t SendStream::id() const { return core_->id; }
int64_t RecvStream::id() const { return core_->id; }

// The members that wait hand copies of the handles (and the data they own) to a coroutine at once: the object
// they were called on and their arguments may be gone before the coroutine first runs.
Task<std::expected<void, StreamError>> SendStream::write(std::span<const uint8_t> data) {
  return detail::Ops::write_span(handle_, core_, data);
}

Task<std::expected<void, StreamError>> SendStream::write(Bytes data) {
  return detail::Ops::write_owned(handle_, core_, std::move(data));
}

Task<std::expected<void, StreamError>> SendStream::delivered() { return detail::Ops::delivered(handle_, core_); }

Task<std::expected<size_t, StreamError>> RecvStream::read(std::span<uint8_t> buf) {
  return detail::Ops::read(handle_, core_, buf);
}

Task<std::expected<BiStream, ConnectionError>> Connection::open_bi() { return detail::Ops::open_bi(handle_); }
Task<std::expected<SendStream, ConnectionError>> Connection::open_uni() { return detail::Ops::open_uni(handle_); }
Task<std::expected<BiStream, ConnectionError>> Connection::accept_bi() { return detail::Ops::accept_bi(handle_); }
Task<std::expected<RecvStream, ConnectionError>> Connection::accept_uni() { return detail::Ops::accept_uni(handle_); }

namespace {

// A writer's place in its connection's line for the send window; it leaves the line when it goes.
class Turn {
 public:
  explicit Turn(ConnCore& c) : c_(c) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { leave(); }

  // Whether this writer may take room now: nobody waits, or it is first in line.
  bool first() const { return c_.write_line.empty() || (ticket_ && c_.write_line.front() == *ticket_); }
  void join() {
    if (ticket_) return;
    ticket_ = c_.next_turn++;
    c_.write_line.push_back(*ticket_);
  }
  void leave() {
    if (!ticket_) return;
    std::erase(c_.write_line, *ticket_);
    ticket_.reset();
    c_.send_room.notify();  // the next in line looks again
  }

 private:
  ConnCore& c_;
  std::optional<uint64_t> ticket_;
};

// The stream's writes go one after another: this one holds the stream until it is done.
class Writing {
 public:
  explicit Writing(StreamCore& s) : s_(s) { s_.writing = true; }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;
  ~Writing() {
    s_.writing = false;
    s_.tx_progress.notify();
  }

 private:
  StreamCore& s_;
};

// Puts `data` on the stream: `owned` when the write took the caller's buffer (queued whole at once and sent from
// where it is), otherwise copied piece by piece into pooled buffers. Either way the bytes are admitted a share
// at a time as the send window has room, in turn with the connection's other writers.
Task<std::expected<void, StreamError>> put(std::shared_ptr<detail::ConnHandle> handle, std::shared_ptr<StreamCore> s,
                                           Bytes owned, std::span<const uint8_t> data) {
  ConnCore& c = *handle->core;
  while (s->writing) {
    if (auto e = send_refused(c, *s)) co_return std::unexpected(*e);
    co_await s->tx_progress.wait();
  }
  if (auto e = send_refused(c, *s)) co_return std::unexpected(*e);
  const bool by_value = !owned.empty();
  if (by_value) data = owned;  // the heap block stays put when the vector moves
  if (data.empty()) co_return std::expected<void, StreamError>{};
  Writing writing(*s);
  if (by_value) s->push(std::move(owned));
  Turn turn(c);
  size_t at = 0;
  while (at < data.size()) {
    if (auto e = send_refused(c, *s)) {
      s->drop_unadmitted();
      co_return std::unexpected(*e);
    }
    const uint64_t room = c.send_room_left();
    if (room == 0 || !turn.first()) {
      turn.join();
      co_await c.send_room.wait();
      continue;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>({room, data.size() - at, detail::kWriteShare}));
    if (!by_value) s->append_copy(data.subspan(at, n), [&c] { return c.take_tx_buffer(); });
    s->tx_allowed += n;
    c.unacked += n;
    at += n;
    c.enqueue_send(s);
    turn.leave();
    // More to write while others wait: to the back of the line.
    if (at < data.size() && !c.write_line.empty()) {
      turn.join();
      co_await c.send_room.wait();
    }
  }
  co_return std::expected<void, StreamError>{};
}

}  // namespace

Task<std::expected<void, StreamError>> detail::Ops::write_span(Handle handle, Stream s, std::span<const uint8_t> data) {
  co_return co_await put(std::move(handle), std::move(s), Bytes(), data);
}

Task<std::expected<void, StreamError>> detail::Ops::write_owned(Handle handle, Stream s, Bytes owned) {
  co_return co_await put(std::move(handle), std::move(s), std::move(owned), {});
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

Task<std::expected<void, StreamError>> detail::Ops::delivered(Handle handle, Stream s) {
  ConnCore& c = *handle->core;
  for (;;) {
    if (s->tx_stopped) co_return std::unexpected(StreamError{StreamError::Kind::Stopped, *s->tx_stopped, {}});
    if (s->tx_reset) co_return std::unexpected(StreamError{StreamError::Kind::Closed, 0, {}});
    if (s->delivered()) co_return std::expected<void, StreamError>{};
    if (c.error) co_return std::unexpected(StreamError{StreamError::Kind::Connection, 0, *c.error});
    co_await s->tx_progress.wait();
  }
}

Task<std::expected<size_t, StreamError>> detail::Ops::read(Handle handle, Stream s, std::span<uint8_t> buf) {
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
          c.recycle_rx(std::move(front));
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

Task<std::expected<BiStream, ConnectionError>> detail::Ops::open_bi(Handle handle) {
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

Task<std::expected<SendStream, ConnectionError>> detail::Ops::open_uni(Handle handle) {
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

Task<std::expected<BiStream, ConnectionError>> detail::Ops::accept_bi(Handle handle) {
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

Task<std::expected<RecvStream, ConnectionError>> detail::Ops::accept_uni(Handle handle) {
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

}  // namespace quon_remote_net::quic
