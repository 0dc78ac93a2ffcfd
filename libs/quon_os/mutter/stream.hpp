#pragma once
// One consumer of a Mutter screen-cast node: a PipeWire video stream (BGRx or BGRA in shared memory; no DMA-BUF)
// that keeps the newest frame it received (the producer's buffer itself, handed back when a newer one arrives),
// what changed since each viewer last looked (the stream's damage metadata when the producer sends it, the whole
// frame otherwise), and the pointer from the cursor metadata. Where PipeWire lets it, the stream leads its link and
// pulls the producer's buffers itself, once a frame period and again as long as buffers come: a producer that
// leads (Mutter 43) has some of its buffers held back or skipped by PipeWire 0.3 (see connect in stream.cpp).
//
// A virtual monitor's size and rate are whatever its consumer negotiates: a stream made with a wanted size asks
// for exactly that size, one without takes the producer's.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/unique.hpp"
#include "quon_os/x11/capture.hpp"

struct pw_buffer;
struct pw_stream;
struct spa_pod;

namespace quon_os::mutter::stream {

// Destroys a stream with the PipeWire loop's lock held.
void destroy_stream(pw_stream* s);
using StreamPtr = base::Unique<pw_stream, destroy_stream>;

using Clock = std::chrono::steady_clock;

// The pointer's picture, premultiplied ARGB (alpha in the top byte) as XFixes gives it.
struct Bitmap {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> argb;
  friend bool operator==(const Bitmap&, const Bitmap&) = default;
};

struct Pointer {
  bool visible = false;  // on this stream's picture
  int32_t x = 0;         // the hotspot's place in the stream's pixels
  int32_t y = 0;
  int32_t hot_x = 0;  // the hotspot in the bitmap
  int32_t hot_y = 0;
  std::shared_ptr<const Bitmap> bitmap;
  uint64_t serial = 0;     // grows with every change of place, picture or visibility
  Clock::time_point at{};  // when it last changed
};

// What changed since a viewer last took its changes.
struct Changes {
  bool frame = false;                      // a new frame arrived
  bool whole = false;                      // the whole frame may have changed
  std::vector<capture::RectF> rects;       // in the stream's pixels, when not whole
  bool pointer = false;                    // the pointer moved, changed picture or visibility
  std::optional<Clock::time_point> since;  // the first change of these
};

class Stream;

// One reader of a stream's frames. `wake` is called on the PipeWire thread after every change and when the
// stream ends, until the stream's `unwatch` of the viewer; it must return quickly.
class Viewer {
 public:
  explicit Viewer(std::function<void()> wake) : wake_(std::move(wake)) {}

 private:
  friend class Stream;
  std::function<void()> wake_;
  Changes pending_;  // under the stream's lock
};

class Stream {
 public:
  struct Wanted {
    uint32_t width = 0;  // 0 x 0: the producer's size
    uint32_t height = 0;
    uint32_t fps = 60;  // the highest rate asked for
  };
  enum class State : uint8_t { Connecting, Paused, Streaming, Ended };

  // Connects to node `node`; "PipeWire no contesta" when there is no daemon.
  static base::Result<std::shared_ptr<Stream>> connect(uint32_t node, Wanted wanted);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Waits until frames flow in an agreed format: the stream's error text when it failed, "el flujo de pantalla no
  // empezó" (Timeout) when it did not within `timeout`.
  base::Result<void> wait_streaming(std::chrono::nanoseconds timeout);
  // Waits until at least one frame has arrived; false after `timeout` or when the stream ended.
  bool wait_frame(std::chrono::nanoseconds timeout);
  State state() const;
  // The agreed size; 0 x 0 before the format is agreed.
  capture::Size size() const;
  // Frames received so far.
  uint64_t frames() const;
  // Whether a frame came with damage metadata.
  bool damage_offered() const;

  // Asks for another fixed size (a virtual monitor's new mode); false when the stream cannot ask.
  bool resize(uint32_t width, uint32_t height, uint32_t fps);

  // A new viewer: its first changes report the whole frame when one is there.
  std::shared_ptr<Viewer> watch(std::function<void()> wake);
  // Ends a viewer's watch: once this returns its wake is not running and is not called again, so what the wake
  // reaches may go. Never called from a wake.
  void unwatch(Viewer& viewer);
  // The viewer's changes since its last take, leaving it with none.
  Changes take(Viewer& viewer);
  // Runs `fn` on the newest frame (BGRA rows `stride` bytes apart), with the frame held until it returns. False
  // when no frame arrived yet.
  bool read(const std::function<void(const uint8_t* data, uint32_t stride, uint32_t width, uint32_t height)>& fn) const;
  Pointer pointer() const;

  // The PipeWire events played by tests (quon_os/mutter/testing/stream_events.hpp).
  struct Callbacks;

 private:
  Stream() = default;
  void on_state(int state, const char* error);
  void on_format(const spa_pod* param);
  void on_process();
  void on_remove(pw_buffer* buffer);
  void on_tick();
  void on_pulled();
  void set_period();
  void wake_all();
  void set_pointer(const void* meta, size_t size);

  struct Listener;
  std::unique_ptr<Listener> listener_;
  Wanted wanted_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Connecting;
  std::string error_;
  capture::Size size_{};
  bool agreed_ = false;
  pw_buffer* held_ = nullptr;  // the newest frame, handed back when a newer one comes or the stream goes
  uint64_t frames_ = 0;
  bool damage_offered_ = false;
  Pointer pointer_;
  std::vector<std::weak_ptr<Viewer>> viewers_;
  std::mutex wake_mu_;  // held while viewers are woken; taken before mu_

  StreamPtr stream_;  // last: destroyed first, so no callback runs on the members above once they go
};

}  // namespace quon_os::mutter::stream
