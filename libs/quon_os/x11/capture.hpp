#pragma once
// Screen capture of one display: a thread per capture grabs the display's rectangle of the X root window at
// the wanted rate and hands each changed frame on as a shared BGRA pixel buffer, with the rectangles that
// changed, whether the pointer is on the display, and how old the frame is.
//
// Per capture a thread "com.quonix.capture" with its own X connection (capture_session.hpp): it waits for XDamage
// and pointer notices between ticks and grabs with XShm only the rectangles that changed (capture_grab.hpp): at
// the display's own size straight into one of at most kQueueDepth + 1 shared-memory buffers, each first brought
// to the last frame by copying what changed since its own (quon_os/keeper.hpp); smaller (never above the
// display's current mode) into a picture of the display that is scaled with libyuv into the buffers only in the
// rows a change reaches. It draws the pointer from XFixesGetCursorImage when asked and calls the frame handler. A
// tick with neither damage nor a pointer change grabs, copies and delivers nothing; the first frame always comes.
// A buffer still held by someone is never written; when all are held the tick is skipped and its changes wait. A
// capture whose display goes away after its start logs, retries every second and stops when asked.
//
// Callbacks are called on the capture's thread, one at a time, and never once the Capture's destructor has
// returned; a capture may be destroyed from inside its own handlers.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "quon_os/damage.hpp"
#include "quon_os/pixel_buffer.hpp"
#include "quon_remote/platform.hpp"

namespace quon_os::capture {

// Frames reporting more changed rectangles than this report none (the whole frame may have changed).
inline constexpr size_t kMaxRects = 64;
// How long a start result is awaited.
inline constexpr std::chrono::seconds kStartTimeout{5};

// The result of a start, set from the capture's thread and awaited by the starter.
class StartSlot {
 public:
  // ok: started. Otherwise failed with `text` (decoded as UTF-8, ill-formed bytes replaced). Every store
  // replaces the value and wakes every waiter.
  void on_state(bool ok, std::string_view text);
  // Success once started; the failure's text when failed; "la captura no contestó" (Timeout) when the value is
  // still pending after `timeout`.
  base::Result<void> wait_started(std::chrono::nanoseconds timeout);

