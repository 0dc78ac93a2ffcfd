#pragma once
// The display-reconfiguration watch: every change of the X server's display configuration brings the monitor
// manager up to date (a SpaceMode event on the main thread, which also repairs display modes).
#include "shell/app.hpp"

namespace quon_app_lib::space {

// Installs the handler once per process (later calls change nothing); the handler posts refresh_monitors.
void watch_reconfigure(const AppHandle& app);

}  // namespace quon_app_lib::space
