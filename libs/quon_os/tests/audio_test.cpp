// System audio capture against the private PulseAudio server of the test fixture "pulse": tones played into
// its null sinks come back from their monitors.
#include <gtest/gtest.h>

#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/unique.hpp"
#include "quon_os/audio.hpp"
#include "quon_os/os_log.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/tests/frames.hpp"

namespace {

namespace au = quon_os::audio;
using namespace std::chrono_literals;

// One delivery as the handler got it, with left and right samples interleaved. The tests compare
// pts with arrived, so both must count on the same clock.
struct Block {
  std::vector<float> samples;
  uint64_t pts = 0;
  uint64_t arrived = 0;  // monotonic µs
};

uint64_t mono() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Plays a sine of `hz` at `level` into `sink` until destroyed.
class Tone {
 public:
  // The thread takes copies of the arguments, as it outlives the constructor call they were passed
  // to. Nothing sleeps here: pa_simple_write blocks while the stream's buffer is full, which paces
  // the loop.
  Tone(const std::string& server, const std::string& sink, double hz, float level) {
    thread_ = std::thread([=, this] {
      const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
      int err = 0;
      const base::Unique<pa_simple, pa_simple_free> s{pa_simple_new(
          server.c_str(), "quon-test", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &spec, nullptr, nullptr, &err)};
      if (!s) {
        // Set from the thread some time after construction, so failed() says something only once
        // the tone had time to start.
        failed_ = true;
        return;
      }
      std::vector<float> chunk(480 * 2);
      // Counts on across chunks. Starting each 10 ms chunk at zero would break the wave wherever a
      // chunk holds no whole number of periods, and add false crossings.
      uint64_t n = 0;
      while (!stop_) {
        for (size_t i = 0; i < 480; ++i, ++n) {
          const float v = level * float(std::sin(2 * std::numbers::pi * hz * double(n) / 48000));
          chunk[2 * i] = chunk[2 * i + 1] = v;
        }
        if (pa_simple_write(s.get(), chunk.data(), chunk.size() * sizeof(float), &err) < 0) break;
      }
    });
  }
  ~Tone() {
    // The flag is looked at between chunks, so the join waits at most for the write in progress.
    stop_ = true;
    thread_.join();
  }
  bool failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false}, failed_{false};
  std::thread thread_;
};

// The left channel's frequency by zero crossings, and its peak.
void measure(const std::vector<Block>& blocks, double& hz, float& peak) {
  // prev carries over from block to block, so the blocks must follow each other without gaps for
  // the count to be right.
  size_t crossings = 0, frames = 0;
  float prev = 0;
  peak = 0;
  for (const Block& b : blocks) {
    for (size_t i = 0; i < b.samples.size(); i += 2, ++frames) {
      const float v = b.samples[i];
      if ((prev < 0 && v >= 0) || (prev >= 0 && v < 0)) ++crossings;
      prev = v;
      peak = std::max(peak, std::abs(v));
    }
  }
  // A period crosses zero twice. 20 blocks of 240 frames are 4800 frames or 0.1 s, in which 1000
  // Hz gives about 200 crossings: 200 / 2 / 0.1 = 1000.
  hz = frames ? crossings / 2.0 / (double(frames) / 48000) : 0;
}

// Gives each test the private server's address and environment, and skips the test where that
// server is absent.
class PulseAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = quon_os::testing::server_env("pulse");
    if (env_.empty()) GTEST_SKIP() << "no PulseAudio: run through ctest (fixture pulse)";
    ::setenv("XDG_RUNTIME_DIR", env_["XDG_RUNTIME_DIR"].c_str(), 1);
    server_ = env_["PULSE_SERVER"];
  }
  std::string pactl(const std::string& args) {
    // Standard error is joined to the output so that a failed command's message shows up in the
    // assertion that prints it.
    const std::string cmd =
        "XDG_RUNTIME_DIR='" + env_["XDG_RUNTIME_DIR"] + "' PULSE_SERVER='" + server_ + "' pactl " + args + " 2>&1";
    std::string out;
    if (const base::Unique<FILE, ::pclose> p{::popen(cmd.c_str(), "r")}) {
      char buf[256];
      while (size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
    }
    return out;
  }
  au::Options options() const {
    au::Options o;
    o.server = server_;
    return o;
  }
  std::map<std::string, std::string> env_;
  std::string server_;
};

