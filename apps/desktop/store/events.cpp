/*
 * Turns each value into JSON text and hands it to the shell through app.emit, whose result is
 * returned unchanged. The event name is fixed in every function but emit_event, where the caller
 * passes it.
 */
#include "store/events.hpp"

#include <utility>

namespace quon_app_lib {

base::Result<void> emit_event(const AppHandle& app, std::string_view name, bool value) {
  return app.emit(name, value ? "true" : "false");
}

base::Result<void> emit_mocap_state(const AppHandle& app, payloads::MocapStatus status) {
  return app.emit("quon://mocap", payloads::serialize_mocap_status(status));
}

base::Result<void> emit_glasses_state(const AppHandle& app, payloads::GlassesStatus status) {
  return app.emit("quon://glasses", payloads::serialize_glasses_status(status));
}

base::Result<void> emit_remote_state(const AppHandle& app, payloads::PairingStatus status) {
  return app.emit("quon://remote", payloads::serialize_pairing_status(status));
}

base::Result<void> emit_settings(const AppHandle& app, settings::Settings settings) {
  return app.emit("quon://settings", payloads::serialize_workspace_settings(settings));
}

base::Result<void> emit_needs_permission(const AppHandle& app, std::string_view kind) {
  // The writer adds the quotation marks and escapes, so the payload is a valid JSON string and not
  // a bare word.
  payloads::JsonWriter w(false);
  w.text(kind);
  return app.emit("quon://needs-permission", w.str());
}

}  // namespace quon_app_lib
