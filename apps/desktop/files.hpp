#pragma once
// The application's JSON files besides the settings, found in the application data directory
// (settings::data_file). Readers never fail: every fault gives the record's default.
#include "app.hpp"
#include "quon_render/monitors.hpp"

namespace quon_app_lib::files {

// The saved monitor set, "espacio.json" (quon_render::monitors::read_saved_space reads it); the defaults when
// there is no path or no usable file.
quon_render::monitors::SavedSpace load_saved_space(const AppHandle& app);

}  // namespace quon_app_lib::files
