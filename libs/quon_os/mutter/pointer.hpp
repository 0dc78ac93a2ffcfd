#pragma once
// The pointer for the arrange gesture on GNOME: where it is, read from the cursor metadata of the running captures
// (the glasses space captures every monitor it shows), and placing it through the process's remote-desktop
// session. Hiding it is not possible on Wayland: while the gesture holds the mice the desktop's pointer stays
// still instead. Only while the session has the pointer (Capability::Pointer).
#include <cstdint>
#include <optional>

#include "base/clock.hpp"
#include "quon_os/x11/pointer.hpp"

namespace quon_os::mutter::pointer {

// The display under the pointer with the place normalised to it; none when no capture shows the pointer.
std::optional<quon_os::pointer::On> on();
// Moves the pointer to (x, y) of the display, normalised; the first use opens the remote-desktop session and waits
// for its warm-up on `clock`. False when the display is not there or Mutter refuses.
bool warp(uint32_t display, double x, double y, base::Clock& clock);

}  // namespace quon_os::mutter::pointer
