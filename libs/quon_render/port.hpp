#pragma once
// What the renderer asks of the machine, as tables of operations: the displays, screen capture and the main
// queue; and the virtual display host. The application fills them over the platform layer; tests fill them with
// recording fakes (quon_render/testing/fake_ports.hpp). The renderer reaches the machine no other way.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quon_os/damage.hpp"

namespace quon_render::port {

// One captured frame: BGRA pixels, rows top to bottom, `stride` bytes apart. Frames are shared (retain and
// release are the copies of a FrameRef): a FrameRef is made with shared_ptr's aliasing constructor over
// whatever owns the pixels, so holding it keeps them alive and the last holder to let go gives them back.
struct Frame {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // bytes from one row to the next
  // What changed in the capture's frames up to this one (its newest frame is this frame): a texture holding an
  // earlier frame of the same capture takes only what changed since. None: the frame counts as wholly new.
  std::shared_ptr<const quon_os::damage::History> history;
};
using FrameRef = std::shared_ptr<const Frame>;

// A frame with its own pixels (zeroed, stride = width * 4 unless given larger).
FrameRef make_frame(std::uint32_t width, std::uint32_t height, std::uint32_t stride = 0);
// Writable pixels of a frame made by make_frame, while it is being filled (before it is shared).
std::uint8_t* frame_pixels(const FrameRef& f);

struct DisplayEntry {
  std::uint32_t id = 0;
  bool built_in = false;
  bool operator==(const DisplayEntry&) const = default;
};

// A display's place and size in points.
struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Bounds&) const = default;
};

// A display's current mode in pixels.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Pixels&) const = default;
};

struct Displays {
  // The active displays (mirrors left out).
  std::function<std::vector<DisplayEntry>()> list;
  // The active displays that are neither built in nor the program's own virtual displays, at most `capacity`.
  std::function<std::vector<std::uint32_t>(std::size_t capacity)> external_ids;
  // The display's name as the system gives it (bytes, not checked as UTF-8); none when it has none.
  std::function<std::optional<std::string>(std::uint32_t id)> name;
  std::function<std::optional<Bounds>(std::uint32_t id)> bounds;
  std::function<std::optional<Pixels>(std::uint32_t id)> pixels;
  std::function<std::uint32_t()> main_id;
  // Puts the anchor display at the origin and each given display's origin at (anchor width / 2 + x, y).
  // The three spans have one length, at least 1.
  std::function<void(std::span<const std::uint32_t> ids, std::span<const std::int32_t> xs,
                     std::span<const std::int32_t> ys)>
      arrange;
};

// Called for every captured frame on the capture's own thread; must return quickly.
using FrameSink = std::function<void(FrameRef frame)>;

// A running capture as its starter holds it. Only the Capture table that made it knows what is inside.
class CaptureHandle {
 public:
  virtual ~CaptureHandle() = default;
};

struct Capture {
  // Starts capturing a display at width x height (0 x 0: its native size) and fps frames a second, the
  // pointer drawn when `cursor`; frames go to `sink`. Answers at once (the start is not awaited); null when
  // nothing could be started.
  std::function<std::unique_ptr<CaptureHandle>(std::uint32_t display, std::uint32_t width, std::uint32_t height,
                                               std::uint32_t fps, bool cursor, FrameSink sink)>
      start;
  // Changes a running capture's output size and rate.
  std::function<void(CaptureHandle& handle, std::uint32_t width, std::uint32_t height, std::uint32_t fps)> configure;
  // Stops the capture; returns only when no call of its sink is running or will run.
  std::function<void(std::unique_ptr<CaptureHandle> handle)> stop;
};

struct MainQueue {
  // Runs the work later on the main thread.
  std::function<void(std::function<void()> work)> post;
};

// A virtual display as the monitor manager wants it: its name, the pixels of its mode, and whether it is HiDPI.
struct VirtualDisplaySpec {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool hidpi = false;
  bool operator==(const VirtualDisplaySpec&) const = default;
};

// Where the monitor manager's virtual displays come from. Called only under the application's space lock.
class VirtualDisplayHost {
 public:
  virtual ~VirtualDisplayHost() = default;
  // The new display's id; none when it could not be made.
  virtual std::optional<std::uint32_t> create(const VirtualDisplaySpec& spec) = 0;
  virtual void destroy(std::uint32_t display) = 0;
  // True when the display took the spec's mode.
  virtual bool set_mode(std::uint32_t display, const VirtualDisplaySpec& spec) = 0;
};

}  // namespace quon_render::port
