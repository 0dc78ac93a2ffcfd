/*
 * Turns numeric address text into socket addresses and runs a TCP stream over them. parse_address
 * splits off the port and picks the IPv4 or IPv6 parser; the resulting Address feeds
 * Stream::connect, which connects in non-blocking mode so that poll can bound the wait, then
 * returns a blocking socket. From there the kernel's receive and send time-outs, set through the
 * two setters, bound each single call rather than a whole write_all or read_exact. Errno values
 * become errors in os_error.
 */
#include "quon_io/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace quon_io::tcp {
namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<base::Error> os_error(int e) {
  // A blocking receive or send that outlasts SO_RCVTIMEO or SO_SNDTIMEO fails with EAGAIN, so here
  // that value means a time-out, not "try again".
  const bool timeout = e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT;
  return base::fail(timeout ? base::ErrorKind::Timeout : base::ErrorKind::Io, std::generic_category().message(e));
}

std::optional<uint32_t> parse_decimal(std::string_view s, uint32_t max) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so the end check turns "80x" down. With a max of
  // 65535, "65536" parses but fails the last test, while "4294967296" already fails as out of
  // range.
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

std::optional<Address> parse_v4(std::string_view host, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // inet_pton needs a terminated string, which a view into longer text is not, hence the copy.
  if (::inet_pton(AF_INET, std::string(host).c_str(), &sa.sin_addr) != 1) return std::nullopt;
  Address a;
  std::memcpy(&a.storage, &sa, sizeof sa);
  a.length = sizeof sa;
  return a;
}

std::optional<Address> parse_v6(std::string_view host, uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  // The scope is cut off first because inet_pton does not take it: "fe80::1%3" gives scope id 3
  // and the address fe80::1, while "%eth0" is turned down.
  if (const auto pct = host.find('%'); pct != std::string_view::npos) {
    const auto scope = parse_decimal(host.substr(pct + 1), UINT32_MAX);
    if (!scope) return std::nullopt;
    sa.sin6_scope_id = *scope;
    host = host.substr(0, pct);
  }
  if (::inet_pton(AF_INET6, std::string(host).c_str(), &sa.sin6_addr) != 1) return std::nullopt;
  Address a;
  std::memcpy(&a.storage, &sa, sizeof sa);
  a.length = sizeof sa;
  return a;
}

timeval to_timeval(std::chrono::milliseconds d) {
  // A zero timeval would switch the time-out off, so anything below 1 ms becomes 1 ms. 1500 ms
  // splits into 1 s and 500000 µs.
  const auto ms = std::max<int64_t>(d.count(), 1);
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

}  // namespace

std::optional<Address> parse_address(std::string_view text) {
  // The last colon is the one before the port, so "[::1]:80" splits into "[::1]" and "80".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return parse_v6(host.substr(1, host.size() - 2), static_cast<uint16_t>(*port));
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // an IPv6 literal needs its brackets
  return parse_v4(host, static_cast<uint16_t>(*port));
}

std::optional<Address> service_address(std::string_view host, uint16_t port) {
  // An IPv6 host must bring its own brackets: "::1" with port 80 becomes "::1:80", which gives
  // none.
  return parse_address(fmt::format("{}:{}", host, port));
}

base::Result<Stream> Stream::connect(const Address& address, std::chrono::milliseconds timeout) {
  const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return os_error(errno);
  Stream s(fd);  // closes the socket on every path below
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    // An interrupted connect carries on in the background, so it is awaited like one in progress
    // instead of being called again.
    if (errno != EINPROGRESS && errno != EINTR) return os_error(errno);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // Worked out anew each round, so interrupted polls do not stretch the deadline. Rounding up
      // keeps a last fraction of a millisecond from counting as expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return base::fail(base::ErrorKind::Timeout, std::generic_category().message(ETIMEDOUT));
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return os_error(errno);
    }
    int err = 0;
    socklen_t len = sizeof err;
    // poll also wakes for a failed attempt; only SO_ERROR tells whether the connection was made.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_error(errno);
    if (err != 0) return os_error(err);
  }
  // Reads and writes depend on blocking mode: without it, a receive with nothing waiting would
  // fail at once and be reported as a time-out.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
  return s;
}

base::Result<void> Stream::set_read_timeout(std::chrono::milliseconds timeout) {
  const timeval tv = to_timeval(timeout);
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return os_error(errno);
  return {};
}

base::Result<void> Stream::set_write_timeout(std::chrono::milliseconds timeout) {
  const timeval tv = to_timeval(timeout);
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return os_error(errno);
  return {};
}

base::Result<void> Stream::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return base::fail(base::ErrorKind::Closed, "el otro extremo no tomó ningún byte");
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

base::Result<size_t> Stream::read_some(std::span<uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    // An empty buffer also gives 0, which looks like the end of the stream; read_exact never
    // passes one.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

base::Result<void> Stream::read_exact(std::span<uint8_t> buffer) {
  while (!buffer.empty()) {
    const auto n = read_some(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return base::fail(base::ErrorKind::Closed, "el otro extremo cerró la conexión antes de tiempo");
    buffer = buffer.subspan(*n);
  }
  return {};
}

}  // namespace quon_io::tcp