// The test's own connection to the server, ending another client's record stream or its whole connection as
// the server does it (an administrator's kill, a policy module, a crashed client of a routing daemon).
class ServerAdmin {
 public:
  struct Stream {
    uint32_t index = 0, client = 0;
  };

  // Connects on the calling thread, turning the main loop by hand until the context is ready or
  // has failed; ready() tells which. NOAUTOSPAWN keeps the library from starting a server of its
  // own when none answers.
  explicit ServerAdmin(const std::string& server) : loop_(pa_mainloop_new()) {
    ctx_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), "quon-test-admin"));
    if (pa_context_connect(ctx_.get(), server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    for (;;) {
      const pa_context_state_t st = pa_context_get_state(ctx_.get());
      if (st == PA_CONTEXT_READY) ready_ = true;
      if (st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st)) break;
      if (pa_mainloop_iterate(loop_.get(), 1, nullptr) < 0) break;
    }
  }
  ~ServerAdmin() { pa_context_disconnect(ctx_.get()); }
  bool ready() const { return ready_; }

  // The record streams called `name`.
  std::vector<Stream> record_streams(const std::string& name) {
    // Lives on this stack frame while the callback fills it, which works because run() turns the
    // loop until the query is over.
    struct Query {
      std::string name;
      std::vector<Stream> found;
    } q{name, {}};
    run(pa_context_get_source_output_info_list(
        ctx_.get(),
        [](pa_context*, const pa_source_output_info* i, int eol, void* user) {
          auto* q = static_cast<Query*>(user);
          // The list ends with one more call that has eol set and no entry. The name may also be
          // null, so both are ruled out before comparing.
          if (eol != 0 || i == nullptr || i->name == nullptr || q->name != i->name) return;
          q->found.push_back({i->index, i->client});
        },
        &q));
    return q.found;
  }

  bool kill_stream(uint32_t index) { return run_ok(pa_context_kill_source_output(ctx_.get(), index, &on_done, &ok_)); }
  bool kill_client(uint32_t index) { return run_ok(pa_context_kill_client(ctx_.get(), index, &on_done, &ok_)); }

 private:
  static void on_done(pa_context*, int success, void* user) { *static_cast<bool*>(user) = success != 0; }
  // Waits for one request to finish. Callbacks run inside pa_mainloop_iterate on this thread, so
  // what they write needs no lock. A null operation, a request that could not be sent, skips the
  // loop.
  void run(pa_operation* op) {
    const base::Unique<pa_operation, pa_operation_unref> held{op};
    while (op != nullptr && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(loop_.get(), 1, nullptr) < 0) break;
    }
  }
  bool run_ok(pa_operation* op) {
    // Cleared first, so a request that never gets an answer does not report the success of the one
    // before.
    ok_ = false;
    run(op);
    return ok_;
  }

  // Declared before ctx_ so that it is destroyed after it: the context works through this loop's
  // API.
  base::Unique<pa_mainloop, pa_mainloop_free> loop_;
  base::Unique<pa_context, pa_context_unref> ctx_;
  bool ready_ = false;
  bool ok_ = false;
};

// Blocks that hold a tone: those whose peak is near `level`.
bool holds(const std::vector<Block>& blocks, size_t from, size_t n, double hz, float level) {
  // Too few blocks count as no tone yet, so waiting predicates can call this while blocks are
  // still coming in.
  if (blocks.size() < from + n) return false;
  std::vector<Block> part(blocks.begin() + long(from), blocks.begin() + long(from + n));
  double got_hz = 0;
  float peak = 0;
  measure(part, got_hz, peak);
  // Allows 5 % in frequency and 0.05 in peak: for 1000 Hz at 0.5 that is 950 to 1050 Hz and 0.45
  // to 0.55. Silence, or a window in which the tone only begins, falls outside.
  return std::abs(got_hz - hz) < hz * 0.05 && std::abs(peak - level) < 0.05f;
}

