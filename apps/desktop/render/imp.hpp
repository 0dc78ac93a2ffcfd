#pragma once
// The glasses space as the application opens, switches and closes it.
#include "app.hpp"

namespace quon_app_lib::render::imp {

// The placement step of a changed `anchor` setting (`space`: monitors free in space). The space controller
// feeds the new mode to the monitor manager and switches a running space; until it exists nothing runs, so
// nothing changes here and the stored value acts at the next opening of the space.
void anchor_changed(const AppHandle& app, bool space);

// Closes the glasses space on the main thread and emits "quon://space" false; safe when no space is open. The
// space controller fills in the closing; until it exists no space can be open, so only the event goes out.
void stop(const AppHandle& app);

// On the main thread after the displays changed: refreshes the monitor manager under the space lock with the
// current placement mode. The monitor manager's state comes with the space controller; until then nothing holds
// monitors, so there is nothing to refresh.
void display_reconfigured(const AppHandle& app);

}  // namespace quon_app_lib::render::imp
