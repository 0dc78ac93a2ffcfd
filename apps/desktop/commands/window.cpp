#include "commands/window.hpp"

#include <memory>

#include "base/thread.hpp"
#include "quon_os/audio.hpp"
#include "quon_os/system.hpp"
#include "store/payloads.hpp"
#include "store/settings.hpp"
#include "updater/updater.hpp"

namespace quon_app_lib::commands {

Permissions system_permissions() {
  Permissions p;
  p.screen_capture = [](bool ask) { return quon_os::system::screen_capture_allowed(ask); };
  p.accessibility = [](bool prompt) { return quon_os::system::accessibility_trusted(prompt); };
  p.audio_ready = [] { return quon_os::audio::tap_ready(); };
  p.audio_ask = [] { quon_os::audio::ask(); };
  p.platform = [] { return quon_os::session::status(); };
  return p;
}

Permissions& permissions_of(const AppHandle& app) {
  if (Permissions* p = app.try_state<Permissions>()) return *p;
  // Two first callers may race here: manage keeps the first and the loser reads it back.
  (void)app.manage(std::make_shared<Permissions>(system_permissions()));
  return app.state<Permissions>();
}

void set_compact(Call&& call) {
  const auto compact = args::boolean(call, "compact");
  if (!compact) return call.respond.reject(compact.error());
  const WindowConfig* config = call.app.config().window("main");
  // Only a missing window or configuration leaves the call without effect: a hidden "main" takes the size now and
  // shows with it next time.
  const bool has_main = call.app.window_visible("main").has_value();
  if (config != nullptr && has_main) {
    const Size size = *compact ? config->size : kFullSize;
    Size min = kFullMinSize;
    if (*compact) {
      // A minimum the configuration leaves out is the configured size.
      min = config->min_size.value_or(config->size);
    }
    // Each request goes on its own; a failed one does not hold the others back.
    (void)call.app.window_set_min_size("main", min);
    (void)call.app.window_set_size("main", size);
    (void)call.app.window_centre("main");
  }
  call.respond.resolve("null");
}

void app_version(Call&& call) {
  payloads::JsonWriter w(false);
  w.text(call.app.config().version);
  call.respond.resolve(w.take());
}

void permissions_status(Call&& call) {
  Permissions& p = permissions_of(call.app);
  // Asked without prompting, in this order.
  const bool screen = p.screen_capture(false);
  const bool accessibility = p.accessibility(false);
  const bool audio = p.audio_ready();
  payloads::JsonWriter w(false);
  w.begin_object();
  w.key("screenRecording").boolean(screen);
  w.key("accessibility").boolean(accessibility);
  w.key("systemAudio").boolean(audio);
  // The session as the desktop names it and the keys of what it cannot give, for the UI's notes and controls.
  const quon_os::session::PlatformStatus platform = p.platform ? p.platform() : quon_os::session::PlatformStatus{};
  w.key("platform").begin_object();
  w.key("session").text(platform.session_type);
  w.key("supported").boolean(platform.supported);
  w.key("missing").begin_array();
  for (const quon_os::session::Capability c : platform.missing) w.text(quon_os::session::capability_key(c));
  w.end_array();
  w.end_object();
  w.end_object();
  call.respond.resolve(w.take());
}

void request_permission(Call&& call) {
  const auto kind = args::text(call, "kind");
  if (!kind) return call.respond.reject(kind.error());
  Permissions& p = permissions_of(call.app);
  // The platform's own prompt, if it has one; no settings pane is opened (X11 has none to open).
  if (*kind == "audio") {
    p.audio_ask();
  } else if (*kind == "accessibility") {
    (void)p.accessibility(true);
  } else {
    (void)p.screen_capture(true);
  }
  call.respond.resolve("null");
}

void get_settings(Call&& call) {
  call.respond.resolve(payloads::serialize_workspace_settings(settings::current(call.app)));
}

void set_setting(Call&& call) {
  const auto setting = args::setting(call, "setting");
  if (!setting) return call.respond.reject(setting.error());
  settings::apply(call.app, *setting);
  call.respond.resolve("null");
}

void update_ready(Call&& call) {
  const auto version = updater::ready(call.app);
  payloads::JsonWriter w(false);
  w.text_or_null(version);
  call.respond.resolve(w.take());
}

void install_update(Call&& call) {
  // Writing the package takes a while: the other calls go on meanwhile, and this one answers from the worker.
  base::spawn_named("quon-instalar", [call = std::move(call)]() mutable {
    auto done = updater::install_update_task(call.app);
    call.respond.answer(std::move(done));
  });
}

}  // namespace quon_app_lib::commands
