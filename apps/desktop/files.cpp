/*
 * Finds the path first, then leaves reading to quon_render::monitors; without a path no file is
 * touched.
 */
#include "files.hpp"

#include "settings.hpp"

namespace quon_app_lib::files {

quon_render::monitors::SavedSpace load_saved_space(const AppHandle& app) {
  const auto path = settings::data_file(app, "espacio.json");
  if (!path) return quon_render::monitors::SavedSpace::defaults();
  return quon_render::monitors::read_saved_space(*path).space;
}

}  // namespace quon_app_lib::files
