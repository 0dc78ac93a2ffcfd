#pragma once
// The renderer's side of the machine around the glasses space: one screen capture per display for the whole
// process, whose newest frame the screen tiles take once a drawn frame; finding the glasses' display; placing
// displays in the system arrangement; and running a closure on the main thread while waiting for its answer.
//
// Frames arrive on the capture's own thread and meet the render thread only in a small mutex-guarded record
// per display (`Latest`), so neither side waits for the other beyond a pointer swap. Lock order: the
// registry's mutex before a `Latest`'s; the frame sink takes only its `Latest`; captures are stopped after the
// registry's mutex is released.
//
// std::mutex does not poison: a thread that fails while holding one ends the process, so the "broken lock"
// branches a poisoning mutex would need do not exist here.
#include <algorithm>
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
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "quon_render/port.hpp"

namespace quon_render::os {

// The newest frame of one display, shared by its frame sink and its readers.
struct Latest {
  std::mutex mu;
  port::FrameRef frame;   // none before the first frame
  std::uint64_t seq = 0;  // frames received so far
};

// One display's capture.
struct Slot {
  std::unique_ptr<port::CaptureHandle> handle;  // null when the capture could not start
  std::shared_ptr<Latest> latest;
};

// Display id -> slot, behind one mutex, over a capture table. OsDisplayCapture and latest_frame are its
// operations as the renderer calls them.
class Registry {
 public:
  explicit Registry(port::Capture capture = {});
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  // Stops every capture still running.
  ~Registry();

  // The capture table used from now on.
  void set_capture(port::Capture capture);
  // Displays with a slot, in increasing order.
  std::vector<std::uint32_t> displays() const;

  bool start(std::uint32_t display);
  void configure(std::uint32_t display, std::uint32_t width, std::uint32_t height, std::uint32_t fps);
  void stop(std::uint32_t display);
  std::optional<std::pair<std::uint64_t, port::FrameRef>> latest(std::uint32_t display) const;

 private:
  mutable std::mutex mu_;
  port::Capture capture_;
  std::map<std::uint32_t, Slot> slots_;
};

// The process's registry, made on first use (with no capture table: set one before the first start). It lives
// until the process ends.
Registry& registry();

namespace capture {

inline constexpr std::uint32_t kFps = 60;

class OsDisplayCapture {
 public:
  explicit OsDisplayCapture(Registry& registry = os::registry()) : registry_(&registry) {}

  // Starts capturing the display at its native size, 60 frames a second, the pointer drawn; a capture the
  // display already had is stopped. A capture that cannot start still takes the slot (it delivers nothing).
  // Answers true.
  bool start(std::uint32_t display) { return registry_->start(display); }
  // Changes the running capture's output size and rate (a rate of 0 asks 1); nothing without a capture.
  void configure(std::uint32_t display, std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    registry_->configure(display, width, height, fps);
  }
  // Stops and forgets the display's capture; nothing without one. Returns when no frame of it is being handed
  // over any more.
  void stop(std::uint32_t display) { registry_->stop(display); }

 private:
  Registry* registry_;
};

// None, or the display's newest frame with the number of frames received so far. The frame stays held by the
// registry: asking again before a new frame arrives answers the same number and frame.
std::optional<std::pair<std::uint64_t, port::FrameRef>> latest_frame(Registry& registry, std::uint32_t display);
// The same over the process's registry.
std::optional<std::pair<std::uint64_t, port::FrameRef>> latest_frame(std::uint32_t display);

}  // namespace capture

// The glasses' display: the first external display whose name identifies a glasses model, with that name
// (ill-formed UTF-8 replaced); none when no display matches.
std::optional<std::pair<std::uint32_t, std::string>> glasses_display(const port::Displays& displays);

struct DisplayPosition {
  std::uint32_t id = 0;
  double x = 0;
  double y = 0;
};

// Sets the system display arrangement: coordinates truncated toward zero into 32 bits (NaN 0, beyond the range
// its bound). Nothing for an empty list.
void arrange_displays(const port::Displays& displays, std::span<const DisplayPosition> positions);

// The state of one request to the main thread, shared by the waiter and the posted closure.
enum class Step : std::uint8_t {
  Pending = 2,    // posted, not started
  Running = 3,    // the closure runs
  Done = 4,       // the value is there
  Abandoned = 5,  // the waiter gave up or took the value: a late closure does nothing
};

inline constexpr std::chrono::seconds kMainWaitLimit{10};

// One request: the closure side calls run, the waiter calls wait.
template <class T>
class MainWait {
 public:
  // Runs `work` unless the waiter gave up already; stores its value and wakes the waiter.
  void run(const std::function<T()>& work) {
    {
      std::lock_guard lock(mu_);
      if (step_ == Step::Abandoned) return;
      step_ = Step::Running;
    }
    T v = work();
    {
      std::lock_guard lock(mu_);
      value_ = std::move(v);
      step_ = Step::Done;
    }
    cv_.notify_all();
  }

  // Waits while the request is pending, at most until `deadline_ns` of `clock`; without end while the closure
  // runs. None when it never started in time.
  std::optional<T> wait(base::Clock& clock, uint64_t deadline_ns) {
    std::unique_lock lock(mu_);
    while (step_ == Step::Pending) {
      if (clock.now_ns() >= deadline_ns) {
        step_ = Step::Abandoned;
        return std::nullopt;
      }
      clock.wait_until(cv_, lock, deadline_ns);
    }
    cv_.wait(lock, [&] { return step_ != Step::Running; });
    std::optional<T> out = std::move(value_);
    step_ = Step::Abandoned;
    return out;
  }

  Step step() const {
    std::lock_guard lock(mu_);
    return step_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Step step_ = Step::Pending;
  std::optional<T> value_;
};

// Runs `work` on the main thread and answers its value, or none when the main thread did not start it within
// `limit` of the posting on `clock`. Never call it on the main thread itself: it would wait for work that cannot
// start.
template <class T>
std::optional<T> on_main_wait(const port::MainQueue& queue, std::function<T()> work, base::Clock& clock,
                              std::chrono::nanoseconds limit = kMainWaitLimit) {
  const uint64_t deadline = clock.now_ns() + static_cast<uint64_t>(std::max<int64_t>(limit.count(), 0));
  auto request = std::make_shared<MainWait<T>>();
  queue.post([request, work = std::move(work)] { request->run(work); });
  return request->wait(clock, deadline);
}

// Text and icon bitmaps for the scene layers: RGBA, width x height x 4 bytes, rows top first, white with the
// coverage in alpha. None when a side is 0, the text or path holds a NUL byte (it would be cut short), the text
// is not valid UTF-8, the icon name is in neither the icon table nor its aliases, or drawing failed.
// Alignment 0 left, 1 centre, 2 right; a font size of 1 or less fits the text to 0.6 x height.
std::optional<std::vector<std::uint8_t>> rasterize_text(std::string_view text, std::uint32_t width,
                                                        std::uint32_t height, std::uint8_t align, double size);
// The icon's path (aliases resolved), its 100 x 100 design box filled into a square of min(1.2 x size, width,
// height) centred in the bitmap.
std::optional<std::vector<std::uint8_t>> rasterize_icon(std::string_view name, std::uint32_t width,
                                                        std::uint32_t height, double size);

}  // namespace quon_render::os
