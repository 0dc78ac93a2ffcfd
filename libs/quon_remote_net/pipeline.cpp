/*
 * Runs one thread per watched display that turns captured frames into messages on that display's
 * video stream. `watch` stops the display's earlier pipeline and starts a `Runner`; the capture
 * callback leaves the newest frame and its changes in `PipeShared` and wakes the thread. The
 * thread asks the session's pacer whether it may send, encodes with a platform encoder or as PNG
 * tiles, and queues the result for a sender coroutine on the run time. When no frame waits, it
 * hands settled blocks to the refine worker and sends the tiles that come back. `PipeShared::mu`
 * is taken before `pacer_mu` where both are held, and it is released for encoding and for sends
 * that may block.
 */
#include "quon_remote_net/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

#include <fmt/format.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/num.hpp"
#include "base/thread.hpp"
#include "quon_remote/refine.hpp"
#include "quon_remote/tiles.hpp"
#include "quon_remote/video.hpp"
#include "quon_remote_net/framed.hpp"
#include "quon_remote_net/refine_worker.hpp"
#include "quon_remote_net/session.hpp"

namespace quon_remote_net::host {

namespace msg = quon_remote::msg;
namespace pf = quon_remote::platform;
namespace video = quon_remote::video;
using msg::Codec;

namespace {

constexpr std::string_view kTarget = "quon_remote_net::host";
// The longest wait of the loop, which also bounds how late it notices that `Session::open` went
// false.
constexpr uint64_t kMaxSleepUs = 100'000;
constexpr uint64_t kMinSleepUs = 500;
// Must match the 200 ms that `refine_budget` allows for, since the bytes of the frames kept this
// long are subtracted there.
constexpr uint64_t kHistoryUs = 200'000;

// Clearing the lowest bit makes the side even, so 853 becomes 852; 0 is raised to 2, and the cap
// of 65,534 keeps the narrowing to 16 bits from wrapping.
uint16_t side(uint32_t display_side, double s) {
  const double v = std::round(static_cast<double>(display_side) * s);
  uint32_t out = base::sat_cast<uint32_t>(v) & ~1u;
  if (out < 3) out = 2;
  return static_cast<uint16_t>(std::min<uint32_t>(out, UINT16_MAX & ~1u));
}

}  // namespace

// ---- sizes and choices ----

Size capture_size(uint32_t display_w, uint32_t display_h, uint16_t want_w, uint16_t want_h) {
  // A display side of 0 counts as 1, so the divisions below stay defined.
  const uint32_t W = std::max<uint32_t>(display_w, 1), H = std::max<uint32_t>(display_h, 1);
  uint32_t w = want_w, h = want_h;
  // The request is turned when its orientation differs from the display's. For a 1920x1080 display
  // and a request of 720x1600, it becomes 1600x720; the scale is min(0.833, 0.667), which gives
  // 1280x720.
  if ((w < h) != (W < H)) std::swap(w, h);
  w = std::clamp<uint32_t>(w, 64, 4096);
  h = std::clamp<uint32_t>(h, 64, 4096);
  double s = std::min(static_cast<double>(w) / W, static_cast<double>(h) / H);
  s = std::min(s, 1.0);
  return {side(W, s), side(H, s)};
}

uint8_t capture_fps(uint8_t fps) { return std::clamp<uint8_t>(fps, 1, 120); }

std::vector<Codec> coding_list(std::span<const Codec> phone, std::span<const Codec> platform) {
  std::vector<Codec> out;
  bool tiles = false;
  for (const Codec c : phone) {
    if (c == Codec::Tiles) {
      tiles = true;
    } else if (std::find(platform.begin(), platform.end(), c) != platform.end()) {
      out.push_back(c);
    }
  }
  // Tiles goes last wherever the phone put it, because `make_encoder` stops at it and would not
  // try the codecs behind it.
  if (tiles) out.push_back(Codec::Tiles);
  return out;
}

std::optional<uint32_t> retarget_bitrate(uint32_t current, uint32_t share) {
  const uint32_t target = std::max<uint32_t>(share, 500'000);
  // Subtracting the smaller from the larger keeps the unsigned difference from wrapping. With
  // `current` at 2,000,000, a share of 2,150,000 changes nothing (150,000 is within the tenth of
  // 200,000), while 2,300,000 is returned as the new rate.
  const uint32_t diff = current > target ? current - target : target - current;
  if (diff > current / 10) return target;
  return std::nullopt;
}

uint64_t refine_budget(uint32_t share_bps, uint64_t recent_bytes) {
  // Bits per second divided by 8 and by 5 gives the bytes of 200 ms: a share of 8,000,000 allows
  // 200,000 bytes, so 150,000 recent bytes leave 50,000.
  const uint64_t allowed = share_bps / 40;
  return allowed > recent_bytes ? allowed - recent_bytes : 0;
}

// ---- the handle ----

Pipeline& Pipeline::operator=(Pipeline&& o) noexcept {
  if (this != &o) {
    // Replacing or destroying a `std::thread` that is still joinable terminates the process, so
    // the old thread is detached before the move.
    if (thread && thread->joinable()) thread->detach();
    shared = std::move(o.shared);
    thread = std::move(o.thread);
  }
  return *this;
}

Pipeline::~Pipeline() {
  if (thread && thread->joinable()) thread->detach();
}

void Pipeline::stop() && {
  if (shared) {
    {
      // The flag is set under the mutex, so the thread cannot test it, miss the notification and
      // then fall asleep. The stop source is needed as well, because a send blocked on the video
      // queue does not wait on `cv`.
      std::lock_guard lock(shared->mu);
      shared->stop = true;
    }
    shared->stopper.request_stop();
    shared->cv.notify_all();
  }
  if (thread && thread->joinable()) {
    // A thread that joined itself would deadlock, so a stop from the pipeline's own thread only
    // detaches it.
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();
    } else {
      thread->join();
    }
  }
  thread.reset();
  shared.reset();
}

// ---- the capture callback ----

void on_capture(PipeShared& ps, const pf::CapturedFrame& frame, uint64_t now_us) {
  {
    std::lock_guard lock(ps.mu);
    ps.frame = frame.image;
    ps.captured_us = now_us > frame.age_us ? now_us - frame.age_us : 0;
    ps.cursor_on = frame.cursor;
    ps.pending = true;
    // Changes add up over frames that are replaced before being encoded: the skipped image is
    // lost, but its rectangles stay in the region, so the next encoding covers them too.
    for (const Rect& r : frame.dirty) ps.dirty.add(r);
    if (frame.dirty.empty()) ps.full = true;
  }
  ps.cv.notify_all();
}

// ---- watch ----

void watch(Session& s, uint32_t display, uint16_t width, uint16_t height, uint8_t fps, TileEncoder encode_tile) {
  Shared& sh = *s.shared;
  const auto list = sh.platform->displays();
  const auto it = std::find_if(list.begin(), list.end(), [&](const msg::DisplayInfo& d) { return d.id == display; });
  if (it == list.end()) return;
  {
    std::lock_guard lock(s.watches_mu);
    s.watches[display] = WatchRequest{width, height, fps};
  }
  // The old pipeline is taken out of the map under the lock but stopped after it is released,
  // because `stop` joins the thread and that may take as long as an encoding. It has ended before
  // the new thread is started.
  std::optional<Pipeline> old;
  {
    std::lock_guard lock(s.pipelines_mu);
    if (auto p = s.pipelines.find(display); p != s.pipelines.end()) {
      old = std::move(p->second);
      s.pipelines.erase(p);
    }
  }
  if (old) std::move(*old).stop();

  const Size size = capture_size(it->width, it->height, width, height);
  const uint8_t rate = capture_fps(fps);
  auto coding = coding_list(s.codecs, sh.platform->encoders());
  if (coding.empty()) {
    sh.emit(Error{"el teléfono no recibe ningún códec de este computador"});
    return;
  }
  {
    std::lock_guard lock(s.pacer_mu);
    // A display watched again keeps its pacer entry; just the record of what was sent is cleared,
    // as the new pipeline numbers its messages afresh.
    if (!s.pacer.displays.contains(display)) s.pacer.add_display(display, quon_remote::qos::KIND_FOCUSED);
    s.pacer.clear_sent(display);
  }
  if (!encode_tile) encode_tile = quon_remote::tiles::encode_png;
  auto ps = std::make_shared<PipeShared>();
  // The thread holds a reference to the session and to `PipeShared`, so both outlive it even when
  // the handle is dropped without `stop`.
  auto started = base::try_spawn_named_joinable(
      fmt::format("quon-monitor-{}", display),
      [session = s.shared_from_this(), ps, display, size, rate, coding = std::move(coding),
       encode_tile = std::move(encode_tile)]() mutable {
        run_pipeline(std::move(session), std::move(ps), display, size, rate, std::move(coding), std::move(encode_tile));
      });
  std::optional<std::thread> thread;
  if (started) {
    thread = std::move(*started);
  } else {
    base::logger::error(kTarget, "no se pudo empezar el hilo del monitor {}: {}", display, started.error());
  }
  // The handle is stored even without a thread; `stop` and the destructor check for one before
  // joining or detaching.
  std::lock_guard lock(s.pipelines_mu);
  s.pipelines[display] = Pipeline(std::move(ps), std::move(thread));
}

// ---- the pipeline thread ----

namespace {

// A frame's changes: none means the whole frame.
using Changes = std::optional<std::vector<Rect>>;

// None absorbs everything: a whole-frame change joined with a list is still a whole-frame change.
// Two lists are simply appended, so rectangles may overlap or repeat.
Changes join_changes(const Changes& a, const Changes& b) {
  if (!a || !b) return std::nullopt;
  std::vector<Rect> out = *a;
  out.insert(out.end(), b->begin(), b->end());
  return out;
}

// Used by the pipeline thread alone, so its fields need no lock; what other threads touch is in
// `PipeShared`, the session and the queues.
class Runner {
 public:
  Runner(std::shared_ptr<Session> session, std::shared_ptr<PipeShared> shared, uint32_t display, Size size, uint8_t fps,
         std::vector<Codec> coding, TileEncoder encode_tile)
      : session_(std::move(session)),
        s_(*session_),
        ps_(std::move(shared)),
        display_(display),
        size_(size),
        fps_(fps),
        coding_list_(std::move(coding)),
        encode_tile_(std::move(encode_tile)),
        clock_(s_.shared->clock()),
        stats_period_us_(static_cast<uint64_t>(std::max<int64_t>(s_.shared->timings.stats_period.count(), 0))) {}

