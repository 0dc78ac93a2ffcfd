/*
 * Runs each screen capture on its own thread and turns its pixel buffers into the phone link's
 * frames. `start` fills a shared state, spawns the thread and returns a `Capture` that holds the
 * same state, so either side may end first. A `StartSlot` carries the start result to whoever
 * waits for it. `start_capture` joins the pieces: it wraps the callback with `adapt_frame`, waits
 * for the start and returns a guard that ends the capture.
 */
#include "quon_os/x11/capture.hpp"

#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <sys/eventfd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "base/fatal.hpp"
#include "base/num.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "quon_os/x11/capture_session.hpp"
#include "quon_os/x11/x11.hpp"

namespace quon_os::capture {

namespace pf = quon_remote::platform;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------------------
// Start slot

void StartSlot::on_state(bool ok, std::string_view text) {
  // Converted before locking to keep the lock short. On success the text is dropped; a later
  // report replaces an earlier one.
  std::string error = ok ? std::string() : base::utf8_lossy(text);
  {
    std::lock_guard lock(mu_);
    state_ = ok ? State::Started : State::Failed;
    error_ = std::move(error);
  }
  cv_.notify_all();
}

base::Result<void> StartSlot::wait_started(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  // The deadline is fixed once, so spurious wakeups do not lengthen the wait.
  const auto deadline = Clock::now() + timeout;
  while (state_ == State::Pending) {
    // The state is looked at again after a timeout, because the result may have arrived just as
    // the deadline passed.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && state_ == State::Pending)
      return base::fail(base::ErrorKind::Timeout, "la captura no contestó");
  }
  if (state_ == State::Started) return {};
  return base::fail(base::ErrorKind::Io, error_);
}

// ---------------------------------------------------------------------------------------------------------
// Sizes and the phone link's frames

Size fit(uint32_t want_width, uint32_t want_height, Size native) {
  if (want_width == 0 || want_height == 0) return native;
  // A request too large on either axis gives the whole native size, not a clamped one: 1280x1200
  // on a 1920x1080 display yields 1920x1080. A native width of 0 skips this check and the request
  // stands.
  if (native.width > 0 && (want_width > native.width || want_height > native.height)) return native;
  return Size{want_width, want_height};
}

void copy_scaled(const uint8_t* src, uint32_t stride, uint32_t width, uint32_t height, PixelBuffer& dst) {
  // Equal sizes are copied without filtering. Otherwise the source is stretched to fill `dst`,
  // whatever its proportions.
  if (dst.width() == width && dst.height() == height) {
    libyuv::ARGBCopy(src, static_cast<int>(stride), dst.data(), static_cast<int>(dst.stride()), static_cast<int>(width),
                     static_cast<int>(height));
  } else {
    libyuv::ARGBScale(src, static_cast<int>(stride), static_cast<int>(width), static_cast<int>(height), dst.data(),
                      static_cast<int>(dst.stride()), static_cast<int>(dst.width()), static_cast<int>(dst.height()),
                      libyuv::kFilterBilinear);
  }
}

std::vector<RectF> scale_rects(std::span<const RectF> rects, double fx, double fy) {
  std::vector<RectF> out;
  // Above the limit the answer is an empty list, the same as for no rectangles; `adapt_frame`
  // still delivers such a frame, with nothing in `dirty`.
  if (rects.size() > kMaxRects) return out;
  out.reserve(rects.size());
  for (const RectF& r : rects) out.push_back(RectF{r.x * fx, r.y * fy, r.w * fx, r.h * fy});
  return out;
}

namespace {

// One axis of adapt_frame: [start, end) in whole pixels, or an empty span.
std::pair<uint32_t, uint32_t> pixel_span(double pos, double len, uint32_t limit) {
  // Clamping both values first keeps the sum below within 32 bits. With a limit of 1920, position
  // 1900 and length 100.2 give an extent of 101 and the span 1900 to 1920. Position 2000 gives a
  // start past the end, which the caller takes as empty.
  const uint32_t start = base::sat_cast<uint32_t>(std::clamp(pos, 0.0, 65535.0));
  const uint32_t extent = base::sat_cast<uint32_t>(std::clamp(std::ceil(len), 0.0, 65535.0));
  return {start, std::min(start + extent, limit)};
}

}  // namespace

std::optional<pf::CapturedFrame> adapt_frame(std::shared_ptr<const PixelBuffer> buffer, const FrameInfo& info) {
  if (!buffer) return std::nullopt;
  const uint32_t width = std::min<uint32_t>(buffer->width(), 65535),
                 height = std::min<uint32_t>(buffer->height(), 65535);
  pf::CapturedFrame frame;
  bool any_positive = false;
  for (const RectF& r : info.rects) {
    // Written as a negation so that a NaN size is skipped too.
    if (!(r.w > 0) || !(r.h > 0)) continue;
    any_positive = true;
    auto [x, x_end] = pixel_span(r.x, r.w, width);
    auto [y, y_end] = pixel_span(r.y, r.h, height);
    if (x_end > x && y_end > y) {
      frame.dirty.push_back(quon_remote::region::Rect{static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                                                      static_cast<uint16_t>(x_end - x),
                                                      static_cast<uint16_t>(y_end - y)});
    }
  }
  // Rectangles with an area that all fall outside the image mean no frame. A list without any such
  // rectangle still gives a frame, with `dirty` empty.
  if (any_positive && frame.dirty.empty()) return std::nullopt;
  frame.image = std::make_shared<OsFrame>(std::move(buffer), info.history);
  frame.age_us = info.latency_us;
  frame.cursor = info.cursor;
  return frame;
}

// The same cap as in `adapt_frame`; without it a width of 65536 would wrap to 0 in the cast.
uint16_t OsFrame::width() const { return static_cast<uint16_t>(std::min<uint32_t>(buffer_->width(), 65535)); }
uint16_t OsFrame::height() const { return static_cast<uint16_t>(std::min<uint32_t>(buffer_->height(), 65535)); }

std::vector<uint8_t> OsFrame::read_rgb(quon_remote::region::Rect r) const {
  if (r.empty()) return {};
  // The cast widens the product before it is formed: 65535 x 65535 x 3 does not fit in 32 bits.
  std::vector<uint8_t> out(static_cast<size_t>(r.w) * r.h * 3);
  if (!buffer_->read_rgb(r.x, r.y, r.w, r.h, out.data())) return {};
  return out;
}

// The value holds a `const OsFrame*`, so `std::any_cast` must name exactly that type. It owns
// nothing and is valid only while the frame lives.
std::any OsFrame::as_any() const { return this; }

// ---------------------------------------------------------------------------------------------------------
// The capture thread

namespace {

std::atomic<size_t> g_live{0};

}  // namespace

size_t live_threads() { return g_live.load(); }

namespace {

using Shared = Capture::Shared;

// Takes the pointer by value, so the shared state outlives the `Capture` while the thread still
// runs.
void run(std::shared_ptr<Shared> s) {
  capture_thread::run(
      *s, [&](bool& reported) { return run_session(*s, reported); },
      [&](Clock::time_point until) { wait_io(*s, -1, until); },
      [&] {
        // The waiting destructor is notified before the count drops, so `live_threads` may still
        // include this thread for a moment afterwards.
        s->done_cv.notify_all();
        g_live.fetch_sub(1);
      });
}

}  // namespace

std::unique_ptr<Capture> start(uint32_t display, Options options, FrameHandler on_frame, StateHandler on_state) {
  x11::init();
  auto s = std::make_shared<Shared>();
  s->display = display;
  options.fps = std::max<uint32_t>(options.fps, 1);
  s->options = std::move(options);
  s->on_frame = std::move(on_frame);
  s->on_state = std::move(on_state);
  s->wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->wake_fd) base::fatal("eventfd de la captura");
  // Counted before the spawn: the thread's own decrement can then never come first and wrap the
  // unsigned counter.
  g_live.fetch_add(1);
  base::spawn_named("com.quonix.capture", [s] { run(s); });
  return std::unique_ptr<Capture>(new Capture(s));
}

