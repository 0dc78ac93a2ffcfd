#pragma once
// Screen capture on GNOME: per capture a thread "quon-capture" reading one screen-cast stream. For one of our own
// virtual monitors it reads the stream the monitor is held by; for any other monitor it makes a screen-cast session
// of its own (RecordMonitor, the pointer as metadata) and consumes its PipeWire node. Mutter sends a frame only
// when something changed; the thread hands the newest one on at most at the wanted rate, scaled (libyuv, never above
// the monitor's mode) into one of at most capture::kQueueDepth buffers, with the stream's damage rectangles when it
// sends them (the whole frame otherwise). The pointer: Mutter draws it into the frames of a capture that asks for it
// and of our own virtual monitors; other captures get it as metadata, which tells whether it is on the display and
// feeds the phone's pointer (quon_os/mutter/cursor.hpp). A capture whose monitor goes away after its start logs,
// tries again every `retry` and stops when asked.
#include <cstdint>
#include <memory>
#include <optional>

#include "quon_os/mutter/stream.hpp"
#include "quon_os/screen.hpp"

namespace quon_os::mutter::capture {

std::unique_ptr<screen::Capture> start(uint32_t display, quon_os::capture::Options options,
                                       quon_os::capture::FrameHandler on_frame,
                                       quon_os::capture::StateHandler on_state = {});

// Capture threads still running.
size_t live_threads();

}  // namespace quon_os::mutter::capture
