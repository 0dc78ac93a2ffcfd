#pragma once
// The display pipelines of a session: for each watched display the platform captures frames of the size the
// phone asked for, one thread ("quon-monitor-<id>") encodes the newest frame, paces the sends by the session's
// pacer and hands the messages to the display's video stream, and a refine worker ("quon-nitido-<id>") turns
// areas that stopped changing into lossless PNG tiles that the pipeline thread sends on the same stream. A
// display that no encoder can serve, but whose phone takes tiles, is streamed as PNG tiles only.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quon_remote/msg.hpp"
#include "quon_remote/platform.hpp"
#include "quon_remote/region.hpp"

namespace quon_remote_net::host {

struct Session;

using quon_remote::region::Rect;

// Encoded tiles: each rectangle with its PNG file.
using TileList = std::vector<std::pair<Rect, std::vector<uint8_t>>>;

// Makes a PNG file of RGB bytes; an empty result is a failure. quon_remote::tiles::encode_png unless a test
// stands in.
using TileEncoder = std::function<std::vector<uint8_t>(std::span<const uint8_t> rgb, uint16_t width, uint16_t height)>;

// The result of one refine job.
struct TileBatch {
  TileList send;            // chosen for sending
  TileList rest;            // encoded but left out by the byte budget
  std::vector<Rect> retry;  // blocks whose pixels could not be read or whose PNG failed: refined again later
  uint64_t stamp = 0;       // mono_us time at which the job was made
};

// One job for the refine worker.
struct RefineJob {
  std::vector<Rect> due;                                           // blocks taken from the scheduler
  TileList cache;                                                  // tiles encoded earlier and still valid
  std::shared_ptr<const quon_remote::platform::FrameImage> frame;  // the frame last sent to the phone
  uint64_t budget = 0;                                             // bytes the tiles may take
  uint64_t stamp = 0;                                              // mono_us time of the job
};

// What a pipeline's threads and capture callback share. The pipeline thread sleeps on `cv`.
struct PipeShared {
  std::mutex mu;
  std::condition_variable cv;
  quon_remote::region::Region dirty;                               // changed since the last encoded frame
  std::optional<TileBatch> tiles;                                  // the worker's latest batch, not yet sent
  std::shared_ptr<const quon_remote::platform::FrameImage> frame;  // newest captured frame; kept after encoding
  uint64_t captured_us = 0;                                        // capture time of `frame`, mono_us
  bool cursor_on = false;                                          // the newest frame has the pointer
  bool pending = false;                                            // a captured frame is not encoded yet
  bool full = false;  // a captured frame reported no changed rectangles: the whole frame changed
  bool key = false;   // a key frame was asked for
  bool stop = false;  // the pipeline is to end
  // Requested with `stop`: frees a send blocked on the full video queue, which only the run time drains.
  std::stop_source stopper;
};

// Counters of the pipeline thread for its periodic report.
struct PipeStats {
  std::string last_error;
  uint64_t period_start_us = 0;  // 0 until the first report call
  uint64_t wait_sum_us = 0;      // capture to start of encoding
  uint64_t wait_max_us = 0;
  uint64_t encode_sum_us = 0;  // inside Encoder::encode
  uint64_t encode_max_us = 0;
  uint32_t frames = 0;
  uint32_t held_window = 0;
  uint32_t held_rhythm = 0;
  uint32_t batches = 0;
  uint32_t failed = 0;
  uint32_t bitrate = 0;  // bits per second
};

// The session's handle of one running pipeline. Dropped without `stop`, its thread is left to end by itself
// (it does once the session is closed).
class Pipeline {
 public:
  Pipeline() = default;
  Pipeline(std::shared_ptr<PipeShared> s, std::optional<std::thread> t) : shared(std::move(s)), thread(std::move(t)) {}
  Pipeline(Pipeline&&) noexcept = default;
  Pipeline& operator=(Pipeline&& o) noexcept;
  ~Pipeline();

  // Sets `stop`, wakes the thread (a send blocked on the full video queue gives up) and waits for it to end.
  void stop() &&;

  std::shared_ptr<PipeShared> shared;
  std::optional<std::thread> thread;  // none when the thread could not be started
};

// ---- the sizes and choices a watch makes ----

struct Size {
  uint16_t width = 0;
  uint16_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The capture size of a display of `display_w` x `display_h` pixels watched at `want_w` x `want_h`: the request
// turned to the display's orientation, each side clamped to 64..4096, the display scaled down (never up) to fit
// it, each side even and at least 2.
Size capture_size(uint32_t display_w, uint32_t display_h, uint16_t want_w, uint16_t want_h);
// The frame rate asked for, clamped to 1..120.
uint8_t capture_fps(uint8_t fps);
// The phone's codings in its order that the platform can encode, then Tiles when the phone takes it.
std::vector<quon_remote::msg::Codec> coding_list(std::span<const quon_remote::msg::Codec> phone,
                                                 std::span<const quon_remote::msg::Codec> platform);
// The encoder's new bit rate for the display's share, or none when the change is not worth making: the target
// is the share, at least 500,000; it is applied when it differs from `current` by more than a tenth of it.
std::optional<uint32_t> retarget_bitrate(uint32_t current, uint32_t share);
// Bytes a refine job may take: what the share allows in 200 ms less what the frames of that time took.
uint64_t refine_budget(uint32_t share_bps, uint64_t recent_bytes);

// ---- the pipeline ----

// Starts (or restarts) the pipeline of `display` for the phone's request; returns once its thread runs.
// Failures are told only through events. `encode_tile` defaults to quon_remote::tiles::encode_png.
void watch(Session& session, uint32_t display, uint16_t width, uint16_t height, uint8_t fps,
           TileEncoder encode_tile = {});

// The capture callback's work: the frame becomes the newest, its changes join the region, the thread wakes.
void on_capture(PipeShared& shared, const quon_remote::platform::CapturedFrame& frame, uint64_t now_us);

// The body of a pipeline thread.
void run_pipeline(std::shared_ptr<Session> session, std::shared_ptr<PipeShared> shared, uint32_t display, Size size,
                  uint8_t fps, std::vector<quon_remote::msg::Codec> coding, TileEncoder encode_tile);

}  // namespace quon_remote_net::host