TEST_F(PulseAudio, ATonePlayedIntoTheDefaultSinkArrivesInStampedBlocks) {
  EXPECT_TRUE(au::tap_ready(server_));
  quon_os::testing::Frames<Block> got;
  Tone tone(server_, "virt", 1000, 0.5f);
  auto cap = au::AudioCapture::start(
      [&](std::span<const float> s, uint64_t pts) {
        got.push(Block{{s.begin(), s.end()}, pts, mono()});
      },
      5s, options());
  ASSERT_TRUE(cap) << cap.error().message;
  // Wait for the tone to be there, then take 0.5 s of it.
  ASSERT_TRUE(got.wait_until([](const auto& b) {
    // Slides a window of 20 blocks (0.1 s) along in steps of 10. The 120 leaves room for that
    // window and more, so the 100 blocks measured below are sure to be there.
    for (size_t i = 0; i + 20 <= b.size(); i += 10)
      if (holds(b, i, 20, 1000, 0.5f) && b.size() >= i + 120) return true;
    return false;
  }));
  // Stops the capture before the blocks are copied, so the checks see a finished recording.
  cap->reset();
  ASSERT_FALSE(tone.failed());
  const auto blocks = got.all();
  // 480 samples are 240 stereo frames, which is 5 ms at 48000 Hz and the step the stamps are
  // checked against.
  for (const Block& b : blocks) ASSERT_EQ(b.samples.size(), 480u);
  size_t start = 0;
  while (!holds(blocks, start, 20, 1000, 0.5f)) start += 10;
  const std::vector<Block> part(blocks.begin() + long(start), blocks.begin() + long(start + 100));
  double hz = 0;
  float peak = 0;
  measure(part, hz, peak);
  EXPECT_NEAR(hz, 1000, 20);
  EXPECT_NEAR(peak, 0.5, 0.02);
  // Left and right alike, as played.
  for (const Block& b : part)
    for (size_t i = 0; i < b.samples.size(); i += 2) ASSERT_EQ(b.samples[i], b.samples[i + 1]);
  // Stamps rise by about 5 ms a block and lie in the recent past.
  const double step = double(part.back().pts - part.front().pts) / double(part.size() - 1);
  // 100 blocks have 99 steps between them: stamps 495000 µs apart give 5000. The average is
  // checked because single steps may vary.
  EXPECT_NEAR(step, 5000, 250);
  for (size_t i = 1; i < blocks.size(); ++i) EXPECT_GT(blocks[i].pts, blocks[i - 1].pts);
  for (const Block& b : blocks) {
    // No block may be stamped later than it arrived. The difference below is unsigned, so such a
    // stamp would wrap to a huge number and fail there as well.
    EXPECT_LE(b.pts, b.arrived);
    EXPECT_LT(b.arrived - b.pts, 2'000'000u);
  }
}

TEST_F(PulseAudio, ANewDefaultSinkBringsItsOwnSound) {
  const std::string loaded = pactl("load-module module-null-sink sink_name=virt2 rate=48000 channels=2");
  // On success pactl prints the new module's index. An error text makes atoi return 0, which the
  // assertion turns into a failure showing that text.
  const int module = std::atoi(loaded.c_str());
  ASSERT_GT(module, 0) << loaded;
  // Declared outside the inner scope so that it outlives the capture whose handler pushes into it.
  quon_os::testing::Frames<Block> got;
  {
    auto first = std::make_unique<Tone>(server_, "virt", 1000, 0.5f);
    auto cap = au::AudioCapture::start(
        [&](std::span<const float> s, uint64_t pts) {
          got.push(Block{{s.begin(), s.end()}, pts, mono()});
        },
        5s, options());
    ASSERT_TRUE(cap) << cap.error().message;
    auto has = [&](double hz, float level) {
      // Searches from the first block at every call, so the two tones must differ clearly: 3000 Hz
      // at 0.25 cannot be met by what is left of 1000 Hz at 0.5.
      return got.wait_until([&](const auto& b) {
        for (size_t i = 0; i + 20 <= b.size(); i += 10)
          if (holds(b, i, 20, hz, level)) return true;
        return false;
      });
    };
    EXPECT_TRUE(has(1000, 0.5f));
    // The server moves streams along with the default sink: the first tone ends before the switch, and the
    // second plays into the new sink only.
    first.reset();
    Tone second(server_, "virt2", 3000, 0.25f);
    pactl("set-default-sink virt2");
    EXPECT_TRUE(has(3000, 0.25f));
  }
  // Puts the default sink back, since other tests on this server play into "virt" and expect to
  // hear it. The capture and the second tone have ended by now, so nothing uses virt2 when it is
  // unloaded.
  pactl("set-default-sink virt");
  pactl("unload-module " + std::to_string(module));
}

