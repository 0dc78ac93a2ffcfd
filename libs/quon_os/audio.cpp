/*
 * Asks the sound server for its default output, records that output's monitor and cuts what
 * arrives into fixed blocks, each with its capture time. Control passes through libpulse callbacks
 * on the loop's thread: context ready, server info, sink info, record, stream ready, then reads. A
 * failure before the start result goes to the waiting caller; a later one drops the broken stream
 * or connection and arms a timer that enters the chain again. Once the loop runs, Shared's
 * libpulse objects change only on its thread or under its lock. tap_ready follows the same chain
 * as far as the sink info, on a loop of its own.
 */
#include "quon_os/audio.hpp"

#include <pulse/pulseaudio.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/thread.hpp"
#include "base/unique.hpp"
#include "quon_os/os_log.hpp"
#include "quon_os/x11/capture.hpp"

namespace quon_os::audio {

namespace pf = quon_remote::platform;

namespace {

void diag(int level, std::string_view text) { os_log::write(level, fmt::format("[quon-audio] {}", text)); }

uint64_t mono_us(base::Clock& clock) { return clock.now_ns() / 1000; }

// libpulse takes a null server as its default one. The pointer borrows from the string, which must
// outlive the call.
const char* server_or_null(const std::string& server) { return server.empty() ? nullptr : server.c_str(); }

// The error is kept in the context, so it has to be read before drop_context releases it.
std::string context_error(pa_context* c) { return pa_strerror(pa_context_errno(c)); }

using Loop = base::Unique<pa_threaded_mainloop, pa_threaded_mainloop_free>;
using Context = base::Unique<pa_context, pa_context_unref>;
using Stream = base::Unique<pa_stream, pa_stream_unref>;
using Operation = base::Unique<pa_operation, pa_operation_unref>;

// An operation whose end nobody waits for: our reference goes now, its callback still comes.
void let_run(pa_operation* op) { const Operation ours{op}; }

}  // namespace

// Callbacks get this object's address as their user pointer, so it stays put on the heap and only
// its unique_ptr moves.
struct AudioCapture::Shared {
  SamplesHandler on_samples;
  Options options;
  capture::StartSlot slot;

  // Declared before ctx and stream, so it is destroyed after them: both work through the loop's
  // API.
  Loop loop;
  Context ctx;
  Stream stream;
  // Null when no retry is pending; schedule_retry relies on that to keep to a single timer.
  pa_time_event* retry_timer = nullptr;
  bool stopped = false;   // under the loop's lock
  bool reported = false;  // the start result is out
  // Set before the stream connects and cleared with it, so a retry on the same output does not
  // look like "already recording".
  std::string monitor;    // the source recorded now

  // The block being filled.
  std::vector<float> block = std::vector<float>(kBlockFrames * kChannels);
  // Below kBlockFrames between fragments: a part-filled block waits for the next one. Dropping the
  // stream discards it, so no block mixes two streams.
  uint32_t filled = 0;  // frames
  uint64_t block_pts = 0;
  // The stream's clock: frames read since it was set up, and the monotonic time of its frame 0. That time is
  // the earliest that any fragment's reading (now less the latency) allows, for a late delivery only makes a
  // reading later; it may creep later by 200 ppm of the time read, so that a sound clock slower than the
  // monotonic one is followed.
  uint64_t frames_read = 0;
  // Empty until the first fragment of a stream. Signed, because the latency and the time read are
  // subtracted from the clock.
  std::optional<int64_t> origin;

  // Delay statistics since the last report.
  double late_sum = 0, late_max = 0;
  uint32_t late_n = 0;
  std::optional<uint64_t> late_logged_at;

  pa_mainloop_api* api() { return pa_threaded_mainloop_get_api(loop.get()); }

  // Only the first result counts. A stream that becomes ready again after a retry calls this too,
  // with no effect.
  void report(bool ok, const std::string& text) {
    if (reported) return;
    reported = true;
    if (!ok) diag(2, text);
    slot.on_state(ok, text);
  }

  // --- connection ---------------------------------------------------------------------------------------

