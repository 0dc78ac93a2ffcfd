/*
 * Captures one monitor on a thread of its own and hands scaled frames to a callback at no more
 * than the wanted rate. The thread reads from a stream, either the one a monitor of our own
 * already has or a new one recorded through a Mutter session. The stream's wake-ups set a flag in
 * the shared state; the loop then gathers the changes, waits for the next tick, copies the picture
 * into a pool buffer and delivers it. Handlers run under a lock together with a check of the stop
 * flag, so none starts once a stop has been seen there.
 */
#include "quon_os/mutter/capture.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/thread.hpp"
#include "quon_os/capture_thread.hpp"
#include "quon_os/mutter/cursor.hpp"
#include "quon_os/mutter/displays.hpp"
#include "quon_os/mutter/screencast.hpp"
#include "quon_os/mutter/vdisplay.hpp"
#include "quon_os/os_log.hpp"

namespace quon_os::mutter::capture {
namespace {

using capture_thread::diag;
using capture_thread::Ended;
using capture_thread::Wanted;
using capture_thread::wanted_of;
using quon_os::capture::BufferPool;
using quon_os::capture::FrameHandler;
using quon_os::capture::FrameInfo;
using quon_os::capture::Options;
using quon_os::capture::PixelBuffer;
using quon_os::capture::RectF;
using quon_os::capture::Size;
using quon_os::capture::StartSlot;
using quon_os::capture::StateHandler;
using Clock = std::chrono::steady_clock;

// Capture threads started and not yet finished.
std::atomic<size_t> g_live{0};

// Owned jointly by the capture handle and its thread, so it lasts until both have let go. `mu`
// covers the wake-up and the wanted size and rate, `cb_mu` the handlers.
struct Shared {
  uint32_t display = 0;
  Options options;  // width, height and fps under `mu`
  FrameHandler on_frame;
  StateHandler on_state;
  StartSlot slot;

  std::mutex mu;
  std::condition_variable cv;
  // Stays set until a `wait` consumes it, so a wake-up that comes while the loop is busy is not
  // lost.
  bool woken = false;
  bool done = false;
  std::thread::id thread;

  std::mutex cb_mu;  // held while a handler runs; stop takes it to wait for one in progress
  std::atomic<bool> stopped{false};

  void wake() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_all();
  }
  // Waits for a wake-up or `deadline`; true when woken.
  bool wait(Clock::time_point deadline) {
    std::unique_lock lock(mu);
    // A stop also counts as woken, so callers check `stopped` themselves.
    const bool w = cv.wait_until(lock, deadline, [&] { return woken || stopped.load(); });
    woken = false;
    return w;
  }
};

class Session {
 public:
  // The flag belongs to the caller, so a later Session given the same one does not report the
  // start again.
  Session(Shared& s, bool& reported) : s_(s), reported_(reported) {}

  Ended run() {
    // Failing here leaves nothing to undo, as the viewer is registered only further down. It has
    // to exist before `loop`, whose `gather` dereferences it.
    if (auto r = open(); !r) return fail(r.error().message);
    published_ = cursor::publish(s_.display, src_);
    // The wake reaches the capture's state, which may go once the session ends: the stream of one of our own
    // monitors outlives the session, and its thread may be waking the viewer right then. The unwatch waits for it.
    viewer_ = src_->watch([&s = s_] { s.wake(); });
    auto ended = loop();
    src_->unwatch(*viewer_);
    viewer_.reset();
    return ended;
  }

 private:
  Ended fail(std::string reason) { return Ended{s_.stopped.load(), std::move(reason)}; }

  base::Result<void> open() {
    // A monitor of our own already has a stream, so it is shared and no session is made;
    // `session_` stays null.
    if (auto ours = vdisplay::stream_of(s_.display)) {
      src_ = std::move(ours);
      return {};
    }
    const auto connector = displays::connector_of(s_.display);
    // One of our own monitors gets this far only without a stream, and is then refused instead of
    // being recorded through Mutter.
    if (!connector || !displays::bounds(s_.display) || displays::is_ours(s_.display))
      return base::fail(base::ErrorKind::NotFound, "ese monitor no está");
    auto session = screencast::Session::create();
    if (!session) return std::unexpected(session.error());
    session_ = std::move(*session);
    // The pointer drawn by Mutter when asked for, else beside the frames for the phone's pointer.
    auto path = session_->record_monitor(
        *connector, s_.options.show_cursor ? screencast::CursorMode::Embedded : screencast::CursorMode::Metadata);
    if (!path) return std::unexpected(path.error());
    auto node = session_->start_stream(*path);
    if (!node) return std::unexpected(node.error());
    auto stream = stream::Stream::connect(*node, stream::Stream::Wanted{0, 0, wanted_of(s_).fps});
    if (!stream) return std::unexpected(stream.error());
    src_ = std::move(*stream);
    return src_->wait_streaming(quon_os::capture::kStartTimeout);
  }

