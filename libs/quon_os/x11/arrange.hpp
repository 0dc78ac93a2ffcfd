#pragma once
// The arrange chord: holding Control and Alt (without Super; Shift and the locks ignored) and moving the mouse
// arranges the virtual monitors. A thread with a connection of its own follows XInput2 raw events (raw deltas
// keep coming at the screen's edge) and, while the chord is held, grabs the pointer, buttons 1 and 3 and the R
// key so those events never reach other programs (the pointer as soon as another program holding it lets go). The
// compositor polls the accumulated movement (the shared `Tap`). Only for the X11 backend: under Mutter every call
// answers "not possible".

#include <string_view>

#include "quon_os/arrange.hpp"

namespace quon_os::arrange {

// Starts the event thread once per process (x_display: the server, $DISPLAY when empty); later calls only
// enable it. False when the server or XInput2 is missing; nothing is remembered then, so a later call tries
// again.
bool start(std::string_view x_display = {});
// Off: every event passes and nothing is grabbed.
void enable(bool on);
// The accumulated state; the chord counts only while the keyboard's live modifiers still form it.
Poll poll();
// Whether the modifiers held right now form the chord.
bool chord_held();

}  // namespace quon_os::arrange
