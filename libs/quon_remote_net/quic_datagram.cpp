// Unreliable datagrams: the size a packet takes, the send and receive buffers, the public members.
#include "quon_remote_net/quic_core.hpp"

namespace quon_remote_net::quic {
namespace detail {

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

}  // namespace detail

using detail::ConnCore;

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

Task<std::expected<Bytes, ConnectionError>> Connection::read_datagram() { return detail::Ops::read_datagram(handle_); }

Task<std::expected<Bytes, ConnectionError>> detail::Ops::read_datagram(Handle handle) {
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

}  // namespace quon_remote_net::quic
