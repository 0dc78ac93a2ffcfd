/*
 * Answers the UI's launch-at-login calls by running the autostart code against this process's own
 * environment; a bad argument or a failed change is rejected with its error text.
 */
#include "commands/login.hpp"

#include <cstdlib>

#include "commands/launch_at_login.hpp"

namespace quon_app_lib::commands {
namespace {
const char* env(const char* name) { return std::getenv(name); }
}  // namespace

void get_launch_at_login(Call&& call) { call.respond.resolve(launch_at_login::get(env) ? "true" : "false"); }

void set_launch_at_login(Call&& call) {
  const auto on = args::boolean(call, "on");
  if (!on) return call.respond.reject(on.error());
  auto done = launch_at_login::set(env, *on);
  if (!done) return call.respond.reject(done.error().message);
  call.respond.resolve("null");
}

}  // namespace quon_app_lib::commands
