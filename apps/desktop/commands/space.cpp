/*
 * Carries the UI's space, monitor and glasses calls to the space code and the glasses link. The
 * handlers launch, stop_space and space_running go through open_space, close_space and
 * space_is_running and add the answer. A "null" answer tells the UI that the request was handled
 * here, not that its effect can already be seen.
 */
#include "commands/space.hpp"

#include <mutex>

#include "commands/monitors.hpp"
#include "glasses/link.hpp"
#include "space/imp.hpp"
#include "space/space.hpp"
#include "store/payloads.hpp"

namespace quon_app_lib::commands {

namespace {
constexpr std::string_view kNull = "null";
std::string json_bool(bool v) { return v ? "true" : "false"; }
}  // namespace

// The qualified name is the space's own launch; commands::launch is the handler that calls this
// function.
void open_space(const AppHandle& app) { space::launch(app); }

void close_space(const AppHandle& app) { space::post_stop(app); }

bool space_is_running(const AppHandle& app) { return space::space_running(app); }

void quit(Call&& call) {
  call.app.request_exit(0);
  call.respond.resolve(std::string(kNull));
}

void launch(Call&& call) {
  open_space(call.app);
  call.respond.resolve(std::string(kNull));
}

void stop_space(Call&& call) {
  close_space(call.app);
  call.respond.resolve(std::string(kNull));
}

void space_running(Call&& call) { call.respond.resolve(json_bool(space_is_running(call.app))); }

void tracking(Call&& call) {
  const auto head = call.app.state<link::GlassesLink>().head();
  // False both when there is no head tracker and when there is one that is no longer alive.
  call.respond.resolve(json_bool(head && head->alive()));
}

void recenter(Call&& call) {
  // Without a head tracker there is nothing to recenter, and the call still succeeds.
  if (const auto head = call.app.state<link::GlassesLink>().head()) head->recenter();
  call.respond.resolve(std::string(kNull));
}

void monitors(Call&& call) {
  call.respond.resolve(payloads::serialize_monitor_list(space::monitors_command(call.app)));
}

void add_monitor(Call&& call) {
  space::add_monitor(call.app);
  call.respond.resolve(std::string(kNull));
}

void remove_monitor(Call&& call) {
  const auto id = args::u32(call, "id");
  if (!id) return call.respond.reject(id.error());
  space::remove_monitor(call.app, *id);
  call.respond.resolve(std::string(kNull));
}

void set_monitor_resolution(Call&& call) {
  // All three numbers are decoded before anything is posted, so a bad height leaves the monitor
  // unchanged. The first bad argument in the order id, width, height is the one reported.
  const auto id = args::u32(call, "id");
  if (!id) return call.respond.reject(id.error());
  const auto width = args::u32(call, "width");
  if (!width) return call.respond.reject(width.error());
  const auto height = args::u32(call, "height");
  if (!height) return call.respond.reject(height.error());
  space::set_monitor_resolution(call.app, *id, *width, *height);
  call.respond.resolve(std::string(kNull));
}

void replay_guide(Call&& call) {
  space::replay_guide(call.app);
  call.respond.resolve(std::string(kNull));
}

void glasses_state(Call&& call) {
  call.respond.resolve(payloads::serialize_glasses_status(call.app.state<link::GlassesLink>().glasses_state()));
}

}  // namespace quon_app_lib::commands