  void run() {
    if (!start()) return;
    loop();
    // Exit: the capture stops first (its callback may be waiting for the mutex), then the encoder, the video
    // queue (the sender finishes the stream after what is queued) and the worker's channel.
    guard_.reset();
    encoder_.reset();
    video_.close();
    jobs_.reset();
  }

 private:
  uint64_t now_us() { return framed::mono_us(clock_); }

  bool start() {
    Shared& sh = *s_.shared;
    {
      std::lock_guard lock(s_.pacer_mu);
      bitrate_ = std::max<uint32_t>(s_.pacer.display_bps(display_), 1'000'000);
    }
    // Comes before `open_stream`, whose Open message carries the coding chosen here.
    make_encoder();
    stats_.bitrate = bitrate_;
    auto signal = open_stream();

    show_cursor_ = true;
    // The pointer is left out of the captured picture only when the session overlays it and the
    // platform offers a cursor source; in that case `encode` does not report it to the pacer
    // either.
    if (s_.cursor_overlay && sh.platform->cursor()) show_cursor_ = false;

    // The callback holds a weak reference, so the capture does not keep `PipeShared` alive. The
    // clock is a plain pointer, valid because `run` drops the capture guard while the session is
    // still held.
    std::weak_ptr<PipeShared> weak = ps_;
    base::Clock* clock = &clock_;
    auto guard = sh.platform->start_capture(display_, pf::CaptureOptions{size_.width, size_.height, fps_, show_cursor_},
                                            [weak, clock](const pf::CapturedFrame& f) {
                                              if (auto ps = weak.lock()) on_capture(*ps, f, framed::mono_us(*clock));
                                            });
    if (!guard) {
      sh.emit(Error{fmt::format("no se pudo capturar el monitor {}: {}", display_, guard.error().message)});
      s_.control.send(msg::host_msg::CaptureFailed{display_});
      // The sender was already posted, so it is cancelled through its signal. The emission is
      // posted too, because an Asio cancellation signal is not thread-safe and its slot is bound
      // on the run time.
      asio::post(s_.runtime, [signal] { signal->emit(asio::cancellation_type::terminal); });
      video_.close();
      return false;
    }
    guard_ = std::move(*guard);
    sh.emit(DisplayStreaming{display_, size_.width, size_.height, codec_});

    // Numbering starts at the low 32 bits of the microsecond clock rather than at zero, so a
    // restarted pipeline does not begin again at the same numbers; this value wraps about every
    // 71.6 minutes.
    seq_ = static_cast<uint32_t>(now_us());
    auto [jtx, jrx] = base::channel<RefineJob>();
    jobs_.emplace(std::move(jtx));
    start_refine_worker(display_, std::move(jrx), ps_, encode_tile_);
    return true;
  }

