#include "space/saved_space.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "base/log.hpp"
#include "store/settings.hpp"

namespace quon_app_lib::render::imp {
namespace {

constexpr std::string_view kTarget = "quon";

void warn(const std::string& line) {
  base::eprintln("[quon] {}", line);
  base::logger::warn(kTarget, "{}", line);
}

}  // namespace

quon_render::monitors::SavedSpace read_space_file(const AppHandle& app) {
  const auto path = settings::data_file(app, "espacio.json");
  if (!path) return quon_render::monitors::SavedSpace::defaults();
  quon_render::monitors::ReadSpace read = quon_render::monitors::read_saved_space(*path);
  std::error_code ec;
  // A path that cannot be reached (a file where a directory should be) holds no file to keep.
  if (read.source == quon_render::monitors::SpaceSource::Refused && std::filesystem::exists(*path, ec)) {
    std::filesystem::path bad = *path;
    bad += ".bad";
    std::filesystem::rename(*path, bad, ec);
    warn("espacio.json no se pudo leer: se guarda como espacio.json.bad y se usan los monitores por defecto");
  }
  return std::move(read.space);
}

void write_space_file(const AppHandle& app, const quon_render::monitors::SavedSpace& space) {
  const auto path = settings::data_file(app, "espacio.json");
  if (!path) return;
  if (auto r = quon_render::monitors::write_saved_space(*path, space); !r) {
    warn(fmt::format("no se pudo guardar espacio.json: {}", r.error().message));
  }
}

}  // namespace quon_app_lib::render::imp
