/*
 * Turns an audio packet into a bare datagram, tries to send it and then counts it under the
 * statistics' mutex. The send comes before the lock, so a slow send does not hold up another user
 * of the counters.
 */
#include "quon_remote_net/audio_datagram.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "quon_remote/wire.hpp"

namespace quon_remote_net::host {

namespace {
constexpr size_t kPrefix = 4;
constexpr uint64_t kWindowUs = 5'000'000;
}  // namespace

std::vector<uint8_t> datagram_bytes(const quon_remote::msg::HostDatagram& d) {
  std::vector<uint8_t> bytes = quon_remote::wire::encode(d);
  if (bytes.size() < kPrefix) return {};
  bytes.erase(bytes.begin(), bytes.begin() + kPrefix);
  return bytes;
}

void send_audio_packet(const quic::Connection& connection, AudioStats& stats,
                       const quon_remote::msg::host_datagram::Audio& packet, const std::function<uint64_t()>& now) {
  const std::vector<uint8_t> bytes = datagram_bytes(quon_remote::msg::HostDatagram{packet});
  // A datagram the peer does not take, one too large or one on a lost connection is simply not sent.
  if (connection) (void)connection.send_datagram(bytes);

  std::lock_guard lock(stats.mu);
  const uint64_t t = now();
  // The first packet has no predecessor, and a clock that did not advance adds no gap.
  if (stats.last_send_us != 0 && t > stats.last_send_us) {
    stats.max_gap_us = std::max(stats.max_gap_us, t - stats.last_send_us);
  }
  stats.last_send_us = t;
  stats.packets += 1;
  if (stats.period_start_us == 0) {
    stats.period_start_us = t;
  } else if (t >= stats.period_start_us && t - stats.period_start_us >= kWindowUs) {
    // The packet that closes a window still counts in it: with one packet every 5 ms, the first
    // window logs 1,001 and later ones 1,000.
    base::logger::info("quon_remote_net::host", "sonido: {} paquetes mandados en 5 s · hueco máx entre envíos {} ms",
                       stats.packets, stats.max_gap_us / 1000);
    stats.last_send_us = t;
    stats.max_gap_us = 0;
    stats.packets = 0;
    stats.period_start_us = t;
  }
}

}  // namespace quon_remote_net::host
