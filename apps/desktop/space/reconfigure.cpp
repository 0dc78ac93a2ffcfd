/*
 * Connects the machine's display-change hook to refresh_monitors, and does nothing where no hook
 * is provided.
 */
#include "space/reconfigure.hpp"

#include "space/space.hpp"

namespace quon_app_lib::space {

void watch_reconfigure(const AppHandle& app) {
  Machine& m = machine_of(app);
  if (!m.install_reconfigure) return;
  (void)m.install_reconfigure([app] { refresh_monitors(app); });
}

}  // namespace quon_app_lib::space
