#pragma once
// Screen capture of one display, whatever the desktop: on X11 the XShm capture (quon_os/x11/capture.hpp), on
// GNOME on Wayland a PipeWire stream of Mutter's screen cast (quon_os/mutter/capture.hpp). Both deliver frames the
// same way: BGRA pixel buffers of the wanted size (never above the display's mode), at most the wanted rate, only
// when something changed (the first frame always), with the changed rectangles when known, whether the pointer is
// on the display, and the frame's age.
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "quon_os/x11/capture.hpp"
#include "quon_remote/platform.hpp"

namespace quon_os::screen {

// A running capture; destroying it stops it, and no handler is called once the destructor has returned.
class Capture {
 public:
  virtual ~Capture() = default;
  // Changes the wanted size and rate (fps 0 taken as 1).
  virtual void configure(uint32_t width, uint32_t height, uint32_t fps) = 0;
  // The start result, awaited at most `timeout`.
  virtual base::Result<void> wait_started(std::chrono::nanoseconds timeout) = 0;
};

// Starts capturing `display` and returns at once; the start result reaches `on_state` (once) and the capture's
// own slot: "ese monitor no está" for an unknown or inactive display. `options.x_display` counts on X11 only.
std::unique_ptr<Capture> start(uint32_t display, capture::Options options, capture::FrameHandler on_frame,
                               capture::StateHandler on_state = {});

// The phone link's capture: frames adapted by capture::adapt_frame and handed to `on_frame` on the capture's
// thread. Waits capture::kStartTimeout for the start; on an error the capture is stopped and the text returned.
base::Result<quon_remote::platform::Guard> start_capture(uint32_t display,
                                                         quon_remote::platform::CaptureOptions options,
                                                         quon_remote::platform::FrameCallback on_frame);

}  // namespace quon_os::screen
