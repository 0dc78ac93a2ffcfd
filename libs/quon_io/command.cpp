/*
 * Sends frames to a TCP service, either one connection per call or through a long-lived link.
 * probe and request connect, do their work and close, reporting failure to the caller. A
 * ControlLink instead queues messages for its own thread, which keeps one connection open between
 * frames and only logs the ones it could not deliver.
 */
#include "quon_io/command.hpp"

#include <array>
#include <string>

#include "base/bytes.hpp"
#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "quon_io/tcp.hpp"

namespace quon_io::command {
namespace {

using namespace std::chrono_literals;

// Two bytes, then a big-endian 32-bit length at offset 2.
constexpr size_t kReplyHead = 6;
constexpr auto kProbeTimeout = 2s;
constexpr auto kLinkConnectTimeout = 5s;
constexpr auto kLinkWriteTimeout = 3s;

void dropped(size_t bytes) { base::eprintln("[quon-control] sin enlace — frame descartado ({} B)", bytes); }

// "quon-control": one connection, opened when a frame comes and none is open, closed when a write fails.
void run_link(base::Receiver<ControlLink::Message> rx, const std::string& host, uint16_t port, base::Clock& clock) {
  const auto address = tcp::service_address(host, port);
  if (!address) {
    base::eprintln("[quon-control] dirección inválida {}:{}", host, port);
    return;  // the receiving end goes with the thread: later sends fail
  }
  std::optional<tcp::Stream> link;
  for (;;) {
    auto message = rx.recv();
    if (!message) return;  // every sender gone and nothing queued; an open connection closes with `link`
    const auto& [frame, pause] = *message;
    if (!link) {
      if (auto s = tcp::Stream::connect(*address, kLinkConnectTimeout)) {
        (void)s->set_write_timeout(kLinkWriteTimeout);  // without it a write may wait longer; still usable
        // After a failed connect link stays empty, so the current frame is dropped and the next
        // message tries again.
        link = std::move(*s);
      }
    }
    if (!link) {
      dropped(frame.size());
    } else if (!link->write_all(frame)) {
      // A failed write may have sent part of the frame, so the next one has to start on a fresh
      // connection.
      link.reset();
      dropped(frame.size());
    }
    // The pause is kept even when the frame was dropped.
    if (pause > 0ns) clock.sleep(pause);
  }
}

}  // namespace

bool probe(std::string_view host, uint16_t port) {
  const auto address = tcp::service_address(host, port);
  return address && tcp::Stream::connect(*address, kProbeTimeout).has_value();
}

std::optional<Bytes> request(std::string_view host, uint16_t port, std::span<const uint8_t> frame,
                             std::chrono::milliseconds timeout) {
  const auto address = tcp::service_address(host, port);
  if (!address) return std::nullopt;
  auto stream = tcp::Stream::connect(*address, timeout);
  // The timeout applies to each step separately, so a whole request can take longer.
  if (!stream || !stream->set_read_timeout(timeout) || !stream->set_write_timeout(timeout)) return std::nullopt;
  if (!stream->write_all(frame)) return std::nullopt;
  std::array<uint8_t, kReplyHead> head{};
  if (!stream->read_exact(head)) return std::nullopt;
  const uint32_t n = base::load_be<uint32_t>(head.data() + 2);
  // The length includes four leading bytes that are stripped below, so less than 4 would make the
  // erase overrun. A length of 10 returns 6 bytes; 4 returns an empty body, which is still a
  // success.
  if (n < 4 || n > kMaxReplyLength) return std::nullopt;
  Bytes body(n);
  if (!stream->read_exact(body)) return std::nullopt;
  body.erase(body.begin(), body.begin() + 4);
  return body;
}

ControlLink ControlLink::spawn(std::string_view host, uint16_t port, std::shared_ptr<base::Clock> clock) {
  // Aliases an empty shared_ptr, so it points at the system clock without owning or deleting it.
  if (!clock) clock = std::shared_ptr<base::Clock>(std::shared_ptr<void>(), &base::system_clock());
  auto [tx, rx] = base::channel<Message>();
  // The thread can outlive the caller's string view, so it takes its own copy of host, and its
  // clock pointer keeps a passed-in clock alive.
  const bool started =
      base::try_spawn_named("quon-control", [rx = std::move(rx), host = std::string(host), port, clock]() mutable {
        run_link(std::move(rx), host, port, *clock);
      });
  if (!started) base::fatal("spawn hilo de control");
  return ControlLink(std::move(tx));
}

}  // namespace quon_io::command
