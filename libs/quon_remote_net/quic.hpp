#pragma once
// QUIC for the phone link: an endpoint that serves many connections on one UDP socket (routed by connection
// ID), or dials one as a client; connections with bidirectional and unidirectional streams and unreliable
// datagrams. Everything runs on one Asio executor, the run time: a single-threaded io_context (the host's
// "quon-host" thread). Every member here must be called on that thread, except the ones marked thread-safe,
// which post their work to it. The QUIC and TLS libraries stay inside quic.cpp and tls.cpp.
//
// Waiting operations are C++20 coroutines (asio::awaitable). They give errors as values; like every Asio
// operation they also honour per-operation cancellation (a lost branch of `a || b`), ending the waiting
// coroutine at that point. A waiting operation keeps what it needs (the handle it was called on, a buffer it
// takes over) from the call on, so it may be started later (`co_spawn`) after both are gone; a span it reads or
// fills must stay valid until it is done.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "base/error.hpp"

namespace quon_remote_net::quic {

template <class T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Bytes = std::vector<uint8_t>;

// An IP address and a UDP port (an IPv4 peer of a dual-stack socket shows as an IPv4-mapped IPv6 address).
struct SocketAddress {
  asio::ip::address ip;
  uint16_t port = 0;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// The transport settings of a connection. The defaults are the host's; tests shorten the time-outs here.
struct TransportSettings {
  std::chrono::milliseconds max_idle_timeout{12'000};
  std::chrono::milliseconds keep_alive_interval{2'000};  // zero: no keep-alive from this side
  std::chrono::nanoseconds initial_rtt{30'000'000};
  uint64_t max_concurrent_bidi_streams = 4;  // streams the peer may have open at once
  uint64_t max_concurrent_uni_streams = 32;
  uint64_t stream_receive_window = 8'388'608;  // per stream: bytes the peer may send ahead of our reading
  uint64_t receive_window = 33'554'432;        // the same for the whole connection
  uint64_t send_window = 33'554'432;           // our bytes written but not yet acknowledged, all streams
  size_t datagram_receive_buffer = 262'144;    // unread datagrams kept; the oldest go first
  size_t datagram_send_buffer = 2'000;         // datagrams waiting to leave; the oldest go first
  size_t max_udp_payload = 1'452;              // upper bound of path MTU discovery; also the write buffers
  // A handshake not complete by then ends the connection (TimedOut): a peer that stalls it holds its memory
  // this long, not for the whole idle time-out.
  std::chrono::milliseconds handshake_timeout{4'000};
};

// How many connections a server takes on at once. Each connection costs about 40 KiB while its handshake is in
// progress (the QUIC library's connection, the TLS session, the crypto buffers), plus what its streams and
// datagrams buffer once established. Past the limit of one address, the Initial packet that would start another
// is dropped (a debug line says so) and the client's next try may find room. Past the total limits, the oldest
// handshake in progress (for `max_handshakes`), or the oldest connection the application has not vouched for (for
// `max_connections`: a handshake, or a peer it does not know yet) is closed to make room; only when every
// connection is vouched for is the newcomer dropped. So strangers that handshake and then hold their connections,
// or never finish their handshakes, cannot keep a known peer out. Connections closing do not count.
struct AdmissionLimits {
  size_t max_handshakes_per_address = 4;  // handshakes in progress from one IP address
  size_t max_handshakes = 16;             // handshakes in progress in total
  size_t max_connections = 64;            // connections in total, handshaking, open or closing
};

// How a connection's TLS session is made; the tls module provides the host's and the test phone's.
class TlsContext {
 public:
  virtual ~TlsContext() = default;
  virtual bool is_server() const = 0;
  // A fresh TLS session (the TLS library's handle) for one connection, or the library's error text.
  virtual base::Result<void*> new_session() const = 0;
  virtual void free_session(void* session) const = 0;
  // Called once the handshake is complete: a refusal text ends the connection.
  virtual std::optional<std::string> check_established(void* session) const = 0;
};

struct ServerConfig {
  std::shared_ptr<const TlsContext> tls;
  TransportSettings transport;
  AdmissionLimits limits;
};

struct ClientConfig {
  std::shared_ptr<const TlsContext> tls;
  TransportSettings transport;
};

// Why a connection ended.
struct ConnectionError {
  enum class Kind {
    LocallyClosed,      // this side closed it (`code`, `reason` are what it sent)
    ApplicationClosed,  // the peer closed it with an application code and reason
    Transport,          // a transport or TLS error (`code`; 0x100 + alert for TLS), sent or received
    TimedOut,           // idle time-out, or the handshake never completed
    Reset,              // the peer answered with a stateless reset
    Io,                 // the socket failed (`reason` holds the system's text)
  };

  Kind kind = Kind::LocallyClosed;
  bool remote = false;  // the peer sent the close (ApplicationClosed is always remote)
  uint64_t code = 0;
  std::string reason;

  bool is_tls_alert() const { return kind == Kind::Transport && code >= 0x100 && code <= 0x1ff; }
  std::string to_string() const;

  friend bool operator==(const ConnectionError&, const ConnectionError&) = default;
};

struct StreamError {
  enum class Kind {
    Reset,       // the peer reset the stream it was sending (`code`)
    Stopped,     // the peer asked us to stop sending (`code`)
    Connection,  // the connection ended (`connection`)
    Closed,      // this side already finished or reset the stream
  };

  Kind kind = Kind::Closed;
  uint64_t code = 0;
  ConnectionError connection;

  std::string to_string() const;

  friend bool operator==(const StreamError&, const StreamError&) = default;
};

enum class DatagramError {
  UnsupportedByPeer,  // the peer takes no datagrams
  TooLarge,           // larger than the peer accepts or one packet carries: dropped
  ConnectionLost,
};
std::string to_string(DatagramError e);

namespace detail {
struct ConnCore;
struct StreamCore;
struct EndpointCore;
struct ConnHandle;
struct Ops;
}  // namespace detail

class SendStream {
 public:
  SendStream() = default;
  int64_t id() const;
  explicit operator bool() const { return core_ != nullptr; }

  // Queues all of `data` for sending, waiting while the connection's send window is full. Done once every
  // byte is queued (not yet delivered).
  Task<std::expected<void, StreamError>> write(std::span<const uint8_t> data);
  // Takes `data` over: the bytes are sent from it, without a copy, and it is freed once they are acknowledged.
  Task<std::expected<void, StreamError>> write(Bytes data);
  // Ends the stream after what is queued.
  std::expected<void, StreamError> finish();
  // Abandons what is not yet delivered and tells the peer with `code`.
  void reset(uint64_t code);
  // Waits until everything written (and the end, once finished) is acknowledged by the peer, or the peer
  // stopped the stream (Stopped), or the connection ended.
  Task<std::expected<void, StreamError>> delivered();

 private:
  friend struct detail::ConnCore;
  friend struct detail::Ops;
  friend class Connection;
  SendStream(std::shared_ptr<detail::ConnHandle> h, std::shared_ptr<detail::StreamCore> s)
      : handle_(std::move(h)), core_(std::move(s)) {}
  std::shared_ptr<detail::ConnHandle> handle_;
  std::shared_ptr<detail::StreamCore> core_;
};

class RecvStream {
 public:
  RecvStream() = default;
  int64_t id() const;
  explicit operator bool() const { return core_ != nullptr; }

  // Reads what has arrived, at most `buf.size()` bytes, waiting for at least one. 0 means the stream ended
  // cleanly (for a non-empty `buf`).
  Task<std::expected<size_t, StreamError>> read(std::span<uint8_t> buf);
  // Tells the peer to stop sending; what arrives later is dropped.
  void stop(uint64_t code);

 private:
  friend struct detail::ConnCore;
  friend struct detail::Ops;
  friend class Connection;
  RecvStream(std::shared_ptr<detail::ConnHandle> h, std::shared_ptr<detail::StreamCore> s)
      : handle_(std::move(h)), core_(std::move(s)) {}
  std::shared_ptr<detail::ConnHandle> handle_;
  std::shared_ptr<detail::StreamCore> core_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// A connection's transport statistics as the run time last saw them (after its latest send).
struct ConnectionStats {
  std::chrono::nanoseconds smoothed_rtt{0};
  uint64_t cwnd = 0;               // congestion window, bytes
  uint64_t congestion_events = 0;  // entries into congestion recovery that a send saw
  // Packets declared lost that carried stream data or datagrams, counted per stream and per datagram they
  // carried (the QUIC library counts no whole packets): a packet with two streams' data counts twice.
  uint64_t lost_packets = 0;
  uint64_t sent_packets = 0;  // UDP packets written
};

// A connection. Copies share it; once the last copy (and every stream taken from it) is gone, a connection
// still open is closed with code 0.
class Connection {
 public:
  Connection() = default;
  explicit operator bool() const { return handle_ != nullptr; }

  // Waits for the handshake: the server side once it is complete, the client side once the server confirmed
  // it (a server may still refuse a client's certificate after the client's side completed).
  Task<std::expected<void, ConnectionError>> established();

  Task<std::expected<BiStream, ConnectionError>> open_bi();
  Task<std::expected<SendStream, ConnectionError>> open_uni();
  // Streams the peer opened, in the order of their ids.
  Task<std::expected<BiStream, ConnectionError>> accept_bi();
  Task<std::expected<RecvStream, ConnectionError>> accept_uni();

  // Thread-safe. Hands one datagram to the run time; it may still be dropped there (the send buffer keeps the
  // newest 2,000 bytes, a path that shrank) but never waits.
  std::expected<void, DatagramError> send_datagram(std::span<const uint8_t> data) const;
  // Thread-safe. The largest datagram `send_datagram` takes now; none when the peer takes none.
  std::optional<size_t> max_datagram_size() const;
  Task<std::expected<Bytes, ConnectionError>> read_datagram();

  // Thread-safe. The transport statistics, updated by the run time after every batch of packets it sends.
  ConnectionStats stats() const;

  // Thread-safe. The run time the connection lives on: other threads post their stream work to it.
  Executor executor() const;

  // Thread-safe. The application knows this peer: a server never closes it to make room for a newcomer
  // (AdmissionLimits).
  void vouch() const;

  // Thread-safe. Closes with an application code and reason; streams and waiters end at once.
  void close(uint64_t code, std::string_view reason) const;
  // Waits until the connection has ended and says why.
  Task<ConnectionError> closed();
  // None while the connection is open.
  std::optional<ConnectionError> close_reason() const;

  SocketAddress remote_address() const;
  // The DER certificates the peer presented, its own first; empty before the handshake or without any.
  std::vector<Bytes> peer_certificates() const;
  // The TLS keying-material exporter (RFC 8446 section 7.5) with an empty context.
  base::Result<Bytes> export_keying_material(std::string_view label, size_t len) const;
  // The negotiated application protocol; empty when none.
  std::string alpn() const;

 private:
  friend class Endpoint;
  friend struct detail::Ops;
  explicit Connection(std::shared_ptr<detail::ConnHandle> h) : handle_(std::move(h)) {}
  std::shared_ptr<detail::ConnHandle> handle_;
};

// One UDP socket with its connections. Copies share it; once the last copy is gone the endpoint stops taking
// new connections and closes its socket when its connections have ended.
class Endpoint {
 public:
  Endpoint() = default;

  // A server on a bound socket (taken over; see udp::dual_stack) serving `config`.
  static base::Result<Endpoint> server(const Executor& ex, int bound_fd, ServerConfig config);
  // A client endpoint on a fresh socket bound to an ephemeral port of `local` (any address of the family the
  // peer uses).
  static base::Result<Endpoint> client(const Executor& ex, const asio::ip::address& local);

  // Starts a connection to `remote`; wait for `established()` on it.
  base::Result<Connection> connect(const SocketAddress& remote, const ClientConfig& config) const;
  // The next connection a client started, in the order they came; none once the endpoint is closed. Its
  // handshake may still be going on or have failed already: established() tells.
  Task<std::optional<Connection>> accept() const;

  SocketAddress local_address() const;
  size_t connection_count() const;
  // Closes every connection with this code and reason and takes no new ones.
  void close(uint64_t code, std::string_view reason) const;
  // Waits until no connection is left (closing ones included).
  Task<void> wait_idle() const;

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> c);
  struct Handle;
  std::shared_ptr<Handle> handle_;
};

}  // namespace quon_remote_net::quic
