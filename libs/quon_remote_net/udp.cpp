/*
 * Opens the host's UDP socket, trying IPv6 with IPv4 mapped in before IPv4 alone, and hands its
 * descriptor to a QUIC server endpoint. A Socket owns the descriptor until endpoint releases it.
 */
#include "quon_remote_net/udp.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace quon_remote_net::udp {

bool Socket::is_ipv6() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return fd_.valid() && ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
         ss.ss_family == AF_INET6;
}

uint16_t Socket::local_port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // 0 stands for no valid or readable socket. After binding to port 0, this is how to learn the
  // port the system chose.
  if (!fd_.valid() || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

base::Result<Socket> dual_stack(uint16_t port) {
  {
    // The inner block closes a failed IPv6 socket before the IPv4 attempt binds the same port.
    // IPV6_V6ONLY has to be cleared before bind.
    Socket s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int off = 0;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(port);
    if (s.fd() >= 0 && ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
        ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) {
      return s;
    }
  }
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return base::fail(base::ErrorKind::Io, std::strerror(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(port);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return base::fail(base::ErrorKind::Io, std::strerror(errno));
  return s;
}

base::Result<quic::Endpoint> endpoint(const quic::Executor& ex, uint16_t port, quic::ServerConfig config) {
  if (!ex) return base::fail(base::ErrorKind::Internal, "no hay un entorno de ejecución asíncrono");
  auto sock = dual_stack(port);
  if (!sock) return std::unexpected(sock.error());
  // release() gives up ownership, so sock doesn't close the descriptor the endpoint now uses.
  return quic::Endpoint::server(ex, sock->release(), std::move(config));
}

}  // namespace quon_remote_net::udp
