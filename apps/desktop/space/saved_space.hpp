#pragma once
// "espacio.json" as the space state reads it once and the effects write it (the renderer's reader and writer).
#include "quon_render/monitors.hpp"
#include "shell/app.hpp"

namespace quon_app_lib::space {

// The saved space; none when there is no path or no file. A file that is there but refused is set aside as
// "espacio.json.bad" (or ".bad.1" ...), with a warning, so the next save does not destroy it; `may_save` is false
// when that failed or the file could not be read at all.
base::Kept<quon_render::monitors::SavedSpace> read_space_file(const AppHandle& app);

// Writes "espacio.json" atomically; a failure logs "[quon] no se pudo guardar espacio.json: {causa}" at Warn and
// leaves the previous file. Nothing without a path.
void write_space_file(const AppHandle& app, const quon_render::monitors::SavedSpace& space);

}  // namespace quon_app_lib::space
