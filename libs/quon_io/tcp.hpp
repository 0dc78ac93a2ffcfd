#pragma once
// The small TCP client the glasses' network services are reached through: numeric socket addresses only (no
// name lookup), connect, read and write time-outs, MSG_NOSIGNAL on every send, interrupted calls retried, and the
// socket owned by one object that closes it on every path.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace quon_io::tcp {

// An IPv4 or IPv6 socket address.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Parses "a.b.c.d:port" or "[v6]:port" (an IPv6 literal, optionally with a numeric scope id "%n"); the port is
// decimal, 0 to 65535. Anything else, names included, gives none.
std::optional<Address> parse_address(std::string_view text);

// The address of a service: the text "{host}:{port}" parsed as above.
std::optional<Address> service_address(std::string_view host, uint16_t port);

// One connected TCP stream; closed when the object goes (or by close()). Errors carry the system's text, with
// the kind Timeout for a time-out and Closed for a peer that ended the stream early or took no bytes.
class Stream {
 public:
  // Connects within `timeout` (more than zero).
  static base::Result<Stream> connect(const Address& address, std::chrono::milliseconds timeout);

  // Time-outs of every later receive and send (more than zero).
  base::Result<void> set_read_timeout(std::chrono::milliseconds timeout);
  base::Result<void> set_write_timeout(std::chrono::milliseconds timeout);

  // Writes every byte (an empty span writes nothing).
  base::Result<void> write_all(std::span<const uint8_t> bytes);
  // Receives what is there, up to the span's size; 0 when the peer has closed the stream.
  base::Result<size_t> read_some(std::span<uint8_t> buffer);
  // Fills the whole span; a stream that ends first is an error of kind Closed.
  base::Result<void> read_exact(std::span<uint8_t> buffer);

  bool is_open() const { return fd_.valid(); }
  void close() { fd_.reset(); }

 private:
  explicit Stream(int fd) : fd_(fd) {}
  base::Fd fd_;
};

}  // namespace quon_io::tcp