  void connect_context() {
    ctx.reset(pa_context_new(api(), "Quonix"));
    // Both callbacks are in place before the connection starts, so no change of state goes unseen.
    pa_context_set_state_callback(ctx.get(), &Shared::on_context_state, this);
    pa_context_set_subscribe_callback(ctx.get(), &Shared::on_event, this);
    if (pa_context_connect(ctx.get(), server_or_null(options.server), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      failed(context_error(ctx.get()));
    }
  }

  void drop_stream() {
    if (!stream) return;
    // The callbacks go first: otherwise the end of our own disconnect would reach on_stream_state
    // as TERMINATED and be treated as a failure.
    pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
    pa_stream_set_read_callback(stream.get(), nullptr, nullptr);
    pa_stream_disconnect(stream.get());
    stream.reset();
    monitor.clear();
    filled = 0;
  }

  void drop_context() {
    // The stream belongs to the context, so it goes first. The context's callbacks are then
    // cleared for the same reason as the stream's.
    drop_stream();
    if (!ctx) return;
    pa_context_set_state_callback(ctx.get(), nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx.get(), nullptr, nullptr);
    pa_context_disconnect(ctx.get());
    ctx.reset();
  }

  void drop_timer() {
    if (retry_timer != nullptr) api()->time_free(retry_timer);
    retry_timer = nullptr;
  }

  void shut() {
    // Raised before anything is released, so that a callback still on its way turns back at its
    // check.
    stopped = true;
    drop_timer();
    drop_context();
  }

  // A failure: the start's result before the start, a retry after it.
  void failed(const std::string& text) {
    if (stopped) return;
    // No retry is armed before the start result is out: start() returns the error and its
    // AudioCapture tears everything down.
    if (!reported) {
      report(false, text);
      return;
    }
    diag(2, fmt::format("se detuvo ({}): se reanuda", text));
    // A context that is still ready can carry a new stream, so only the stream is dropped.
    // Otherwise the connection is rebuilt as well.
    const bool context_lost = !ctx || pa_context_get_state(ctx.get()) != PA_CONTEXT_READY;
    if (context_lost) {
      drop_context();
    } else {
      drop_stream();
    }
    schedule_retry();
  }

  void schedule_retry() {
    // Failures that come during one pause share the timer already armed.
    if (retry_timer != nullptr) return;
    timeval tv{};
    pa_gettimeofday(&tv);  // libpulse's loop runs its timers on the machine's wall clock, so the deadline is on it
    // Milliseconds to microseconds: a retry of 1000 ms adds 1,000,000.
    pa_timeval_add(&tv, static_cast<pa_usec_t>(options.retry.count()) * 1000);
    retry_timer = api()->time_new(api(), &tv, &Shared::on_retry, this);
  }

  static void on_retry(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* user) {
    auto* s = static_cast<Shared*>(user);
    api->time_free(e);
    // Cleared before reconnecting, so that a failure inside connect_context can arm the next
    // timer.
    s->retry_timer = nullptr;
    if (s->stopped) return;
    // failed() left either no context, which means connecting afresh, or a ready one that only
    // needs a new stream.
    if (!s->ctx) {
      s->connect_context();
    } else {
      s->look_at_server();
    }
  }

  static void on_context_state(pa_context* c, void* user) {
    auto* s = static_cast<Shared*>(user);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        // The subscription belongs to this context, so each new connection makes its own. The
        // query after it starts the first recording, without waiting for an event.
        let_run(pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
        s->look_at_server();
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        s->failed(context_error(c));
        break;
      default:
        break;
    }
  }

  // The server's settings changed (a new default output among them).
  static void on_event(pa_context*, pa_subscription_event_type_t, uint32_t, void* user) {
    // The event does not say which setting changed. on_sink_info compares monitors, so an
    // unrelated change leaves the running stream alone.
    static_cast<Shared*>(user)->look_at_server();
  }

  void look_at_server() {
    if (stopped || !ctx) return;
    let_run(pa_context_get_server_info(ctx.get(), &Shared::on_server_info, this));
  }

  static void on_server_info(pa_context* c, const pa_server_info* info, void* user) {
    auto* s = static_cast<Shared*>(user);
    if (s->stopped) return;
    if (info == nullptr || info->default_sink_name == nullptr) {
      s->failed("sin salida de sonido");
      return;
    }
    // The server info only names the default sink; its monitor's name takes this second query.
    let_run(pa_context_get_sink_info_by_name(c, info->default_sink_name, &Shared::on_sink_info, s));
  }

  static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* s = static_cast<Shared*>(user);
    // libpulse calls this once per entry with eol 0, then once more with a positive eol at the end
    // or a negative one on error. Only the negative one is a failure.
    if (s->stopped || eol != 0) {
      if (eol < 0 && !s->stopped) s->failed("sin salida de sonido");
      return;
    }
    if (info == nullptr || info->monitor_source_name == nullptr) {
      s->failed("la salida no tiene monitor");
      return;
    }
    // Also true of a stream still being set up, since record() stores the name before connecting.
    if (info->monitor_source_name != s->monitor) s->record(info->monitor_source_name);
  }

