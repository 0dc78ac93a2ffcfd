#pragma once
// The renderer's ports over the platform layer (quon_os): screen capture of the desktop's displays (the X
// server's, or GNOME's through Mutter), the displays (what the platform layer knows of them, and their
// arrangement), and the main queue.
#include <memory>
#include <string>

#include "quon_os/damage.hpp"
#include "quon_os/pixel_buffer.hpp"
#include "quon_render/port.hpp"

namespace quon_render::os {

// A platform pixel buffer seen as a renderer frame with the capture's history of changes, holding the buffer for
// as long as the frame lives (not copied).
port::FrameRef frame_of(std::shared_ptr<const quon_os::capture::PixelBuffer> buffer,
                        std::shared_ptr<const quon_os::damage::History> history);

// Captures of the desktop's displays; on X11 of the X server `x_display` (empty: $DISPLAY). Frames are the
// platform's pixel buffers, shared, not copied: a frame goes back to its capture's pool when its last holder
// lets go.
port::Capture capture_port(std::string x_display = {});

// The displays as the platform layer gives them (on X11 over the process's shared connection to $DISPLAY): the
// list with the built-in flag, the external ids, names (a monitor's EDID name, or the name given to one of ours),
// bounds, pixels and the main display; `arrange` places them (RandR, or Mutter's display configuration).
port::Displays displays_port();

// Work posted runs on the thread that iterates GLib's default main context (the application's GTK loop), in
// posting order, never inside `post`.
port::MainQueue main_queue_port();

}  // namespace quon_render::os