  // The encoder of the first coding of the list that the platform can make at the stream's size; none (tiles)
  // when none can.
  void make_encoder() {
    encoder_.reset();
    codec_ = Codec::Tiles;
    for (const Codec c : coding_list_) {
      if (c == Codec::Tiles) break;
      auto e = s_.shared->platform->new_encoder(c, size_.width, size_.height, fps_, bitrate_);
      if (e) {
        encoder_ = std::move(*e);
        codec_ = c;
        break;
      }
      base::logger::info(kTarget, "sin compresor {}: {}", msg::codec_name(c), e.error().message);
    }
  }

  // A new video stream whose Open tells the coding and the size; what `video_` sends goes on it. Its sender is
  // made and started on the run time, which owns the connection; the signal cancels it.
  std::shared_ptr<asio::cancellation_signal> open_stream() {
    auto [tx, rx] = video_queue();
    video_ = std::move(tx);
    const video::stream_head::Open open{display_, codec_, size_.width, size_.height};
    auto signal = std::make_shared<asio::cancellation_signal>();
    // The completion handler holds the signal, so the slot outlives the coroutine even when the
    // caller drops the returned pointer, as `follow_size` does.
    asio::post(s_.runtime, [conn = s_.connection, open, rx = std::move(rx), signal, ex = s_.runtime]() mutable {
      asio::co_spawn(ex, send_video(std::move(conn), open, std::move(rx)),
                     asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    });
    return signal;
  }

  // The capture delivers frames of another size (the display's mode changed while it was watched): the stream
  // ends after what is queued, and a new one at the frames' size, with an encoder of that size, starts with a key
  // frame; its Open tells the phone the size. Refinement starts over: batches cut before now are dropped.
  void follow_size(Size size) {
    base::logger::info(kTarget, "monitor {}: la captura pasa a {}x{}; el video sigue en un flujo nuevo", display_,
                       size.width, size.height);
    video_.close();
    size_ = size;
    make_encoder();
    open_stream();
    // The scheduler, the cached tiles and the failed changes hold coordinates of the old size and
    // cannot be carried over. `refine_busy_` stays as it is: a job still out comes back with a
    // stamp before `stream_start_us_`, and `send_batch` clears the flag and drops it.
    scheduler_ = quon_remote::refine::RefineScheduler{};
    cache_.clear();
    history_.clear();
    last_sent_.reset();
    failed_changes_.reset();
    failures_ = 0;
    sent_one_ = false;
    stream_start_us_ = now_us();
    s_.shared->emit(DisplayStreaming{display_, size_.width, size_.height, codec_});
  }

  // Holds the lock except while it sleeps, encodes, sends or dispatches. Each pass decides
  // everything again from the shared state, so early or spurious wake-ups do no harm. The order is
  // a waiting frame, then a requested key frame, then a finished tile batch, then new refinement.
  void loop() {
    std::unique_lock lock(ps_->mu);
    for (;;) {
      if (ps_->stop || !s_.open.load()) return;
      const uint64_t now = now_us();
      bool open = false;
      std::optional<uint64_t> next;
      size_t limit = 0, in_flight = 0;
      {
        std::lock_guard pacer(s_.pacer_mu);
        open = s_.pacer.can_send(display_, now);
        next = s_.pacer.next_send_us(display_);
        limit = s_.pacer.flight_limit(display_);
        in_flight = s_.pacer.in_flight(display_);
      }
      uint64_t sleep = kMaxSleepUs;
      // With the next send 3,000 µs away the loop sleeps 3,000; if that time has passed and the
      // gate is still shut, this gives 0, which is raised to `kMinSleepUs` below.
      if (ps_->pending && next) sleep = *next > now ? std::min(*next - now, kMaxSleepUs) : 0;

      bool idle = false;  // the gate is open and there was nothing to encode
      if (ps_->pending) {
        if (!open) {
          (in_flight >= limit ? was_held_window_ : was_held_rhythm_) = true;
        } else {
          // The pass starts over after encoding, since the lock was released meanwhile and both
          // `now` and the pacer's answers are out of date.
          if (!encode(lock, now)) return;
          continue;
        }
      } else if (!open) {
        sleep = kMaxSleepUs;
      } else if (ps_->key && ps_->frame) {
        // A key frame was asked for while nothing new was captured, as on a still screen, so the
        // held frame is encoded again.
        if (!encode(lock, now)) return;
        continue;
      } else {
        idle = true;
      }

      // Batches wait until the gate is open and no frame is pending, so refinement does not delay
      // live video.
      if (idle && ps_->tiles) {
        TileBatch batch = std::move(*ps_->tiles);
        ps_->tiles.reset();
        lock.unlock();
        const bool go_on = send_batch(std::move(batch));
        lock.lock();
        if (!go_on) return;
        continue;
      }
      // One job is out at a time, because `tiles` holds a single batch and the tile cache travels
      // with the job.
      if (idle && codec_ != Codec::Tiles && !refine_busy_ && last_sent_ && scheduler_.has_due(now)) {
        lock.unlock();
        dispatch_refine();
        lock.lock();
      }
      if (codec_ != Codec::Tiles && !refine_busy_) {
        if (auto d = scheduler_.deadline_us()) sleep = std::min(sleep, *d > now ? *d - now : 0);
      }
      // Keeps the loop from spinning when a deadline has passed but the gate or a missing frame
      // prevents the work.
      sleep = std::max(sleep, kMinSleepUs);
      // `dispatch_refine` ran without the lock, so a stop set meanwhile has already sent its
      // notification and must be checked before waiting.
      if (ps_->stop) return;
      clock_.wait_until(ps_->cv, lock, clock_.now_ns() + sleep * 1000);
    }
  }

  // Encodes the newest (or held) frame and sends it; entered and left with the lock held. False ends the loop.
  bool encode(std::unique_lock<std::mutex>& lock, uint64_t gate_now) {
    auto frame = ps_->frame;
    ps_->pending = false;
    // Until a message of the current stream has been queued, each frame is encoded as a key frame,
    // so the stream starts with one.
    bool key = ps_->key || !sent_one_;
    ps_->key = false;
    Changes changes;
    // The region is taken in both branches: for a whole frame its rectangles are redundant, and
    // leaving them would mark them changed again in the next frame.
    if (!key && !ps_->full) {
      changes = ps_->dirty.take();
    } else {
      (void)ps_->dirty.take();
    }
    ps_->full = false;
    if (show_cursor_) {
      std::lock_guard pacer(s_.pacer_mu);
      s_.pacer.set_cursor(display_, ps_->cursor_on);
    }
    const uint64_t captured = ps_->captured_us;
    const uint64_t wait = gate_now > captured ? gate_now - captured : 0;
    stats_.wait_sum_us += wait;
    stats_.wait_max_us = std::max(stats_.wait_max_us, wait);
    stats_.frames += 1;
    stats_.held_window += was_held_window_;
    stats_.held_rhythm += was_held_rhythm_;
    lock.unlock();
    // Done after the lock is released, since it builds an encoder and opens a stream. The new
    // stream has nothing to build on, hence the forced key frame without a change list.
    if (frame->width() != size_.width || frame->height() != size_.height) {
      follow_size(Size{frame->width(), frame->height()});
      key = true;
      changes.reset();
    }
    const uint64_t t0 = now_us();
    // The phone never received the changes of a failed encoding, so they are added to this
    // frame's.
    if (failed_changes_) {
      changes = join_changes(*failed_changes_, changes);
      failed_changes_.reset();
    }
    const bool go_on = encoder_ ? encode_video(frame, key, std::move(changes), t0, captured)
                                : encode_tiles(frame, std::move(changes), t0, captured);
    lock.lock();
    return go_on;
  }

  bool encode_video(const std::shared_ptr<const pf::FrameImage>& frame, bool key, Changes changes, uint64_t t0,
                    uint64_t captured) {
    {
      std::lock_guard pacer(s_.pacer_mu);
      if (auto b = retarget_bitrate(bitrate_, s_.pacer.display_bps(display_))) {
        encoder_->set_bitrate(*b);
        bitrate_ = *b;
      }
    }
    stats_.bitrate = bitrate_;
    const uint64_t e0 = now_us();
    auto out = encoder_->encode(*frame, key);
    const uint64_t took = now_us() - e0;
    stats_.encode_sum_us += took;
    stats_.encode_max_us = std::max(stats_.encode_max_us, took);
    if (!out) return encode_failed(out.error().message, key, std::move(changes));
    failures_ = 0;
    // The encoder may produce a key frame unasked, and that also counts as a change of the whole
    // frame.
    const bool whole = out->is_key || !changes;
    const std::vector<Rect> none;
    scheduler_.on_frame(whole ? std::span<const Rect>(none) : std::span<const Rect>(*changes),
                        Rect{0, 0, size_.width, size_.height}, t0);
    if (whole) {
      cache_.clear();
    } else {
      // A cached tile touched by a change shows old pixels: one at (64,0) of 64x64 is dropped for
      // a change at (100,10) of 8x8.
      std::erase_if(cache_, [&](const auto& t) {
        return std::any_of(changes->begin(), changes->end(),
                           [&](const Rect& c) { return !t.first.intersection(c).empty(); });
      });
    }
    history_.emplace_back(t0, out->data.size());
    video::stream_head::Frame head;
    head.seq = seq_ + 1;
    head.key = out->is_key;
    const uint64_t now = now_us();
    head.age = static_cast<uint32_t>(std::min<uint64_t>(now > captured ? now - captured : 0, UINT32_MAX));
    if (!out->is_key && changes) head.dirty = std::move(*changes);
    auto message = video::encode_message(video::StreamHead(head), out->data);
    // Advanced before `send`, which gives `seq_` to the pacer. Frames and tile batches share this
    // one sequence.
    seq_ += 1;
    was_held_window_ = was_held_rhythm_ = false;
    return send(std::move(message), t0, captured, frame);
  }

  bool encode_tiles(const std::shared_ptr<const pf::FrameImage>& image, Changes changes, uint64_t t0,
                    uint64_t captured) {
    const pf::FrameImage& frame = *image;
    std::vector<Rect> rects = changes ? *changes : std::vector<Rect>{Rect{0, 0, size_.width, size_.height}};
    const uint32_t W = frame.width(), H = frame.height();
    video::stream_head::Tiles head;
    std::vector<uint8_t> payload;
    std::vector<Rect> failed;
    for (const Rect& r : rects) {
      // Rectangles are clipped to the image: one at x 1900 and 64 wide, in a frame 1920 wide,
      // becomes 20 wide, and one wholly outside is skipped.
      const uint32_t right = std::min<uint32_t>(r.right(), W), bottom = std::min<uint32_t>(r.bottom(), H);
      if (right <= r.x || bottom <= r.y) continue;
      const Rect c{r.x, r.y, static_cast<uint16_t>(right - r.x), static_cast<uint16_t>(bottom - r.y)};
      const auto rgb = frame.read_rgb(c);
      auto png = rgb.empty() ? std::vector<uint8_t>{} : encode_tile_(rgb, c.w, c.h);
      if (png.empty()) {
        failed.push_back(c);
        continue;
      }
      // The PNG files are joined without separators, so the heads must be in payload order with
      // exact sizes for the receiver to split them.
      head.tiles.push_back(video::TileHead{c, static_cast<uint32_t>(png.size())});
      payload.insert(payload.end(), png.begin(), png.end());
    }
    if (!failed.empty()) {
      // Tried again with the next frame's changes, as the changes of a failed encoding are.
      failed_changes_ = Changes(std::move(failed));
      if (head.tiles.empty()) return true;
    }
    head.seq = seq_ + 1;
    auto message = video::encode_message(video::StreamHead(head), payload);
    seq_ += 1;
    was_held_window_ = was_held_rhythm_ = false;
    return send(std::move(message), t0, captured, image);
  }

  bool encode_failed(const std::string& error, bool key, Changes changes) {
    stats_.failed += 1;
    if (stats_.last_error != error) stats_.last_error = error;
    report(now_us());
    failures_ += 1;
    // A single failure is just retried; from the second in a row the encoder is rebuilt with the
    // same codec, which the stream's Open has already announced. If that fails too, the old
    // encoder stays.
    if (failures_ >= 2) {
      base::logger::warn(kTarget, "monitor {}: el compresor no saca cuadros ({}); se arma de nuevo", display_, error);
      auto e = s_.shared->platform->new_encoder(codec_, size_.width, size_.height, fps_, bitrate_);
      if (e) encoder_ = std::move(*e);
    }
    failed_changes_ = std::move(changes);
    // `encode` released the lock before coming here and takes it again afterwards, so this one
    // must end with the method. The wait lasts one frame period, about 16.7 ms at 60 fps, and
    // `stop` cuts it short.
    std::unique_lock lock(ps_->mu);
    const uint64_t until = clock_.now_ns() + 1'000'000'000ull / std::max<uint8_t>(fps_, 1);
    while (!ps_->stop && clock_.now_ns() < until) clock_.wait_until(ps_->cv, lock, until);
    // Marks the held frame as waiting, so the retry happens even if the screen stays still and no
    // new frame arrives.
    ps_->pending = true;
    if (key) ps_->key = true;
    return true;
  }

  bool send_batch(TileBatch batch) {
    // Cleared before any early return; otherwise a dropped batch would end refinement for good.
    refine_busy_ = false;
    if (batch.stamp < stream_start_us_) return true;  // cut from a frame of the stream before
    const uint64_t t0 = now_us();
    auto stale = [&](const Rect& r) {
      auto it = scheduler_.pending.find(quon_remote::refine::cell_of(r));
      return it != scheduler_.pending.end() && it->second.second > batch.stamp;
    };
    // A block whose cell changed after the job was cut goes back to the scheduler: the cell's newer change may
    // cover only part of it, and add_block keeps that change's later time.
    for (auto& tile : batch.rest) {
      const bool old = stale(tile.first);
      // Left-over tiles go back to the scheduler so that a later job takes them up again, and
      // those still current go to the cache so that it need not encode them anew.
      scheduler_.add_block(tile.first, 0);
      if (!old) cache_.push_back(std::move(tile));
    }
    for (const Rect& r : batch.retry) scheduler_.add_block(r, 0);
    std::erase_if(batch.send, [&](const auto& t) {
      if (!stale(t.first)) return false;
      scheduler_.add_block(t.first, 0);
      return true;
    });
    // Checked before `seq_` advances, so a batch whose tiles all went stale uses no number.
    if (batch.send.empty()) return true;
    seq_ += 1;
    video::stream_head::Tiles head;
    head.seq = seq_;
    std::vector<uint8_t> payload;
    for (const auto& [r, png] : batch.send) {
      head.tiles.push_back(video::TileHead{r, static_cast<uint32_t>(png.size())});
      payload.insert(payload.end(), png.begin(), png.end());
    }
    return send(video::encode_message(video::StreamHead(head), payload), t0, std::nullopt, nullptr);
  }

  void dispatch_refine() {
    const uint64_t now = now_us();
    auto due = scheduler_.take_due(now);
    while (!history_.empty() && now - std::min(now, history_.front().first) >= kHistoryUs) history_.pop_front();
    uint64_t recent = 0;
    // With the older entries dropped, this is what the video frames of the last 200 ms took out of
    // the share.
    for (const auto& [t, n] : history_) recent += n;
    uint32_t share = bitrate_;
    {
      std::lock_guard pacer(s_.pacer_mu);
      share = s_.pacer.display_bps(display_);
    }
    stats_.batches += 1;
    // The job refines the frame last sent, not the newest captured one, so the sharp tiles match
    // the picture the phone is showing.
    RefineJob job{std::move(due), std::move(cache_), last_sent_, refine_budget(share, recent), now};
    cache_.clear();
    // Set only when the channel accepts the job, because the flag is cleared by a returning batch
    // and none would come.
    if (jobs_ && jobs_->send(std::move(job))) refine_busy_ = true;
  }

  // Queues one message; a video frame carries its capture time and frame. False when the stream is gone.
  // The pacer times the message from now, when it is ready to go: a round trip measured from before the encoding
  // would count the encoder's time as queueing in the network, and a busy encoder would push the rate down.
  bool send(std::vector<uint8_t> message, uint64_t t0, std::optional<uint64_t> frame_us,
            std::shared_ptr<const pf::FrameImage> frame) {
    const uint64_t ready = now_us();
    // May block while the queue is full, so callers must not hold `PipeShared::mu`, which the
    // capture callback needs. The stop token ends the wait.
    if (!video_.send(std::move(message), ps_->stopper.get_token())) return false;
    report(t0);
    {
      std::lock_guard pacer(s_.pacer_mu);
      s_.pacer.on_sent(display_, seq_, ready, frame_us);
    }
    sent_one_ = true;
    if (frame_us && frame) last_sent_ = std::move(frame);
    return true;
  }

  void report(uint64_t now) {
    if (stats_.period_start_us == 0) stats_.period_start_us = now;
    // Without frames nothing is logged, which also keeps the averages from dividing by zero. A sum
    // of 90,000 µs over 30 frames is shown as 3.0 ms.
    if (now - std::min(now, stats_.period_start_us) < stats_period_us_ || stats_.frames == 0) return;
    const double frames = stats_.frames;
    base::logger::info(kTarget,
                       "monitor {}: {:.1f} Mb/s · {} cuadros · espera {:.1f} ms (máx {:.1f}) · comprime {:.1f} ms "
                       "(máx {:.1f}) · frenados por la ventana {}, por el ritmo {} · tandas nítidas {} · no "
                       "salieron {}{}",
                       display_, stats_.bitrate / 1e6, stats_.frames, stats_.wait_sum_us / frames / 1000.0,
                       stats_.wait_max_us / 1000.0, stats_.encode_sum_us / frames / 1000.0,
                       stats_.encode_max_us / 1000.0, stats_.held_window, stats_.held_rhythm, stats_.batches,
                       stats_.failed, stats_.failed ? fmt::format(" ({})", stats_.last_error) : std::string());
    const auto st = s_.connection.stats();
    const auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(st.smoothed_rtt).count();
    base::logger::info(kTarget,
                       "conexión: ida y vuelta {} ms · ventana {} KB · eventos de congestión {} · perdidos {} de {} "
                       "paquetes",
                       rtt, st.cwnd / 1024, st.congestion_events, st.lost_packets, st.sent_packets);
    stats_ = PipeStats{};
    stats_.period_start_us = now;
  }

  // Declared before `s_` and `clock_`, which refer into the session: members are initialised in
  // this order and destroyed in reverse.
  std::shared_ptr<Session> session_;
  Session& s_;
  std::shared_ptr<PipeShared> ps_;
  uint32_t display_;
  Size size_;
  uint8_t fps_;
  std::vector<Codec> coding_list_;
  TileEncoder encode_tile_;
  base::Clock& clock_;
  uint64_t stats_period_us_;

  Codec codec_ = Codec::Tiles;
  std::unique_ptr<pf::Encoder> encoder_;
  uint32_t bitrate_ = 0;
  uint32_t seq_ = 0;
  bool sent_one_ = false;
  bool show_cursor_ = true;
  quon_remote::refine::RefineScheduler scheduler_;
  TileList cache_;
  std::deque<std::pair<uint64_t, uint64_t>> history_;
  std::shared_ptr<const pf::FrameImage> last_sent_;
  // Two levels of optional: the outer says whether a failed encoding is owed, and an inner none
  // means that the whole frame is.
  std::optional<Changes> failed_changes_;
  uint32_t failures_ = 0;
  uint64_t stream_start_us_ = 0;  // mono_us when the current stream began
  bool refine_busy_ = false;
  // Why the waiting frame was held back; both stay set over several passes, so a frame counts once
  // per cause however often the loop woke.
  bool was_held_window_ = false;
  bool was_held_rhythm_ = false;
  PipeStats stats_;

  std::optional<pf::Guard> guard_;
  VideoSender video_;
  std::optional<base::Sender<RefineJob>> jobs_;
};

}  // namespace

void run_pipeline(std::shared_ptr<Session> session, std::shared_ptr<PipeShared> shared, uint32_t display, Size size,
                  uint8_t fps, std::vector<Codec> coding, TileEncoder encode_tile) {
  // Repeats the default of `watch` for callers that start the body directly, since calling an
  // empty `std::function` throws.
  if (!encode_tile) encode_tile = quon_remote::tiles::encode_png;
  Runner(std::move(session), std::move(shared), display, size, fps, std::move(coding), std::move(encode_tile)).run();
}

}  // namespace quon_remote_net::host