  // --- the stream ---------------------------------------------------------------------------------------

  void record(const std::string& source) {
    drop_stream();
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
    stream.reset(pa_stream_new(ctx.get(), "Quonix", &spec, nullptr));
    if (!stream) {
      failed(context_error(ctx.get()));
      return;
    }
    monitor = source;
    // The sample count and its origin belong to one stream; keeping the old ones would stamp the
    // new stream's blocks on the wrong timeline.
    frames_read = 0;
    origin.reset();
    pa_stream_set_state_callback(stream.get(), &Shared::on_stream_state, this);
    pa_stream_set_read_callback(stream.get(), &Shared::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // One block per fragment: 240 frames x 2 channels x 4 bytes = 1920 bytes, or 5 ms.
    // PA_STREAM_ADJUST_LATENCY asks the server to fit the source's latency to this, and the timing
    // flags keep pa_stream_get_latency supplied.
    attr.fragsize = kBlockFrames * kChannels * sizeof(float);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_record(stream.get(), source.c_str(), &attr, flags) < 0) failed(context_error(ctx.get()));
  }

  static void on_stream_state(pa_stream* st, void* user) {
    auto* s = static_cast<Shared*>(user);
    switch (pa_stream_get_state(st)) {
      case PA_STREAM_READY:
        diag(3, fmt::format("capturando el sonido del sistema ({})", s->monitor));
        s->report(true, "");
        break;
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED:
        s->failed(context_error(pa_stream_get_context(st)));
        break;
      default:
        break;
    }
  }

  static void on_read(pa_stream* st, size_t, void* user) {
    auto* s = static_cast<Shared*>(user);
    const Stream held{pa_stream_ref(st)};  // the stream may be dropped by a handler below
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      // Zero bytes means the buffer is empty, and then there is nothing to drop.
      if (pa_stream_peek(st, &data, &bytes) < 0 || bytes == 0) break;
      // Null data with a nonzero size is a hole in the recording: it skips take() but must still
      // be dropped for the read to advance.
      if (data != nullptr && !s->stopped) s->take(st, static_cast<const uint8_t*>(data), bytes);
      // The fragment's memory is valid until this call, so take() copies the samples out before
      // it.
      pa_stream_drop(st);
      if (s->stopped || s->stream.get() != st) break;
    }
  }

