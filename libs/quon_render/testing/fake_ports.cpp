/*
 * Stands in for screen capture, the display list and the main queue, so that code using these
 * ports can run without a real screen. Each fake hands out a port whose functions record the calls
 * and answer from plain fields or shared state. Frames come from a painted picture: `paint`
 * changes pixels and collects damage, `frame` copies the picture and attaches the damage history,
 * and `deliver` pushes a frame into a started capture. The capture and queue fakes guard their
 * state with a mutex but run foreign code outside it, so that code may call back into them.
 */
#include "quon_render/testing/fake_ports.hpp"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

namespace quon_render::testing {

port::FrameRef pattern_frame(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                             const std::function<std::array<std::uint8_t, 4>(std::uint32_t, std::uint32_t)>& bgra) {
  port::FrameRef f = port::make_frame(width, height, stride);
  std::uint8_t* px = port::frame_pixels(f);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::array<std::uint8_t, 4> c = bgra(x, y);
      // Rows are placed by the stride of the frame that was made, four bytes to a pixel, so
      // padding at the end of a row is left alone.
      std::copy(c.begin(), c.end(), px + std::size_t{y} * f->stride + std::size_t{x} * 4);
    }
  }
  return f;
}

port::FrameRef CaptureFrames::next(port::FrameRef pixels, const quon_os::damage::Damage& changed) {
  history_.push(changed);
  // The result points at the copied frame inside the pair but shares ownership of the whole pair,
  // so the original reference, and the pixels with it, live as long as the new one.
  auto held = std::make_shared<std::pair<port::Frame, port::FrameRef>>(*pixels, pixels);
  // Each frame gets its own copy of the history; later pushes do not change what an earlier frame
  // reports.
  held->first.history = std::make_shared<const quon_os::damage::History>(history_);
  return port::FrameRef(held, &held->first);
}

PaintedScreen::PaintedScreen(std::uint32_t width, std::uint32_t height, std::uint32_t stride)
    : pixels_(pattern_frame(width, height, stride, [](std::uint32_t x, std::uint32_t y) {
        // The pattern wraps at 256: column 40 gives 280, stored as 24.
        return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 5), 90, 255};
      })) {
  // Nothing has been handed out yet, so the first frame must report the whole picture as changed.
  changed_.add_all();
}

// Hands out a copy, so a later `paint` cannot alter a frame that is still in use. The exchange
// empties the collected damage, and the next frame reports only what was painted after this one.
port::FrameRef PaintedScreen::frame() {
  port::FrameRef copy = port::make_frame(pixels_->width, pixels_->height, pixels_->stride);
  std::memcpy(port::frame_pixels(copy), pixels_->data, std::size_t{pixels_->stride} * pixels_->height);
  return frames_.next(copy, std::exchange(changed_, {}));
}

// The rectangle must lie inside the picture, as nothing clips it. All four bytes of a pixel get
// the same value, alpha included.
void PaintedScreen::paint(quon_os::damage::Rect r, std::uint8_t grey) {
  for (std::uint32_t y = r.y; y < r.bottom(); ++y) {
    std::memset(port::frame_pixels(pixels_) + std::size_t{y} * pixels_->stride + r.x * 4u, grey, r.w * 4u);
  }
  changed_.add(r);
}

// Drops the row padding so that pictures with different strides can be compared: at width 3 and
// stride 16, each row gives 12 bytes.
std::vector<std::uint8_t> PaintedScreen::packed() const {
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < pixels_->height; ++y) {
    const std::uint8_t* row = pixels_->data + std::size_t{y} * pixels_->stride;
    out.insert(out.end(), row, row + pixels_->width * 4u);
  }
  return out;
}

// One started capture: its sink, and how many deliveries are inside it right now.
struct FakeCapture::Handle final : port::CaptureHandle {
  std::uint32_t display = 0;
  port::FrameSink sink;
  bool stopped = false;
  int inside = 0;
};

// The port's functions share ownership of this state, so they still work after the `FakeCapture`
// itself is gone. The mutex also guards the `inside` counter of each handle.
struct FakeCapture::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Handle*> live;  // oldest first
  std::vector<Start> starts;
  std::vector<Configure> configures;
  std::vector<std::uint32_t> stops;
};

FakeCapture::FakeCapture() : state_(std::make_shared<State>()) {}

