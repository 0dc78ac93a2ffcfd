#pragma once
// Screen capture on GNOME: per capture a thread "quon-capture" reading one screen-cast stream. For one of our own
// virtual monitors it reads the stream the monitor is held by; for any other monitor it makes a screen-cast session
// of its own (RecordMonitor, the pointer as metadata) and consumes its PipeWire node. Mutter sends a frame only
// when something changed; the thread hands the newest one on at most at the wanted rate, scaled (libyuv, never above
// the monitor's mode) into one of at most capture::QUEUE_DEPTH buffers, with the stream's damage rectangles when it
// sends them (the whole frame otherwise), and draws the pointer from the cursor metadata when asked. A capture
// whose monitor goes away after its start logs, tries again every `retry` and stops when asked.
#include <cstdint>
#include <memory>

#include "quon_os/screen.hpp"
#include "quon_os/mutter/stream.hpp"

namespace quon_os::mutter::capture {

std::unique_ptr<screen::Capture> start(uint32_t display, quon_os::capture::Options options,
                                       quon_os::capture::FrameHandler on_frame,
                                       quon_os::capture::StateHandler on_state = {});

// Draws a premultiplied ARGB pointer picture over BGRA pixels: the picture's top-left corner at (x, y) of the
// unscaled picture, both scaled by (fx, fy) into `dst` (nearest pixel). The rectangle drawn, clipped to `dst`;
// none when nothing of it is inside.
std::optional<quon_os::capture::RectF> draw_pointer(quon_os::capture::PixelBuffer& dst, const stream::Bitmap& bitmap,
                                                    double x, double y, double fx, double fy);

// Capture threads still running.
size_t live_threads();

}  // namespace quon_os::mutter::capture
