#pragma once
// The renderer's ports over the platform layer (quon_os): screen capture of the X server's displays, and what
// the platform layer already knows of the displays (bounds, pixels, the main display).
#include <string>

#include "quon_render/port.hpp"

namespace quon_render::os {

// Captures of the X server `x_display` (empty: $DISPLAY). Frames are the platform's pixel buffers, shared, not
// copied: a frame goes back to its capture's pool when its last holder lets go.
port::Capture capture_port(std::string x_display = {});

// The displays as the platform layer gives them over the process's shared connection to $DISPLAY: the list
// with the built-in flag, the external ids, names (a monitor's EDID name, or the name given to one of ours),
// bounds, pixels and the main display. `arrange` is left empty until the platform layer can arrange displays
// (the renderer then arranges nothing).
port::Displays displays_port();

}  // namespace quon_render::os
