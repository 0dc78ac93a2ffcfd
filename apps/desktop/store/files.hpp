#pragma once
// The application's JSON files beside the settings, found in the application data directory
// (settings::data_file): "espacio.json", the saved monitor set, and "mocap.json", what motion capture remembers
// of each camera and which camera the user chose. Every reader gives the default record on any fault and every
// writer ignores its errors: nothing reaches the caller.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelpo/station.hpp"
#include "quon_render/monitors.hpp"
#include "shell/app.hpp"

namespace quon_app_lib::mocap {

// What was learned of one camera: the station's memory as it is kept between sessions.
struct SavedCamera {
  std::optional<std::vector<std::array<float, 6>>> colors;  // hue, saturation, value: centre and half-width each
  std::optional<kelpo::station::Focal> focal;
  std::optional<std::array<float, 2>> tilt;
  uint8_t exposure = 0;
  uint8_t gain = 0;

  SavedCamera() = default;
  explicit SavedCamera(const kelpo::station::Memory& memory);

  friend bool operator==(const SavedCamera&, const SavedCamera&) = default;
};

// The content of "mocap.json". The map keeps the names in byte order, as the file lists them.
struct Saved {
  std::optional<std::string> camera;  // chosen by the user
  std::map<std::string, SavedCamera> cameras;

  friend bool operator==(const Saved&, const Saved&) = default;
};

}  // namespace quon_app_lib::mocap

namespace quon_app_lib::files {

// The saved monitor set, "espacio.json" (quon_render::monitors::read_saved_space reads it, setting a damaged file
// aside); the defaults when there is no path or no usable file.
quon_render::monitors::SavedSpace load_saved_space(const AppHandle& app);

// The record of "mocap.json" at `path`; the empty record when the file is missing or is not a valid record.
// A file that cannot be understood is set aside as "<name>.bad" first; one that cannot be read stays in place.
mocap::Saved load_saved_cameras(const std::filesystem::path& path);

// Writes the record to `path` (through a temporary file and a rename); errors are ignored.
void save_saved_cameras(const std::filesystem::path& path, const mocap::Saved& saved);

// Loads, lets `change` change the record, and saves it when `change` answers true, holding one process-wide lock
// around the three so that two changes never lose each other. A file that could not be read, or a damaged one
// that could not be set aside, is not saved over.
void update_saved_cameras(const std::filesystem::path& path, const std::function<bool(mocap::Saved&)>& change);

// The text `save_saved_cameras` writes: two-space indent, keys in the record's order, floats in the shortest
// form that reads back as the same 32-bit value, and null for a float that is not finite.
std::string saved_cameras_text(const mocap::Saved& saved);

// The record in `text`; none when it is not a valid "mocap.json".
std::optional<mocap::Saved> parse_saved_cameras(std::string_view text);

}  // namespace quon_app_lib::files
