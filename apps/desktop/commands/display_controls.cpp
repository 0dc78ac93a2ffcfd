/*
 * Connects three UI calls to the glasses' controls: the handlers pass the shared GlassesLink to a
 * controls function and answer on each path, with the list, "null" or an error text.
 */
#include "commands/display_controls.hpp"

#include "glasses/controls.hpp"
#include "glasses/link.hpp"

namespace quon_app_lib::commands {

void list_display_controls(Call&& call) {
  call.respond.resolve(controls::list_display_controls(call.app.state<link::GlassesLink>()));
}

void set_display_control(Call&& call) {
  const auto id = args::text(call, "id");
  if (!id) return call.respond.reject(id.error());
  const auto value = args::number(call, "value");
  if (!value) return call.respond.reject(value.error());
  // Both arguments are decoded by now, so a bad value never reaches the glasses link.
  auto done = controls::set_display_control(call.app.state<link::GlassesLink>(), *id, *value);
  if (!done) return call.respond.reject(done.error().message);
  call.respond.resolve("null");
}

void refresh_display_controls(Call&& call) {
  controls::refresh_display_controls(call.app.state<link::GlassesLink>());
  call.respond.resolve("null");
}

}  // namespace quon_app_lib::commands
