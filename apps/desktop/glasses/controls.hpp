#pragma once
// The glasses' display controls as the UI commands reach them: "list_display_controls",
// "set_display_control" and "refresh_display_controls" call these, and the reply of the list has its JSON form
// here. The probe, the change of one control and the list itself are methods of link::GlassesLink.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "glasses/link.hpp"

namespace quon_app_lib::controls {

// The compact JSON array of the list: keys "id", "kind", "value", "min", "max", "inches" (null when absent).
std::string serialize_display_controls(const std::vector<link::DisplayControlEntry>& entries);

// "list_display_controls": the JSON text of the list.
std::string list_display_controls(const link::GlassesLink& link);

// "set_display_control": "control desconocido: <id>" for a name that is no control; "<id>: topes aún no leídos
// de las gafas" when the change cannot be made; nothing on success.
base::Result<void> set_display_control(link::GlassesLink& link, std::string_view id, float value);

// "refresh_display_controls": starts a probe unless one runs.
void refresh_display_controls(link::GlassesLink& link);

}  // namespace quon_app_lib::controls