// The thread leaves at its next look at `stopped`; one stuck on an unanswering server is left to end alone (it
// holds its own reference to the shared state and calls nothing more).
Capture::~Capture() { capture_thread::stop(*shared_, shared_->done_cv, std::chrono::seconds(2)); }

void Capture::configure(uint32_t width, uint32_t height, uint32_t fps) {
  capture_thread::configure(*shared_, width, height, fps);
}

Counts Capture::counts() const {
  std::lock_guard lock(shared_->mu);
  return shared_->counts;
}

base::Result<void> Capture::wait_started(std::chrono::nanoseconds timeout) {
  return shared_->slot.wait_started(timeout);
}

base::Result<pf::Guard> start_capture(uint32_t display, pf::CaptureOptions options, pf::FrameCallback on_frame,
                                      std::string x_display) {
  Options o;
  o.width = options.width;
  o.height = options.height;
  o.fps = options.fps;
  o.show_cursor = options.show_cursor;
  o.x_display = std::move(x_display);
  auto handler = [cb = std::move(on_frame)](std::shared_ptr<const PixelBuffer> buffer, const FrameInfo& info) {
    // A frame that `adapt_frame` refuses never reaches the callback.
    if (auto frame = adapt_frame(std::move(buffer), info)) cb(*frame);
  };
  auto cap = start(display, std::move(o), std::move(handler));
  // On failure or timeout `cap` is destroyed here, which stops the thread and can add the
  // destructor's own wait to the start timeout.
  if (auto r = cap->wait_started(kStartTimeout); !r) return std::unexpected(r.error());
  // The guard's function owns the capture; resetting it runs the destructor, which stops the
  // thread.
  return pf::Guard([cap = std::move(cap)]() mutable { cap.reset(); });
}

}  // namespace quon_os::capture