  // One fragment read from the server: cut into blocks, each stamped with its first frame's time.
  void take(pa_stream* st, const uint8_t* data, size_t bytes) {
    constexpr size_t kFrame = kChannels * sizeof(float);
    const size_t frames = bytes / kFrame;
    pa_usec_t latency = 0;
    int negative = 0;
    // No timing information yet, or a negative latency, counts as no delay.
    if (pa_stream_get_latency(st, &latency, &negative) < 0 || negative) latency = 0;
    const auto us_of = [](uint64_t n) { return static_cast<int64_t>(n * 1'000'000 / kRate); };
    // Where this fragment puts frame 0: with now 1,000,000, latency 20,000 and 4,800 frames
    // already read (100,000 µs), it is 880,000.
    const int64_t reading =
        static_cast<int64_t>(mono_us(*options.clock)) - static_cast<int64_t>(latency) - us_of(frames_read);
    // A 240-frame fragment lasts 5,000 µs, so the origin may rise by 1 µs. From 880,000, a late
    // reading of 883,000 gives 880,001, while an earlier one of 879,500 is taken as it is.
    origin = origin ? std::min(*origin + us_of(frames) / 5000, reading) : reading;
    size_t done = 0;
    while (done < frames) {
      // Stamped only when a block begins. A 360-frame fragment on an empty block stamps one block
      // at its start and another 5,000 µs later, whose last 120 frames come with the next
      // fragment.
      if (filled == 0) block_pts = static_cast<uint64_t>(std::max<int64_t>(*origin + us_of(frames_read + done), 0));
      const size_t n = std::min<size_t>(kBlockFrames - filled, frames - done);
      std::memcpy(block.data() + size_t{filled} * kChannels, data + done * kFrame, n * kFrame);
      filled += static_cast<uint32_t>(n);
      done += n;
      if (filled == kBlockFrames) {
        filled = 0;
        deliver();
        // The handler may have destroyed the capture, so nothing more of this fragment is
        // delivered.
        if (stopped || stream.get() != st) return;
      }
    }
    // Added after the loop, because the stamps above count from the fragment's first frame.
    frames_read += frames;
  }

  void deliver() {
    const uint64_t now = mono_us(*options.clock);
    // Measured from the block's first frame, so the block's own 5 ms are included. A stamp ahead
    // of the clock counts as 0.
    const double late = now > block_pts ? static_cast<double>(now - block_pts) / 1000.0 : 0.0;
    late_sum += late;
    late_max = std::max(late_max, late);
    ++late_n;
    if (!late_logged_at || now - *late_logged_at >= 5'000'000) {
      diag(3, fmt::format("el sonido llega {:.0f} ms después de capturado (máx {:.0f}), en tandas de {:.0f} ms",
                          late_sum / late_n, late_max, kBlockFrames * 1000.0 / kRate));
      late_sum = late_max = 0;
      late_n = 0;
      late_logged_at = now;
    }
    // The span points into block, which the next samples overwrite: a handler must copy what it
    // wants to keep. It runs with the loop's lock held, so a slow one holds up the connection too.
    on_samples(std::span<const float>(block.data(), block.size()), block_pts);
  }
};

