#pragma once
// The glasses' TCP control service as the application speaks to it: `probe` (is it there), `request` (one
// request frame out and its reply payload back, on a connection of its own) and the control link, a write-only
// sender of frames that never makes its callers wait. The frames are built by vorta::wire,
// vorta::display_controls and vorta::glasses.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"

namespace quon_io::command {

using Bytes = std::vector<uint8_t>;

// The largest reply length field `request` accepts: the length counts four bytes ahead of the payload.
inline constexpr uint32_t kMaxReplyLength = 65'536;

// Whether a TCP connection to host:port opens within 2 s. A host that is no IP literal gives false without
// touching the network. The connection is closed at once.
bool probe(std::string_view host, uint16_t port);

// Sends `frame` on a fresh connection and reads one reply: a 6-byte head whose u32 at offset 2 is the length n
// (4 to 65,536), then n bytes, of which the first four are dropped. `timeout` bounds the connect and every read
// and write. None on any failure; the connection is closed on every path.
std::optional<Bytes> request(std::string_view host, uint16_t port, std::span<const uint8_t> frame,
                             std::chrono::milliseconds timeout);

// The sending end of the control link. Copies share the one worker thread "quon-control", which keeps one
// connection to the service and writes the queued frames in order; a frame it cannot deliver is dropped with a
// line on standard error and never tried again. Nothing is read back. The worker ends once every copy is gone
// and the queue is empty.
class ControlLink {
 public:
  using Message = std::pair<Bytes, std::chrono::nanoseconds>;  // a frame and the pause that follows it

  // Starts the worker for host:port; it pauses on `clock`. A thread that cannot be started ends the process.
  static ControlLink spawn(std::string_view host, uint16_t port, std::shared_ptr<base::Clock> clock = nullptr);

  // Queues the frame and returns at once; false only when the worker has ended.
  bool send(Bytes frame, std::chrono::nanoseconds pause) const { return tx_.send({std::move(frame), pause}); }

 private:
  explicit ControlLink(base::Sender<Message> tx) : tx_(std::move(tx)) {}
  base::Sender<Message> tx_;
};

}  // namespace quon_io::command
