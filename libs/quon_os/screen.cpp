/*
 * Starts a screen capture on the backend the session uses, Mutter or X11, behind one interface.
 * start_capture builds on start: it converts frames for the platform's callback, waits for the
 * capture to begin and returns a guard that owns it.
 */
#include "quon_os/screen.hpp"

#include "quon_os/mutter/capture.hpp"
#include "quon_os/session.hpp"

namespace quon_os::screen {
namespace {

namespace pf = quon_remote::platform;

// Adapts the X11 capture to this namespace's interface and owns it, so destroying the wrapper
// destroys the capture.
class X11Capture final : public Capture {
 public:
  explicit X11Capture(std::unique_ptr<capture::Capture> c) : c_(std::move(c)) {}
  void configure(uint32_t width, uint32_t height, uint32_t fps) override { c_->configure(width, height, fps); }
  base::Result<void> wait_started(std::chrono::nanoseconds timeout) override { return c_->wait_started(timeout); }

 private:
  std::unique_ptr<capture::Capture> c_;
};

}  // namespace

std::unique_ptr<Capture> start(uint32_t display, capture::Options options, capture::FrameHandler on_frame,
                               capture::StateHandler on_state) {
  if (session::is_mutter())
    return mutter::capture::start(display, std::move(options), std::move(on_frame), std::move(on_state));
  return std::make_unique<X11Capture>(
      capture::start(display, std::move(options), std::move(on_frame), std::move(on_state)));
}

base::Result<pf::Guard> start_capture(uint32_t display, pf::CaptureOptions options, pf::FrameCallback on_frame) {
  capture::Options o;
  o.width = options.width;
  o.height = options.height;
  o.fps = options.fps;
  o.show_cursor = options.show_cursor;
  auto handler = [cb = std::move(on_frame)](std::shared_ptr<const capture::PixelBuffer> buffer,
                                            const capture::FrameInfo& info) {
    // A frame for which adapt_frame gives no result is skipped.
    if (auto frame = capture::adapt_frame(std::move(buffer), info)) cb(*frame);
  };
  auto cap = screen::start(display, std::move(o), std::move(handler));
  // On failure the local `cap` is destroyed on return, so no capture object outlives the error.
  if (auto r = cap->wait_started(capture::kStartTimeout); !r) return std::unexpected(r.error());
  // The lambda is mutable because reset() changes the pointer it captured.
  return pf::Guard([cap = std::move(cap)]() mutable { cap.reset(); });
}

}  // namespace quon_os::screen
