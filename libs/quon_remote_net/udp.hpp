#pragma once
// The host's UDP socket and its QUIC endpoint. The socket is dual-stack when the system allows it (one IPv6
// socket that also receives IPv4 traffic as IPv4-mapped addresses), IPv4 alone otherwise.
#include <cstdint>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "quon_remote_net/quic.hpp"

namespace quon_remote_net::udp {

// A bound UDP socket (its file descriptor), closed when dropped unless released.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}

  int fd() const { return fd_.get(); }
  int release() { return fd_.release(); }
  bool is_ipv6() const;
  uint16_t local_port() const;

 private:
  base::Fd fd_;
};

// An IPv6 socket with IPV6_V6ONLY off bound to [::]:port; when any of that fails, an IPv4 socket bound to
// 0.0.0.0:port. The error is the IPv4 attempt's (the IPv6 one is dropped), as the system words it.
base::Result<Socket> dual_stack(uint16_t port);

// The host's QUIC endpoint on `dual_stack(port)`, run by `ex` (the host's run time). Without a run time it
// fails (kind Internal) and opens no socket; a socket error is returned unchanged.
base::Result<quic::Endpoint> endpoint(const quic::Executor& ex, uint16_t port, quic::ServerConfig config);

}  // namespace quon_remote_net::udp