  void report(bool ok, const std::string& text) {
    // The stop flag is read under the handlers' lock. The slot hears the result before the
    // optional state handler does.
    std::lock_guard cb(s_.cb_mu);
    if (s_.stopped) return;
    reported_ = true;
    s_.slot.on_state(ok, text);
    if (s_.on_state) s_.on_state(ok, text);
  }

  bool gone() const { return src_->state() == stream::Stream::State::Ended || (session_ && session_->closed()); }

  void add_rect(const RectF& r) {
    // The list can grow to kMaxRects + 1 and no further: the extra entry sets an overflowing list
    // apart from one that is just full.
    if (pending_.size() > quon_os::capture::kMaxRects) return;  // too many already: the frame reports none
    pending_.push_back(r);
  }

  Ended loop() {
    if (!reported_) report(true, "");
    {
      const Wanted w = wanted_of(s_);
      const Size size = quon_os::capture::fit(w.width, w.height, src_->size());
      diag(3, fmt::format("capturando el monitor {} ({}x{})", s_.display, size.width, size.height));
    }
    // An hour back puts the first deadline in the past, so the first frame does not wait for a
    // tick.
    auto last_tick = Clock::now() - std::chrono::hours(1);
    // Empty, so the first usable output size differs from it and the first frame counts as whole.
    Size last_out{};

    while (!s_.stopped) {
      Wanted want = wanted_of(s_);
      // Wait for news (a frame, the pointer, a new wanted size), then for the next tick.
      const Size asked{want.width, want.height};
      while (!s_.stopped && !frame_ && !pointer_ && !gone()) {
        // The one-second limit makes the loop look at `gone` again even when nothing wakes it.
        if (!s_.wait(Clock::now() + std::chrono::seconds(1))) continue;
        gather();
        const Wanted now = wanted_of(s_);
        if (Size{now.width, now.height} != asked) break;
      }
      gather();
      // At 25 fps the next frame is due 40 ms after the last tick. The rate must not be 0 here;
      // `start` raises an initial 0 to 1.
      auto deadline = last_tick + std::chrono::nanoseconds(1'000'000'000 / want.fps);
      while (!s_.stopped && Clock::now() < deadline) {
        // A wake-up does not cut the tick short, but it picks up a new rate: going from 10 to 50
        // fps moves the deadline from 100 to 20 ms after the last tick.
        if (s_.wait(deadline)) {
          want = wanted_of(s_);
          deadline = last_tick + std::chrono::nanoseconds(1'000'000'000 / want.fps);
        }
      }
      if (s_.stopped) break;
      if (gone()) return fail("ese monitor no está");
      // Takes in what arrived during the wait, so that this frame reports it.
      gather();
      last_tick = Clock::now();

      const Size native = src_->size();
      const Size out = quon_os::capture::fit(want.width, want.height, native);
      if (out.width == 0 || out.height == 0 || native.width == 0) continue;
      if (out != last_out) whole_ = true;

      const stream::Pointer p = src_->pointer();
      bool deliver = frame_ || whole_;
      // Pointer news alone yields a frame only when the pointer has appeared or vanished since the
      // last one; mere movement does not.
      if (pointer_ && p.visible != inside_) deliver = true;
      pointer_ = false;
      if (!deliver) continue;

      auto buffer = pool_.acquire(out.width, out.height);
      if (!buffer) continue;  // every buffer is still held: keep what changed for the next tick
      // A failed read leaves the pending changes as they are, as they are cleared only after a
      // copy succeeds.
      if (!src_->read([&](const uint8_t* data, uint32_t stride, uint32_t w, uint32_t h) {
            quon_os::capture::copy_scaled(data, stride, w, h, *buffer);
          }))
        continue;
      // Factors from source to buffer pixels: a 1920 wide source in a 960 wide buffer gives 0.5,
      // so x 100 becomes 50.
      const double fx = double(out.width) / native.width, fy = double(out.height) / native.height;
      const auto grabbed = Clock::now();
      FrameInfo info;
      info.cursor = p.visible;
      if (whole_) {
        info.rects.push_back(RectF{0, 0, double(out.width), double(out.height)});
      } else {
        info.rects = quon_os::capture::scale_rects(pending_, fx, fy);
      }
      // Counted from the oldest undelivered change to the end of the copy, or from this tick when
      // no change carries a time.
      info.latency_us = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(grabbed - since_.value_or(last_tick)).count());
      inside_ = p.visible;
      pending_.clear();
      since_.reset();
      frame_ = false;
      whole_ = false;
      last_out = out;
      {
        std::lock_guard cb(s_.cb_mu);
        // A stop may have come during the copy, so it is checked again under the lock before the
        // handler runs.
        if (s_.stopped) return Ended{true, {}};
        s_.on_frame(std::move(buffer), info);
      }
    }
    return Ended{true, {}};
  }

  // Takes the viewer's changes into this capture's pending ones.
  void gather() {
    stream::Changes c = src_->take(*viewer_);
    // Keeps the first time seen, so that several changes merged into one frame are measured from
    // the oldest.
    if (c.since && !since_) since_ = c.since;
    if (c.pointer) pointer_ = true;
    if (!c.frame) return;
    frame_ = true;
    // A whole change makes the rectangles pointless: those gathered are dropped and later ones
    // ignored until a frame is delivered.
    if (c.whole) {
      whole_ = true;
      pending_.clear();
    } else if (!whole_) {
      for (const RectF& r : c.rects) add_rect(r);
    }
  }

  Shared& s_;
  bool& reported_;
  // Members are destroyed in reverse order: the cursor publication goes before the stream it was
  // made from, and the stream before the session that records it.
  std::unique_ptr<screencast::Session> session_;  // none for our own monitors: their stream is the display's
  std::shared_ptr<stream::Stream> src_;
  std::shared_ptr<stream::Viewer> viewer_;
  cursor::Publication published_;
  BufferPool pool_{quon_os::capture::kQueueDepth};

  std::vector<RectF> pending_;  // in source pixels, since the last delivered frame
  std::optional<Clock::time_point> since_;
  bool frame_ = false;
  bool whole_ = false;
  bool pointer_ = false;
  // Whether the pointer was visible in the last delivered frame.
  bool inside_ = false;
};

// Holding the pointer by value keeps the shared state alive for the whole thread. Each call of the
// first function builds a fresh Session, with no pending changes from an earlier one.
void run(std::shared_ptr<Shared> s) {
  capture_thread::run(
      *s, [&](bool& reported) { return Session(*s, reported).run(); }, [&](Clock::time_point until) { s->wait(until); },
      [&] {
        s->cv.notify_all();
        g_live.fetch_sub(1);
      });
}

class MutterCapture final : public screen::Capture {
 public:
  explicit MutterCapture(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  ~MutterCapture() override { capture_thread::stop(*s_, s_->cv, std::chrono::seconds(5)); }

  void configure(uint32_t width, uint32_t height, uint32_t fps) override {
    capture_thread::configure(*s_, width, height, fps);
  }

  base::Result<void> wait_started(std::chrono::nanoseconds timeout) override { return s_->slot.wait_started(timeout); }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace

size_t live_threads() { return g_live.load(); }

std::unique_ptr<screen::Capture> start(uint32_t display, Options options, FrameHandler on_frame,
                                       StateHandler on_state) {
  auto s = std::make_shared<Shared>();
  s->display = display;
  options.fps = std::max<uint32_t>(options.fps, 1);
  s->options = std::move(options);
  s->on_frame = std::move(on_frame);
  s->on_state = std::move(on_state);
  // Counted before the thread exists: a thread that ended first would take the unsigned counter
  // below 0 and wrap it to a huge value.
  g_live.fetch_add(1);
  base::spawn_named("quon-capture", [s] { run(s); });
  return std::make_unique<MutterCapture>(std::move(s));
}

}  // namespace quon_os::mutter::capture
