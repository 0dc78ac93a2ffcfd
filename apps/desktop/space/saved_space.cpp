/*
 * Ties the saved space to one file in the app's data location, leaving its format to the
 * renderer's reader and writer.
 */
#include "space/saved_space.hpp"

#include <string>

#include "base/log.hpp"
#include "store/settings.hpp"

namespace quon_app_lib::space {
namespace {

constexpr std::string_view kTarget = "quon";

// Reports on stderr and in the log, adding the prefix only on stderr.
void warn(const std::string& line) {
  base::eprintln("[quon] {}", line);
  base::logger::warn(kTarget, "{}", line);
}

}  // namespace

base::Kept<quon_render::monitors::SavedSpace> read_space_file(const AppHandle& app) {
  const auto path = settings::data_file(app, "espacio.json");
  if (!path) return {};
  return quon_render::monitors::read_saved_space(*path);
}

void write_space_file(const AppHandle& app, const quon_render::monitors::SavedSpace& space) {
  const auto path = settings::data_file(app, "espacio.json");
  if (!path) return;
  // The caller learns nothing of a failed save; the warning is its only trace.
  if (auto r = quon_render::monitors::write_saved_space(*path, space); !r) {
    warn(fmt::format("no se pudo guardar espacio.json: {}", r.error().message));
  }
}

}  // namespace quon_app_lib::space
