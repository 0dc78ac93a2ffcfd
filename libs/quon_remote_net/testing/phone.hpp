#pragma once
// A phone for tests: a QUIC client with a certificate of its own that dials the desktop, opens the control
// stream, sends and reads frames, sends and receives datagrams and reads the desktop's unidirectional streams.
// It runs on the caller's run time; every member must be called there (send_datagram from anywhere).
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quon_remote/msg.hpp"
#include "quon_remote/video.hpp"
#include "quon_remote_net/framed.hpp"
#include "quon_remote_net/quic.hpp"
#include "quon_remote_net/tls.hpp"

namespace quon_remote_net::testing {

struct PhoneOptions {
  // The certificate chain to present (own first) and the first one's key; none: a fresh self-signed
  // certificate valid from now for a year.
  std::optional<std::vector<std::vector<uint8_t>>> chain;
  std::vector<uint8_t> key;
  bool present_certificate = true;
  std::vector<std::string> alpn = std::vector<std::string>(1, std::string(tls::ALPN));
  bool tls12_only = false;
  bool unchecked_key = false;  // `key` need not be the certificate's: the phone then cannot prove it
  quic::TransportSettings transport;
};

// One message of a display's video stream: its head and its payload.
struct VideoMessage {
  quon_remote::video::StreamHead head;
  std::vector<uint8_t> payload;
};

// A display's video stream as the phone reads it, one message at a time (so that it can acknowledge as it goes).
class VideoReader {
 public:
  VideoReader() = default;
  explicit VideoReader(quic::RecvStream stream) : stream_(std::move(stream)) {}
  // The next message; none at the stream's clean end; the failure's text when the stream fails or a message
  // does not decode.
  quic::Task<std::expected<std::optional<VideoMessage>, std::string>> next();

 private:
  quic::RecvStream stream_;
};

class TestPhone {
 public:
  // Dials the desktop and waits until it has confirmed the handshake; the error says how the connection ended
  // otherwise (a refusal of the desktop's TLS arrives as a TLS alert).
  static quic::Task<std::expected<TestPhone, quic::ConnectionError>> connect(quic::Executor ex,
                                                                             quic::SocketAddress desktop,
                                                                             PhoneOptions options);
  static quic::Task<std::expected<TestPhone, quic::ConnectionError>> connect(quic::Executor ex,
                                                                             const quic::SocketAddress& desktop) {
    return connect(ex, desktop, PhoneOptions{});
  }

  quic::Connection& connection() { return conn_; }
  const std::vector<uint8_t>& certificate() const { return cert_; }  // empty without one
  std::optional<tls::Fingerprint> desktop_fingerprint() const { return tls::peer_fingerprint(conn_); }
  base::Result<std::array<uint8_t, 32>> exporter() const { return tls::pairing_exporter(conn_); }

  // The control stream: the first bidirectional stream this phone opens.
  quic::Task<std::expected<void, std::string>> open_control();
  quic::Task<std::expected<void, std::string>> send(const quon_remote::msg::PhoneMsg& m);
  // Raw bytes on the control stream (torn or oversized frames).
  quic::Task<std::expected<void, std::string>> send_raw(std::span<const uint8_t> bytes);
  std::expected<void, std::string> finish_control();
  quic::Task<std::expected<std::optional<std::vector<uint8_t>>, framed::FrameError>> read_frame();
  // The next desktop message that decodes; none at the stream's end or failure.
  quic::Task<std::optional<quon_remote::msg::HostMsg>> read_host_msg();

  std::expected<void, quic::DatagramError> send_datagram(std::span<const uint8_t> data) const {
    return conn_.send_datagram(data);
  }
  quic::Task<std::expected<std::vector<uint8_t>, quic::ConnectionError>> read_datagram() {
    return conn_.read_datagram();
  }

  // Takes the desktop's next unidirectional stream as a video stream.
  quic::Task<std::expected<VideoReader, std::string>> accept_video();

  // Takes the desktop's next unidirectional stream and reads it to its end.
  quic::Task<std::expected<std::vector<uint8_t>, std::string>> read_next_uni();

  void close(uint64_t code, std::string_view reason) const { conn_.close(code, reason); }

 private:
  quic::Endpoint ep_;
  quic::Connection conn_;
  quic::BiStream control_;
  std::vector<uint8_t> cert_;
};

}  // namespace quon_remote_net::testing
