#pragma once
// The glasses space as the application opens, switches and closes it.
#include "app.hpp"

namespace quon_app_lib::render::imp {

// The placement step of a changed `anchor` setting (`space`: monitors free in space). The space controller
// feeds the new mode to the monitor manager and switches a running space; until it exists nothing runs, so
// nothing changes here and the stored value acts at the next opening of the space.
void anchor_changed(const AppHandle& app, bool space);

}  // namespace quon_app_lib::render::imp
