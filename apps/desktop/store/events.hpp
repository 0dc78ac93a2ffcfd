#pragma once
// The application's UI events: "quon://" names with one compact JSON payload each, serialised once and handed
// to the shell, which delivers them to the pages and then to the native listeners. Every caller drops the result.
#include <string_view>

#include "base/error.hpp"
#include "shell/app.hpp"
#include "store/payloads.hpp"
#include "store/settings.hpp"

namespace quon_app_lib {

// "quon://tracking", "quon://switching", "quon://space": true or false.
base::Result<void> emit_event(const AppHandle& app, std::string_view name, bool value);
// "quon://mocap".
base::Result<void> emit_mocap_state(const AppHandle& app, payloads::MocapStatus status);
// "quon://glasses".
base::Result<void> emit_glasses_state(const AppHandle& app, payloads::GlassesStatus status);
// "quon://remote".
base::Result<void> emit_remote_state(const AppHandle& app, payloads::PairingStatus status);
// "quon://settings".
base::Result<void> emit_settings(const AppHandle& app, settings::Settings settings);
// "quon://needs-permission" with the kind ("screen", "accessibility") as a JSON text.
base::Result<void> emit_needs_permission(const AppHandle& app, std::string_view kind);

}  // namespace quon_app_lib