port::Capture FakeCapture::port() {
  port::Capture c;
  std::shared_ptr<State> s = state_;
  c.start = [s](std::uint32_t display, std::uint32_t width, std::uint32_t height, std::uint32_t fps, bool cursor,
                port::FrameSink sink) -> std::unique_ptr<port::CaptureHandle> {
    auto h = std::make_unique<Handle>();
    h->display = display;
    h->sink = std::move(sink);
    std::lock_guard lock(s->mu);
    s->starts.push_back(Start{display, width, height, fps, cursor});
    // A plain pointer, as the caller owns the handle. The handle has to come back through `stop`,
    // which takes the pointer out of the list before destroying it.
    s->live.push_back(h.get());
    return h;
  };
  c.configure = [s](port::CaptureHandle& handle, std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    auto& h = static_cast<Handle&>(handle);
    std::lock_guard lock(s->mu);
    s->configures.push_back(Configure{h.display, width, height, fps});
  };
  c.stop = [s](std::unique_ptr<port::CaptureHandle> handle) {
    auto* h = static_cast<Handle*>(handle.get());
    std::unique_lock lock(s->mu);
    h->stopped = true;
    // Taken off the list first, so no new delivery can find it; then the wait lets running
    // deliveries finish before the sink is destroyed. Calling this from inside the capture's own
    // sink would wait forever, since that delivery is still counted.
    std::erase(s->live, h);
    s->stops.push_back(h->display);
    s->cv.wait(lock, [&] { return h->inside == 0; });
    lock.unlock();
    handle.reset();  // the sink goes here, after its last call
  };
  return c;
}

// Searches from the newest capture back, so after a restart on the same display the newer one gets
// the frame. False means no capture of that display is live.
bool FakeCapture::deliver(std::uint32_t display, port::FrameRef frame) {
  Handle* h = nullptr;
  {
    std::lock_guard lock(state_->mu);
    for (auto it = state_->live.rbegin(); it != state_->live.rend(); ++it) {
      if ((*it)->display == display) {
        h = *it;
        break;
      }
    }
    if (h == nullptr) return false;
    // Counted under the same lock as the search; otherwise `stop` could destroy the handle between
    // finding it and calling its sink.
    h->inside += 1;
  }
  // Called without the lock, so the sink may start or configure captures.
  h->sink(std::move(frame));
  {
    std::lock_guard lock(state_->mu);
    h->inside -= 1;
  }
  state_->cv.notify_all();
  return true;
}

std::vector<FakeCapture::Start> FakeCapture::starts() const {
  std::lock_guard lock(state_->mu);
  return state_->starts;
}

std::vector<FakeCapture::Configure> FakeCapture::configures() const {
  std::lock_guard lock(state_->mu);
  return state_->configures;
}

std::vector<std::uint32_t> FakeCapture::stops() const {
  std::lock_guard lock(state_->mu);
  return state_->stops;
}

std::size_t FakeCapture::running() const {
  std::lock_guard lock(state_->mu);
  return state_->live.size();
}

// The functions hold a plain pointer to this object, which must outlive the port. They read the
// fields at each call, so a change to them shows in the next answer.
port::Displays FakeDisplays::port() {
  port::Displays d;
  d.list = [this] { return entries; };
  d.external_ids = [this](std::size_t capacity) {
    std::vector<std::uint32_t> ids = external;
    if (ids.size() > capacity) ids.resize(capacity);
    return ids;
  };
  d.name = [this](std::uint32_t id) -> std::optional<std::string> {
    // The query is logged before the lookup, so asking for an unknown id is recorded too.
    named.push_back(id);
    const auto it = names.find(id);
    if (it == names.end()) return std::nullopt;
    return it->second;
  };
  d.bounds = [this](std::uint32_t id) -> std::optional<port::Bounds> {
    const auto it = bounds.find(id);
    if (it == bounds.end()) return std::nullopt;
    return it->second;
  };
  d.pixels = [this](std::uint32_t id) -> std::optional<port::Pixels> {
    measured.push_back(id);
    const auto it = pixels.find(id);
    if (it == pixels.end()) return std::nullopt;
    return it->second;
  };
  d.main_id = [this] { return main; };
  d.arrange = [this](std::span<const std::uint32_t> ids, std::span<const std::int32_t> xs,
                     std::span<const std::int32_t> ys) {
    // Only records the request; `bounds` keeps answering with the old positions.
    arranged.push_back(Arrange{{ids.begin(), ids.end()}, {xs.begin(), xs.end()}, {ys.begin(), ys.end()}});
  };
  return d;
}

FakeMainQueue::~FakeMainQueue() {
  // Joining here lets posted work finish before the members it may use are destroyed.
  for (std::thread& t : threads_) t.join();
}

port::MainQueue FakeMainQueue::port() {
  port::MainQueue q;
  q.post = [this](std::function<void()> work) {
    std::lock_guard lock(mu_);
    posted_ += 1;
    // Work either starts at once on a thread of its own or is held until `run_all`; `posted_`
    // counts it in both modes.
    if (on_thread_) {
      threads_.emplace_back(std::move(work));
    } else {
      held_.push_back(std::move(work));
    }
    cv_.notify_all();
  };
  return q;
}

std::size_t FakeMainQueue::pending() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

void FakeMainQueue::run_all() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(mu_);
    // The work is taken out under the lock and run without it, so it may post again. What it posts
    // in the holding mode waits for the next `run_all`.
    work.swap(held_);
  }
  for (auto& w : work) w();
}

bool FakeMainQueue::wait_posted(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // `posted_` is not lowered by `run_all`, so this returns true at once if anything was ever
  // posted, and false when the limit passes without a post.
  return cv_.wait_for(lock, limit, [&] { return posted_ > 0; });
}

}  // namespace quon_render::testing
