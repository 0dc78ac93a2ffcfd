/*
 * Runs real TCP servers on loopback whose connections are played by handlers, and builds the
 * frames they answer with. The constructor binds a port, listen() starts the acceptor thread, and
 * each connection it takes on gets a thread in serve, which copies the current handler and lets it
 * talk through a Peer. The mutex covers the handler and the set of open descriptors. Shutting down
 * stops the acceptor before cutting the open connections, so that the destructor can then join
 * their threads.
 */
#include "quon_io/testing/fake_net_glasses.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/bytes.hpp"
#include "base/fatal.hpp"

namespace quon_io::testing {

// Bytes received before an early end are dropped. Asking for 0 gives an empty vector without
// touching the socket, which answer_requests needs for a length field of 4.
std::optional<Bytes> Peer::read_exact(size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<size_t>(r);
  }
  return out;
}

Bytes Peer::read_to_end() {
  Bytes out;
  uint8_t chunk[4096];
  for (;;) {
    const ssize_t r = ::recv(fd_, chunk, sizeof chunk, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return out;
    out.insert(out.end(), chunk, chunk + r);
  }
}

bool Peer::write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t r = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(r));
  }
  return true;
}

void Peer::reset_on_close() {
  // Lingering for zero seconds makes the close drop unsent data and send a reset; the close itself
  // happens in serve.
  const linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

LoopbackService::LoopbackService(bool up) {
  listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_fd_.valid()) base::fatal("loopback service: socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname then reads the choice back, so port() is known
  // before anything listens.
  sa.sin_port = 0;
  if (::bind(listen_fd_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    base::fatal("loopback service: bind");
  socklen_t len = sizeof sa;
  if (::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    base::fatal("loopback service: getsockname");
  port_ = ntohs(sa.sin_port);
  if (up) listen();
}

LoopbackService::~LoopbackService() {
  // The join waits for every handler. One that waits on something other than its socket must be
  // let go by the test first.
  shutdown();
  for (auto& t : connections_) t.join();  // no connection is added once the acceptor has ended
}

void LoopbackService::set_handler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void LoopbackService::listen() {
  if (::listen(listen_fd_.get(), 64) != 0) base::fatal("loopback service: listen");
  acceptor_ = std::thread([this] { accept_loop(); });
}

void LoopbackService::shutdown() {
  // Set before the socket is shut down, so the woken acceptor finds it and returns. The join comes
  // before the lock because the acceptor takes the same mutex, and holding it here could deadlock.
  down_ = true;
  ::shutdown(listen_fd_.get(), SHUT_RDWR);  // wakes the acceptor; later connections are refused
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard lock(mu_);
  // Only shut down, not closed: serve still owns the descriptor.
  for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void LoopbackService::accept_loop() {
  for (;;) {
    base::Fd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      if (down_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (down_) continue;  // closed as `conn` goes
    ++accepted_;
    // The insert and the thread start share one hold of the lock, so serve cannot erase the number
    // before it is in the set.
    open_.insert(conn.get());
    connections_.emplace_back([this, conn = std::move(conn)]() mutable { serve(std::move(conn)); });
  }
}

void LoopbackService::serve(base::Fd conn) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Copied so that the handler runs without the lock; otherwise one busy connection would block
    // accepting, the other connections and shutdown().
    handler = handler_;
  }
  Peer peer(conn.get());
  if (handler) handler(peer);
  {
    // Closed under the lock, so shutdown() never reaches a number the system has already given to another file.
    std::lock_guard lock(mu_);
    open_.erase(conn.get());
    conn.reset();
  }
  // Raised after the close, so whoever sees the new count knows the socket is gone.
  ++finished_;
}

vorta::profiles::Profile FakeNetGlasses::profile(vorta::profiles::Model model) const {
  auto p = vorta::profiles::profile_for(model);
  if (p.imu_source != vorta::profiles::kImuFromNetwork) std::abort();
  p.host = "127.0.0.1";
  p.control_port = control.port();
  p.imu_port = imu.port();
  return p;
}

Bytes reply_frame(uint32_t length_field, std::span<const uint8_t> body) {
  Bytes out;
  // Ten bytes come before the body: two fixed, four of length, four fixed.
  out.reserve(10 + body.size());
  out.insert(out.end(), {0xAB, 0xCD});
  base::put_be(out, length_field);
  out.insert(out.end(), {0x12, 0x34, 0x56, 0x78});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes reply_frame(std::span<const uint8_t> payload) {
  // A 6-byte payload gives a length field of 10 and a frame of 16 bytes.
  return reply_frame(static_cast<uint32_t>(4 + payload.size()), payload);
}

LoopbackService::Handler answer_requests(std::function<std::optional<Bytes>(const Bytes& request)> answer) {
  return [answer = std::move(answer)](Peer& peer) {
    for (;;) {
      auto request = peer.read_exact(10);
      if (!request) return;
      // The big-endian length at offset 2 counts the last four bytes of the head, already read: a
      // length of 20 leaves 16 to read, 26 in all. Below 4 the subtraction would wrap to a huge
      // size.
      const uint32_t len = base::load_be<uint32_t>(request->data() + 2);
      if (len < 4) return;
      const auto rest = peer.read_exact(len - 4);
      if (!rest) return;
      request->insert(request->end(), rest->begin(), rest->end());
      const auto reply = answer(*request);
      if (!reply || !peer.write(*reply)) return;
    }
  };
}

}  // namespace quon_io::testing