 private:
  enum class State { Pending, Started, Failed };
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Pending;
  std::string error_;
};

// A changed rectangle in pixels of the delivered buffer; double, unlike base::Rect, as scale_rects carries it.
struct RectF {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  friend bool operator==(const RectF&, const RectF&) = default;
};

struct FrameInfo {
  std::vector<RectF> rects;  // at most kMaxRects; empty: the whole frame may have changed
  bool cursor = false;       // the pointer is on the display
  uint64_t latency_us = 0;   // from the frame's first damage notice to the end of the grab
  // The capture's frames up to this one (its newest), in the buffer's pixels: what a holder of an earlier frame
  // of this capture must take to have this one.
  std::shared_ptr<const damage::History> history{};
};

using FrameHandler = std::function<void(std::shared_ptr<const PixelBuffer> buffer, const FrameInfo& info)>;
using StateHandler = std::function<void(bool ok, std::string_view text)>;

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The size a capture delivers: `native` (the display's current mode) when a wanted side is 0 or, with a
// known native size, when the wanted size is wider or taller than it; the wanted size otherwise.
Size fit(uint32_t want_width, uint32_t want_height, Size native);

// Changed rectangles of the grabbed display scaled by (fx, fy) into the delivered buffer's pixels; none at all
// when there are more than kMaxRects.
std::vector<RectF> scale_rects(std::span<const RectF> rects, double fx, double fy);

// Draws a pointer picture (premultiplied ARGB, one value in each unsigned long, as the X server gives it) over BGRA
// pixels with its top-left corner at (x, y); what falls outside is left out.
void draw_cursor(uint8_t* pixels, uint32_t stride, uint32_t width, uint32_t height, const unsigned long* argb_pixels,
                 uint32_t cursor_width, uint32_t cursor_height, int64_t x, int64_t y);

// Copies BGRA pixels of `width` x `height` into `dst`, scaled (bilinear, libyuv) when the sizes differ.
void copy_scaled(const uint8_t* src, uint32_t stride, uint32_t width, uint32_t height, PixelBuffer& dst);

struct Options {
  uint32_t width = 0;  // 0 x 0: the display's native size
  uint32_t height = 0;
  uint32_t fps = 1;  // 0 is taken as 1
  bool show_cursor = false;
  std::string x_display;                  // the X server; empty: $DISPLAY
  std::chrono::milliseconds retry{1000};  // pause before starting again after the display went away
};

// What a capture moved since it started: an unchanged display moves nothing.
struct Counts {
  uint64_t grab_requests = 0;  // grabs asked of the X server
  uint64_t grabbed_bytes = 0;  // pixel bytes it wrote
  uint64_t frames = 0;         // frames handed on
  uint64_t copied_bytes = 0;   // pixel bytes copied (or scaled) into buffers beyond the grabs
  friend bool operator==(const Counts&, const Counts&) = default;
};

// A running capture; destroying it stops it.
class Capture {
 public:
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Changes the wanted size and rate (fps 0 taken as 1); applied at the next tick.
  void configure(uint32_t width, uint32_t height, uint32_t fps);
  // The start result, awaited at most `timeout` (starters wait kStartTimeout).
  base::Result<void> wait_started(std::chrono::nanoseconds timeout);
  Counts counts() const;

  struct Shared;

 private:
  friend std::unique_ptr<Capture> start(uint32_t, Options, FrameHandler, StateHandler);
  explicit Capture(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Starts capturing display `display` (a RandR output id) and returns at once; the start result reaches
// `on_state` (once) and the Capture's own slot: "ese monitor no está" for an unknown or inactive display, the
// X server's failure when it cannot be opened.
std::unique_ptr<Capture> start(uint32_t display, Options options, FrameHandler on_frame, StateHandler on_state = {});

// Capture threads still running (a thread left behind by a stop that did not wait ends on its own).
size_t live_threads();

// The phone link's frame: the buffer as its image, the rectangles in the buffer's pixels, rounded outwards and
// clipped to it. The buffer is the size the capture delivers, which is not the asked size once the display's
// mode is below it. None (the frame is dropped) when the frame reported changed rectangles of positive size and
// none survives.
std::optional<quon_remote::platform::CapturedFrame> adapt_frame(std::shared_ptr<const PixelBuffer> buffer,
                                                                const FrameInfo& info);

// The phone link's image of one captured buffer, with its capture's frames up to it when the capture keeps them
// (FrameInfo::history): an encoder holding an earlier frame of that capture converts only what changed since.
class OsFrame final : public quon_remote::platform::FrameImage {
 public:
  explicit OsFrame(std::shared_ptr<const PixelBuffer> buffer, std::shared_ptr<const damage::History> history = {})
      : buffer_(std::move(buffer)), history_(std::move(history)) {}
  uint16_t width() const override;
  uint16_t height() const override;
  // Empty for an empty rectangle and for one the buffer cannot give (never zero bytes that would pass for
  // black pixels).
  std::vector<uint8_t> read_rgb(quon_remote::region::Rect r) const override;
  // A `const OsFrame*`.
  std::any as_any() const override;
  const std::shared_ptr<const PixelBuffer>& buffer() const { return buffer_; }
  // Null when the capture keeps none: the frame counts as wholly changed.
  const std::shared_ptr<const damage::History>& history() const { return history_; }

 private:
  std::shared_ptr<const PixelBuffer> buffer_;
  std::shared_ptr<const damage::History> history_;
};

// The platform's capture: frames of `display` at the options' size, rate and pointer drawing, adapted by
// adapt_frame and handed to `on_frame` on the capture's thread. Waits kStartTimeout for the start; on an error
// the capture is stopped and the text returned. The guard stops the capture.
base::Result<quon_remote::platform::Guard> start_capture(uint32_t display,
                                                         quon_remote::platform::CaptureOptions options,
                                                         quon_remote::platform::FrameCallback on_frame,
                                                         std::string x_display = {});

}  // namespace quon_os::capture