// The server ends our record stream, or our whole connection, while we capture: one "se detuvo" line, then a
// new stream of the same monitor whose blocks carry the sound again.
TEST_F(PulseAudio, AStreamOrConnectionTheServerEndsIsSetUpAgain) {
  enum class End { Stream, Connection };
  for (const End end : {End::Stream, End::Connection}) {
    SCOPED_TRACE(end == End::Stream ? "stream ended" : "connection ended");
    quon_os::testing::Frames<Block> got;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> stops;  // the lines
    size_t blocks_at_stop = 0;       // blocks delivered before the first line
    // Notes each matching line and, at the first, how many blocks had come by then. The line may
    // be written on another thread than the test's, hence the mutex.
    quon_os::os_log::set_journal([&](int, std::string_view line) {
      if (!line.starts_with("[quon-audio] se detuvo (") || !line.ends_with("): se reanuda")) return;
      {
        std::lock_guard lock(mu);
        if (stops.empty()) blocks_at_stop = got.size();
        stops.emplace_back(line);
      }
      cv.notify_all();
    });
    Tone tone(server_, "virt", 1000, 0.5f);
    au::Options o = options();
    o.retry = 20ms;
    auto cap = au::AudioCapture::start(
        [&](std::span<const float> s, uint64_t pts) {
          got.push(Block{{s.begin(), s.end()}, pts, mono()});
        },
        5s, o);
    ASSERT_TRUE(cap) << cap.error().message;
    // Looks only at blocks from `from` on, so that sound recorded before the interruption cannot
    // pass for sound after it.
    auto tone_after = [&](size_t from) {
      return got.wait_until([&](const auto& b) {
        for (size_t i = from; i + 20 <= b.size(); i += 10)
          if (holds(b, i, 20, 1000, 0.5f)) return true;
        return false;
      });
    };
    // The stream must be carrying sound before it is ended, or the test would not show a recovery.
    ASSERT_TRUE(tone_after(0));

    ServerAdmin admin(server_);
    ASSERT_TRUE(admin.ready());
    const auto before = admin.record_streams("Quonix");
    // Exactly one, so that the index used next belongs to this capture and not to one left by an
    // earlier test.
    ASSERT_EQ(before.size(), 1u);
    // Killing the stream leaves its client connected; killing the client takes the stream along.
    // Hence a new stream index is expected in both rounds, but a new client index only in the
    // second.
    ASSERT_TRUE(end == End::Stream ? admin.kill_stream(before[0].index) : admin.kill_client(before[0].client));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !stops.empty(); }));
    }
    // Every block after the line comes from the new stream.
    size_t from = 0;
    {
      std::lock_guard lock(mu);
      from = blocks_at_stop;
    }
    EXPECT_TRUE(tone_after(from));
    const auto after = admin.record_streams("Quonix");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0].index, before[0].index);
    if (end == End::Connection) {
      EXPECT_NE(after[0].client, before[0].client);
    }
    cap->reset();
    // Taken out once the capture has stopped, and before the locals the hook refers to go out of
    // scope at the end of this round.
    quon_os::os_log::set_journal({});
    {
      std::lock_guard lock(mu);
      // More than one line would mean that the capture stopped again after it was set up anew.
      EXPECT_EQ(stops.size(), 1u) << stops.back();
    }
    // Stamps keep rising across the new stream.
    const auto blocks = got.all();
    for (size_t i = 1; i < blocks.size(); ++i) EXPECT_GT(blocks[i].pts, blocks[i - 1].pts) << i;
  }
}

