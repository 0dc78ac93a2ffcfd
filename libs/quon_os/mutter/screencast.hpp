#pragma once
// A screen-cast session of Mutter's org.gnome.Mutter.ScreenCast, made on the process's bus connection: its
// streams (an existing monitor, or a new virtual monitor whose size the stream's consumer chooses), the PipeWire
// node of each, and the notice that Mutter closed it. Stopped when destroyed; Mutter stops it too when our
// connection goes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "quon_os/mutter/bus.hpp"

namespace quon_os::mutter::screencast {

// How long a stream's PipeWire node is awaited after Start.
inline constexpr std::chrono::seconds kNodeTimeout{5};

// Mutter's cursor modes: the pointer left out, drawn into the frames, or sent as metadata beside them.
enum class CursorMode : uint32_t { Hidden = 0, Embedded = 1, Metadata = 2 };

class Session {
 public:
  // A new session; linked to a remote-desktop session when its id is given (then that session starts both).
  static base::Result<std::unique_ptr<Session>> create(const std::string& remote_desktop_id = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Adds a stream of an existing monitor ("Meta-0"); its object path.
  base::Result<std::string> record_monitor(const std::string& connector, CursorMode cursor);
  // Adds a stream of a new virtual monitor; its object path.
  base::Result<std::string> record_virtual(CursorMode cursor);

  // Runs `start` (this session's Start, or what starts it) and waits for the stream's PipeWire node: "Mutter no
  // anunció el flujo" (Timeout) when it did not come within kNodeTimeout. A session that runs already starts the
  // stream itself (Stream.Start).
  base::Result<uint32_t> start_stream(const std::string& stream, const std::function<base::Result<void>()>& start = {});

  // True once Mutter closed the session (its monitor went, or it was stopped).
  bool closed() const { return shared_->closed.load(); }
  const std::string& path() const { return path_; }

  struct Shared {
    std::atomic<bool> closed{false};
  };

 private:
  Session() = default;
  std::string path_;
  bool started_ = false;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  bus::Subscription closed_sub_;
};

}  // namespace quon_os::mutter::screencast
