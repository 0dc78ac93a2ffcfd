// The set-up of an opened space and the return of the user's screen size.
#include <cmath>
#include <optional>

#include "base/log.hpp"
#include "glasses/link.hpp"
#include "space/glasses_ports.hpp"
#include "space/imp.hpp"
#include "space/refresh.hpp"
#include "space/space.hpp"
#include "store/settings.hpp"

namespace quon_app_lib::space {
namespace {

using vorta::display_controls::ControlId;

// The value of the first "screenSize" entry of the glasses' controls, when known.
std::optional<float> screen_size(const link::GlassesLink& glasses) {
  for (const auto& [id, state] : glasses.controls()) {
    if (id == ControlId::ScreenSize) return state.value;
  }
  return std::nullopt;
}

// Holds the switch lock throughout, as low_power requires, and takes the space lock only for the
// final count.
void setup_body(const AppHandle& app, bool layout) {
  std::lock_guard hold(switch_lock(app));
  low_power(app);
  link::GlassesLink& glasses = app.state<link::GlassesLink>();
  if (layout) {
    std::optional<float> saved = settings::current(app).restore.screen_size;
    std::optional<float> current;
    GlassesPorts& ports = glasses_ports(app);
    // The controls may not be known yet, so this polls a limited number of times; if no size
    // appears, the screen size is left untouched.
    for (int i = 0; i < kControlWaitAttempts && !current; ++i) {
      current = screen_size(glasses);
      if (!current) ports.clock->sleep_ns(kControlWaitNs);
    }
    if (current) {
      // A size saved earlier wins, since the current one may be the 1.0 set by a previous opening:
      // saved 1.3 and current 1.0 must keep 1.3.
      if (!saved) saved = current;
      if (std::fabs(*saved - 1.0f) > 0.01f) {
        if (std::fabs(*current - 1.0f) > 0.01f && glasses.set_control(ControlId::ScreenSize, 1.0f)) {
          base::println("[quon] tamaño de pantalla de las gafas: {:.2f} → 1,0 mientras el espacio está abierto",
                        *saved);
        }
        const float keep = *saved;
        settings::update(app, [keep](settings::Settings& s) { s.restore.screen_size = keep; });
      }
    }
  } else {
    // The Screen layout gets the user's own size back before the mode is set.
    apply_control_settings(app);
    (void)glasses.set_screen_mode(true, true);
  }
  Space& space = space_of(app);
  std::lock_guard lock(space.mu);
  // The space may have closed meanwhile, and a count at zero stays there.
  if (space.state && space.state->switches > 0) --space.state->switches;
}

}  // namespace

void setup_glasses(const AppHandle& app, bool layout) {
  glasses_ports(app).spawn([app, layout] { setup_body(app, layout); });
}

void apply_control_settings(const AppHandle& app) {
  const std::optional<float> saved = settings::current(app).restore.screen_size;
  if (!saved) return;
  // The saved size is forgotten only after the glasses accept it, so a failed call leaves it for
  // the next attempt.
  if (!app.state<link::GlassesLink>().set_control(ControlId::ScreenSize, *saved)) return;
  settings::update(app, [](settings::Settings& s) { s.restore.screen_size.reset(); });
}

}  // namespace quon_app_lib::space
