#pragma once
// Recording fakes of the renderer's ports, for tests and benchmarks: a capture whose frames the test hands in,
// displays described by plain data, and a main queue that holds what is posted until the test runs it.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "quon_render/port.hpp"

namespace quon_render::testing {

// A frame filled with `bgra(x, y)` (4 bytes B, G, R, A per pixel).
port::FrameRef pattern_frame(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                             const std::function<std::array<std::uint8_t, 4>(std::uint32_t, std::uint32_t)>& bgra);

// The frames of one capture as a consumer sees them: each one's pixels with the history of what changed, so that
// a texture holding an earlier frame takes only the change.
class CaptureFrames {
 public:
  // The next frame: `pixels` (their own history ignored), with `changed` recorded as what changed from the frame
  // before (the first frame counts as whole whatever it says). The pixels are shared, not copied.
  port::FrameRef next(port::FrameRef pixels, const quon_os::damage::Damage& changed);

 private:
  quon_os::damage::History history_;
};

// A screen whose rectangles a test repaints, captured frame by frame: each frame a copy of the pixels with what
// was repainted since the last frame as its change.
class PaintedScreen {
 public:
  // A pattern of width x height, rows `stride` bytes apart (0: width * 4).
  PaintedScreen(std::uint32_t width, std::uint32_t height, std::uint32_t stride = 0);
  // A frame of the screen as it is now.
  port::FrameRef frame();
  // Repaints a rectangle (inside the screen) with `grey` in every byte.
  void paint(quon_os::damage::Rect r, std::uint8_t grey);
  // The pixels, rows without their padding.
  std::vector<std::uint8_t> packed() const;

 private:
  port::FrameRef pixels_;
  quon_os::damage::Damage changed_;
  CaptureFrames frames_;
};

class FakeCapture {
 public:
  struct Start {
    std::uint32_t display = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    bool cursor = false;
    bool operator==(const Start&) const = default;
  };
  struct Configure {
    std::uint32_t display = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    bool operator==(const Configure&) const = default;
  };

  FakeCapture();
  // The table over this fake. The fake must outlive every capture the table started.
  port::Capture port();

  // Hands a frame to the newest running capture of the display, on the calling thread, as a capture thread
  // would. False when the display has no running capture.
  bool deliver(std::uint32_t display, port::FrameRef frame);

  std::vector<Start> starts() const;
  std::vector<Configure> configures() const;
  // Displays of the stopped captures, in stop order.
  std::vector<std::uint32_t> stops() const;
  // Captures started and not stopped.
  std::size_t running() const;

 private:
  struct Handle;
  struct State;
  std::shared_ptr<State> state_;
};

struct FakeDisplays {
  struct Arrange {
    std::vector<std::uint32_t> ids;
    std::vector<std::int32_t> xs;
    std::vector<std::int32_t> ys;
    bool operator==(const Arrange&) const = default;
  };

  std::vector<port::DisplayEntry> entries;
  std::vector<std::uint32_t> external;
  std::map<std::uint32_t, std::string> names;
  std::map<std::uint32_t, port::Bounds> bounds;
  std::map<std::uint32_t, port::Pixels> pixels;
  std::uint32_t main = 0;
  std::vector<Arrange> arranged;        // every arrange call
  std::vector<std::uint32_t> named;     // every name request
  std::vector<std::uint32_t> measured;  // every pixels request

  // The table over this record, which must outlive it.
  port::Displays port();
};

// Holds posted work until the test runs it (or runs each at once on a thread of its own).
class FakeMainQueue {
 public:
  // When true, each posted closure is run at once on a new thread (joined by run_threads_join).
  explicit FakeMainQueue(bool run_on_thread = false) : on_thread_(run_on_thread) {}
  ~FakeMainQueue();
  port::MainQueue port();
  std::size_t pending() const;
  // Runs every held closure on the calling thread, oldest first.
  void run_all();
  // Blocks until something was posted (or it is told to give up after `limit`): true when there is.
  bool wait_posted(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  bool on_thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::function<void()>> held_;
  std::size_t posted_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace quon_render::testing
