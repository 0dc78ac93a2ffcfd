#pragma once
// The phone link's unreliable datagrams: the record the wire encoder writes, without its 4-byte length, sent as
// one QUIC datagram; and the audio sender's step that puts one packet on the connection and keeps its send
// statistics, logged once per 5 s window.
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "base/clock.hpp"
#include "quon_remote/msg.hpp"
#include "quon_remote_net/framed.hpp"
#include "quon_remote_net/quic.hpp"

namespace quon_remote_net::host {

// Send statistics of one audio sender; its own mutex guards the four values (times in `framed::mono_us`
// microseconds).
struct AudioStats {
  std::mutex mu;
  uint64_t last_send_us = 0;     // 0 before the first packet
  uint64_t max_gap_us = 0;       // largest gap between two sends in the current window
  uint32_t packets = 0;          // packets sent in the current window
  uint64_t period_start_us = 0;  // 0 before the first packet
};

// The datagram's bytes: the encoder's record without its 4-byte length prefix.
std::vector<uint8_t> datagram_bytes(const quon_remote::msg::HostDatagram& d);

// Sends `packet` as one datagram on `connection`, ignoring every failure of the send (no datagrams taken by the
// peer, too large, connection lost), then updates `stats` at the time `now` reads and, at the first packet once
// 5 s have passed since the window began, logs the window's line at Info and starts a new window.
void send_audio_packet(
    const quic::Connection& connection, AudioStats& stats, const quon_remote::msg::host_datagram::Audio& packet,
    const std::function<uint64_t()>& now = [] { return framed::mono_us(base::system_clock()); });

}  // namespace quon_remote_net::host