// Destroying the guard must wait for a handler that is still running. `gone` is set only after
// that, so a handler that sees it set ran too late.
TEST_F(PulseAudio, NoHandlerRunsOnceTheGuardIsGone) {
  Tone tone(server_, "virt", 1000, 0.5f);
  std::atomic<bool> gone{false}, late{false};
  std::atomic<int> blocks{0};
  auto guard = au::start_audio(
      [&](std::span<const float>, uint64_t) {
        if (gone) late = true;
        ++blocks;
      },
      base::system_clock(), server_);
  ASSERT_TRUE(guard) << guard.error().message;
  while (blocks < 20) std::this_thread::sleep_for(1ms);
  { auto g = std::move(*guard); }
  gone = true;
  // The count backs up the flag: it also must not move during the pause.
  const int seen = blocks;
  std::this_thread::sleep_for(100ms);  // room for a stray delivery; the verdict is the flag
  EXPECT_FALSE(late);
  EXPECT_EQ(blocks, seen);
}

// Here the capture is destroyed from inside its own handler, where waiting for that handler to
// return would block for good.
TEST_F(PulseAudio, AHandlerMayStopItsOwnCapture) {
  Tone tone(server_, "virt", 1000, 0.5f);
  std::unique_ptr<au::AudioCapture> cap;
  std::mutex mu;
  std::atomic<int> calls{0};
  quon_os::testing::Frames<int> stopped;
  auto started = au::AudioCapture::start(
      [&](std::span<const float>, uint64_t) {
        ++calls;
        std::lock_guard lock(mu);
        // Blocks may arrive before the test has stored the capture; those calls are only counted.
        // The first call that finds it stored destroys it.
        if (cap) {
          cap.reset();
          // Runs after the capture is gone, so the handler and what it refers to must stay valid
          // until this call returns.
          stopped.push(1);
        }
      },
      5s, options());
  ASSERT_TRUE(started) << started.error().message;
  {
    std::lock_guard lock(mu);
    // Stored under the mutex, as the handler may be looking at cap on another thread at this
    // moment.
    cap = std::move(*started);
  }
  ASSERT_TRUE(stopped.wait_count(1));
  // Read after the handler has reported the stop, so a higher number later would be a delivery
  // from a stopped capture.
  const int at_stop = calls;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, at_stop);
}

// Needs no PulseAudio server, so it also runs without the fixture. Both addresses are local
// sockets in a directory of its own, named after the process id to keep parallel runs apart.
TEST(Audio, AServerThatRefusesAnswersAtOnceAndOneThatNeverAnswersTimesOut) {
  const auto dir = std::filesystem::temp_directory_path() / ("quon-audio-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  au::Options refused;
  // No socket exists at this path, so connecting fails straight away.
  refused.server = "unix:" + (dir / "nobody").string();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = au::AudioCapture::start([](std::span<const float>, uint64_t) {}, 5s, refused);
  ASSERT_FALSE(r);
  // 4 s lies below the 5 s limit given to start, so passing means that the refusal itself ended
  // the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);  // an answer, not the time-out
  EXPECT_NE(r.error().message, "la captura no contestó");
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_FALSE(au::tap_ready(refused.server));

  // A socket that takes connections and never says a word.
  const std::string path = (dir / "silent").string();
  base::Fd fd{::socket(AF_UNIX, SOCK_STREAM, 0)};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path has to fit sun_path, as snprintf cuts off what is too long and the bind would then
  // use another name than the client.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept: the kernel completes connections from the backlog, so the client gets
  // through and then waits for a reply.
  ASSERT_EQ(::listen(fd.get(), 8), 0);
  au::Options silent;
  silent.server = "unix:" + path;
  // This wait is used up in full, so the limit is short.
  auto s = au::AudioCapture::start([](std::span<const float>, uint64_t) {}, 100ms, silent);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "la captura no contestó");
  // The kind is checked beside the text, as callers can tell a time-out from a refusal by it.
  EXPECT_EQ(s.error().kind, base::ErrorKind::Timeout);
  fd.reset();
  std::filesystem::remove_all(dir);
  au::ask();  // nothing to ask on Linux; must not block or fail
}

}  // namespace