AudioCapture::AudioCapture(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

namespace {

// Stops the loop and frees everything; never on the loop's own thread.
void tear_down(std::unique_ptr<AudioCapture::Shared> s) {
  pa_threaded_mainloop_lock(s->loop.get());
  s->shut();
  pa_threaded_mainloop_unlock(s->loop.get());
  // Must be called unlocked: it waits for the loop's thread, which needs the lock to finish.
  pa_threaded_mainloop_stop(s->loop.get());
  s->loop.reset();
}

}  // namespace

AudioCapture::~AudioCapture() {
  if (!shared_) return;
  if (pa_threaded_mainloop_in_thread(shared_->loop.get())) {
    // From a handler: nothing more is delivered from now on. The stream and the connection are let go from
    // another thread once the handler has returned (a connection closed while its data is held never closes).
    shared_->stopped = true;
    // tear_down waits there for the loop's lock, held by this thread while it runs callbacks, so
    // Shared outlives the handler still on the stack.
    base::spawn_named("quon-audio-stop", [s = std::move(shared_)]() mutable { tear_down(std::move(s)); });
    return;
  }
  tear_down(std::move(shared_));
}

base::Result<std::unique_ptr<AudioCapture>> AudioCapture::start(SamplesHandler on_samples,
                                                                std::chrono::nanoseconds timeout, Options options) {
  auto s = std::make_unique<Shared>();
  s->on_samples = std::move(on_samples);
  s->options = std::move(options);
  s->loop.reset(pa_threaded_mainloop_new());
  if (!s->loop) return base::fail(base::ErrorKind::Io, "sin el bucle de sonido");
  pa_threaded_mainloop_set_name(s->loop.get(), "com.quonix.audio");
  if (pa_threaded_mainloop_start(s->loop.get()) < 0) return base::fail(base::ErrorKind::Io, "sin el bucle de sonido");
  // The loop's thread is already running, so connecting from here needs its lock.
  pa_threaded_mainloop_lock(s->loop.get());
  s->connect_context();
  pa_threaded_mainloop_unlock(s->loop.get());
  // Owned by the capture before the wait, so a refusal or a timeout tears it down through the
  // destructor. The wait itself is unlocked, since the result comes from the loop's thread.
  std::unique_ptr<AudioCapture> capture(new AudioCapture(std::move(s)));
  if (auto r = capture->shared_->slot.wait_started(timeout); !r) return std::unexpected(r.error());
  return capture;
}

bool tap_ready(const std::string& server) {
  struct Query {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> answer;
    void set(bool v) {
      {
        std::lock_guard lock(mu);
        // The first answer stands: after a good sink entry the end of the list calls set(false),
        // which must not undo it.
        if (!answer) answer = v;
      }
      cv.notify_all();
    }
  } q;
  Loop loop{pa_threaded_mainloop_new()};
  if (!loop) return false;
  if (pa_threaded_mainloop_start(loop.get()) < 0) return false;
  pa_threaded_mainloop_lock(loop.get());
  Context ctx{pa_context_new(pa_threaded_mainloop_get_api(loop.get()), "Quonix")};
  pa_context_set_state_callback(
      ctx.get(),
      [](pa_context* c, void* user) {
        auto* q = static_cast<Query*>(user);
        const auto state = pa_context_get_state(c);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) q->set(false);
        if (state != PA_CONTEXT_READY) return;
        let_run(pa_context_get_server_info(
            c,
            [](pa_context* c, const pa_server_info* info, void* user) {
              auto* q = static_cast<Query*>(user);
              if (info == nullptr || info->default_sink_name == nullptr) return q->set(false);
              let_run(pa_context_get_sink_info_by_name(
                  c, info->default_sink_name,
                  [](pa_context*, const pa_sink_info* i, int eol, void* user) {
                    auto* q = static_cast<Query*>(user);
                    if (eol != 0) return q->set(false);
                    q->set(i != nullptr && i->monitor_source_name != nullptr && *i->monitor_source_name != '\0');
                  },
                  q));
            },
            q));
      },
      &q);
  if (pa_context_connect(ctx.get(), server_or_null(server), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) q.set(false);
  pa_threaded_mainloop_unlock(loop.get());
  bool answer = false;
  {
    std::unique_lock lock(q.mu);
    // Waits on q.mu with the loop unlocked, so the callbacks can run. No answer within 2 s counts
    // as no monitor.
    q.cv.wait_for(lock, std::chrono::seconds(2), [&] { return q.answer.has_value(); });
    answer = q.answer.value_or(false);
  }
  pa_threaded_mainloop_lock(loop.get());
  // The callbacks point at q on this stack, so the context is silenced and closed under the lock,
  // and the loop stopped, before returning.
  pa_context_set_state_callback(ctx.get(), nullptr, nullptr);
  pa_context_disconnect(ctx.get());
  ctx.reset();
  pa_threaded_mainloop_unlock(loop.get());
  pa_threaded_mainloop_stop(loop.get());
  loop.reset();
  return answer;
}

void ask() {}

base::Result<pf::Guard> start_audio(pf::AudioCallback on_audio, base::Clock& clock, std::string server) {
  Options o;
  o.server = std::move(server);
  o.clock = &clock;
  auto cap = AudioCapture::start(std::move(on_audio), kStartTimeout, std::move(o));
  if (!cap) return std::unexpected(cap.error());
  // The guard's function owns the capture, and letting it go runs the destructor. Only the clock's
  // address is kept, so the clock must outlive the guard.
  return pf::Guard([cap = std::move(*cap)]() mutable { cap.reset(); });
}

}  // namespace quon_os::audio
