/*
 * Dials the desktop over QUIC as a test client and moves control messages and streams over that
 * connection. connect builds the TLS identity, the endpoint and the connection, and hands out a
 * TestPhone once the handshake is confirmed; open_control must then succeed before anything is
 * sent or read on the control stream. accept_video and read_next_uni both take the next incoming
 * unidirectional stream, so the order of those calls decides which stream each one gets. Failures
 * come back as values in the result.
 */
#include "quon_remote_net/testing/phone.hpp"

#include <chrono>

#include "quon_remote/wire.hpp"
#include "quon_remote_net/testing/certs.hpp"

namespace quon_remote_net::testing {

quic::Task<std::expected<TestPhone, quic::ConnectionError>> TestPhone::connect(quic::Executor ex,
                                                                               quic::SocketAddress desktop,
                                                                               PhoneOptions options) {
  using Out = std::expected<TestPhone, quic::ConnectionError>;
  // Gives a failure on this side (TLS setup, socket, dialling) the same error type as a failed
  // handshake, marked Kind::Io.
  auto local_failure = [](std::string text) {
    return Out(std::unexpected(quic::ConnectionError{quic::ConnectionError::Kind::Io, false, 0, std::move(text)}));
  };
  TestPhone phone;
  tls::ClientIdentity id;
  id.alpn = options.alpn;
  id.tls12_only = options.tls12_only;
  id.unchecked_key = options.unchecked_key;
  if (options.present_certificate) {
    if (options.chain) {
      id.chain = *options.chain;
      id.key = options.key;
    } else {
      // Validity starts 60 seconds in the past, so that a checker whose clock runs slightly behind
      // does not find the certificate not yet valid.
      const auto now = static_cast<int64_t>(std::time(nullptr));
      TestCert own = self_signed("teléfono de prueba", now - 60, now + 365 * 86'400);
      id.chain = {own.der};
      id.key = own.key;
    }
    // The phone's own certificate comes first in the chain. binding hashes this copy, so it has to
    // be the one presented.
    if (!id.chain.empty()) phone.cert_ = id.chain.front();
  }
  auto config = tls::client_config(id, options.transport);
  if (!config) co_return local_failure(config.error().message);
  // The local socket must be of the desktop's address family, or it could not reach it.
  const asio::ip::address any = desktop.ip.is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                   : asio::ip::address(asio::ip::address_v4::any());
  auto ep = quic::Endpoint::client(ex, any);
  if (!ep) co_return local_failure(ep.error().message);
  auto conn = ep->connect(desktop, *config);
  if (!conn) co_return local_failure(conn.error().message);
  // The phone owns the endpoint and the connection from here on, so both outlast this coroutine
  // when the handshake succeeds.
  phone.ep_ = std::move(*ep);
  phone.conn_ = std::move(*conn);
  if (auto ok = co_await phone.conn_.established(); !ok) co_return Out(std::unexpected(ok.error()));
  co_return Out(std::move(phone));
}

quic::Task<std::expected<void, std::string>> TestPhone::open_control() {
  auto bi = co_await conn_.open_bi();
  if (!bi) co_return std::unexpected(bi.error().to_string());
  control_ = std::move(*bi);
  co_return std::expected<void, std::string>{};
}

quic::Task<std::expected<void, std::string>> TestPhone::send(const quon_remote::msg::PhoneMsg& m) {
  auto r = co_await control_.send.write(quon_remote::wire::encode(m));
  if (!r) co_return std::unexpected(r.error().to_string());
  co_return std::expected<void, std::string>{};
}

quic::Task<std::expected<void, std::string>> TestPhone::send_raw(std::span<const uint8_t> bytes) {
  co_return co_await framed::write_frame(control_.send, bytes);
}

// Ends the sending half of the stream; the desktop's frames can still be read afterwards.
std::expected<void, std::string> TestPhone::finish_control() {
  auto r = control_.send.finish();
  if (!r) return std::unexpected(r.error().to_string());
  return {};
}

quic::Task<std::expected<std::optional<std::vector<uint8_t>>, framed::FrameError>> TestPhone::read_frame() {
  co_return co_await framed::read_frame(control_.recv);
}

quic::Task<std::optional<quon_remote::msg::HostMsg>> TestPhone::read_host_msg() {
  for (;;) {
    auto frame = co_await framed::read_frame(control_.recv);
    // There are two levels: no `frame` means the read failed, an empty inner optional means the
    // stream ended cleanly. Callers see none for both.
    if (!frame || !*frame) co_return std::nullopt;
    auto m = quon_remote::wire::decode_as<quon_remote::msg::HostMsg>(**frame);
    // A frame that does not decode is skipped and the loop reads on; a test that must see such a
    // frame uses read_frame.
    if (m) co_return std::move(*m);
  }
}

quic::Task<std::expected<std::vector<uint8_t>, std::string>> TestPhone::read_next_uni() {
  auto s = co_await conn_.accept_uni();
  if (!s) co_return std::unexpected(s.error().to_string());
  std::vector<uint8_t> all;
  std::vector<uint8_t> buf(65'536);
  for (;;) {
    auto n = co_await s->read(buf);
    if (!n) co_return std::unexpected(n.error().to_string());
    // A read of zero bytes marks the stream's end. When a read fails earlier, the bytes gathered
    // so far are dropped.
    if (*n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

quic::Task<std::expected<VideoReader, std::string>> TestPhone::accept_video() {
  auto s = co_await conn_.accept_uni();
  if (!s) co_return std::unexpected(s.error().to_string());
  co_return VideoReader(std::move(*s));
}

quic::Task<std::expected<std::optional<VideoMessage>, std::string>> VideoReader::next() {
  using Out = std::expected<std::optional<VideoMessage>, std::string>;
  auto frame = co_await framed::read_frame(stream_);
  if (!frame) co_return Out(std::unexpected(frame.error().to_string()));
  if (!*frame) co_return Out(std::nullopt);
  const std::vector<uint8_t>& bytes = **frame;
  quon_remote::serial::Reader r(bytes);
  VideoMessage m;
  r.get(m.head);
  if (!r.ok()) co_return Out(std::unexpected("mensaje de video ilegible: " + r.error()));
  // The reader stops right after the head: in a 100-byte frame with a 12-byte head, bytes 12 to 99
  // become the payload, which may be empty.
  m.payload.assign(bytes.begin() + static_cast<ptrdiff_t>(r.position()), bytes.end());
  co_return Out(std::move(m));
}

}  // namespace quon_remote_net::testing
