/*
 * Announces the space as closed on stop; anchor and display changes have no effect.
 */
#include "render/imp.hpp"

#include "events.hpp"

namespace quon_app_lib::render::imp {

void anchor_changed(const AppHandle&, bool) {}

void display_reconfigured(const AppHandle&) {}

void stop(const AppHandle& app) { (void)emit_event(app, "quon://space", false); }

}  // namespace quon_app_lib::render::imp
