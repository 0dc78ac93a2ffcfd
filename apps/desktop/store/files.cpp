/*
 * Converts the camera record to and from JSON text and runs its load, change and save cycle on
 * disk. Reading goes from load through parse_saved_cameras to read_camera, where one malformed
 * known field rejects the whole document, while unknown keys are skipped. Writing goes from
 * saved_cameras_text through camera_json to an atomic file write. The process-wide lock is taken
 * in update_saved_cameras alone, so a change that depends on the stored record belongs there. The
 * saved monitor set is just read here.
 */
#include "store/files.hpp"

#include <charconv>
#include <cmath>
#include <mutex>
#include <span>

#include "base/file.hpp"
#include "base/json.hpp"
#include "store/settings.hpp"

namespace quon_app_lib::mocap {

SavedCamera::SavedCamera(const kelpo::station::Memory& memory)
    : focal(memory.focal), tilt(memory.tilt), exposure(memory.exposure), gain(memory.gain) {
  if (memory.colors) {
    // Created before the loop so that an empty colour list stays an empty list; without this it
    // would become an absent one, which is saved as null.
    colors.emplace();
    for (const auto& c : *memory.colors) colors->push_back({c.h, c.dh, c.s, c.ds, c.v, c.dv});
  }
}

}  // namespace quon_app_lib::mocap

namespace quon_app_lib::files {
namespace {

using base::Json;
using mocap::Saved;
using mocap::SavedCamera;

constexpr size_t kMaxFileBytes = size_t(1) << 22;
// A full record nests five containers: the document, "cameras", one camera, "colors" and one
// colour. The rest is room for values under unknown keys.
constexpr size_t kMaxDepth = 8;

// Every load-change-save of "mocap.json" in this process.
std::mutex& saved_cameras_lock() {
  static auto* mu = new std::mutex;  // used by detached threads: never destroyed
  return *mu;
}

// A member name given twice in one object fails the file, except among the members of "cameras": they are names,
// not keys, and the later of two equal names wins.
bool repeat_refused(std::span<const std::string> path, std::string_view) {
  return !(path.size() == 1 && path[0] == "cameras");
}

// The length must match exactly. A failure can leave `out` partly filled, so callers pass a local
// array and copy it into the record after success.
bool read_floats(const Json& v, size_t n, float* out) {
  if (!v.is_array() || v.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!v[i].is_number()) return false;
    out[i] = base::json_f32(v[i]);
  }
  return true;
}

// A missing key keeps its default, so an empty object is a valid camera with exposure and gain 0.
// For colors, focal and tilt, null means the same as a missing key.
std::optional<SavedCamera> read_camera(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  SavedCamera c;
  for (const auto& [key, value] : v.items()) {
    if (key == "colors") {
      if (value.is_null()) continue;
      if (!value.is_array()) return std::nullopt;
      std::vector<std::array<float, 6>> colors;
      for (const auto& entry : value) {
        std::array<float, 6> e{};
        if (!read_floats(entry, 6, e.data())) return std::nullopt;
        colors.push_back(e);
      }
      c.colors = std::move(colors);
    } else if (key == "exposure" || key == "gain") {
      // The bound of 255 is what makes the narrowing to uint8_t below lossless.
      const auto n = base::json_uint(value, 255);
      if (!n) return std::nullopt;
      (key == "exposure" ? c.exposure : c.gain) = static_cast<uint8_t>(*n);
    } else if (key == "focal") {
      if (value.is_null()) continue;
      // Stored as [focal, width, height]; the size is checked before the elements are indexed.
      if (!value.is_array() || value.size() != 3 || !value[0].is_number()) return std::nullopt;
      const auto w = base::json_uint(value[1], UINT32_MAX);
      const auto h = base::json_uint(value[2], UINT32_MAX);
      if (!w || !h) return std::nullopt;
      c.focal = kelpo::station::Focal{base::json_f32(value[0]), static_cast<uint32_t>(*w), static_cast<uint32_t>(*h)};
    } else if (key == "tilt") {
      if (value.is_null()) continue;
      std::array<float, 2> t{};
      if (!read_floats(value, 2, t.data())) return std::nullopt;
      c.tilt = t;
    }
  }
  return c;
}

// A float as JSON: the shortest decimal that reads back as the same 32-bit value, or null.
Json float_json(float x) {
  if (!std::isfinite(x)) return nullptr;
  char buf[32];
  // Going through the shortest text keeps the file short: 0.1f widened straight to double would
  // print as 0.10000000149011612, while this path gives 0.1.
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  // The double nearest that decimal prints as the same short decimal.
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

Json floats_json(const float* v, size_t n) {
  Json a = Json::array();
  for (size_t i = 0; i < n; ++i) a.push_back(float_json(v[i]));
  return a;
}

// Every key is written, with null for an absent optional, which read_camera takes back as absent.
Json camera_json(const SavedCamera& c) {
  Json o = Json::object();
  if (c.colors) {
    Json colors = Json::array();
    for (const auto& e : *c.colors) colors.push_back(floats_json(e.data(), e.size()));
    o["colors"] = std::move(colors);
  } else {
    o["colors"] = nullptr;
  }
  o["exposure"] = c.exposure;
  o["gain"] = c.gain;
  if (c.focal) {
    o["focal"] = Json::array({float_json(c.focal->focal), c.focal->width, c.focal->height});
  } else {
    o["focal"] = nullptr;
  }
  o["tilt"] = c.tilt ? floats_json(c.tilt->data(), 2) : Json(nullptr);
  return o;
}

// Returns the record together with may_save; update_saved_cameras needs both, load_saved_cameras
// just the record.
base::Kept<Saved> load(const std::filesystem::path& path) {
  return base::load_kept_file<Saved>(path, kMaxFileBytes, parse_saved_cameras, "no es un mocap.json válido");
}

}  // namespace

std::optional<Saved> parse_saved_cameras(std::string_view text) {
  base::JsonLimits limits;
  limits.max_depth = kMaxDepth;
  limits.max_bytes = kMaxFileBytes;
  limits.refuse_repeat = repeat_refused;
  const auto doc = base::parse_json(text, limits);
  if (!doc || !doc->is_object()) return std::nullopt;
  Saved s;
  for (const auto& [key, value] : doc->items()) {
    if (key == "camera") {
      if (value.is_null()) continue;
      if (!value.is_string()) return std::nullopt;
      s.camera = value.get<std::string>();
    } else if (key == "cameras") {
      if (!value.is_object()) return std::nullopt;
      for (const auto& [name, entry] : value.items()) {
        auto c = read_camera(entry);
        if (!c) return std::nullopt;
        s.cameras.insert_or_assign(name, std::move(*c));
      }
    }
  }
  return s;
}

// An empty record is written with "camera" null and "cameras" an empty object, and parses back to
// an equal record.
std::string saved_cameras_text(const Saved& saved) {
  Json doc = Json::object();
  doc["camera"] = saved.camera ? Json(*saved.camera) : Json(nullptr);
  Json cameras = Json::object();
  for (const auto& [name, c] : saved.cameras) cameras[name] = camera_json(c);
  doc["cameras"] = std::move(cameras);
  return base::dump_pretty(doc);
}

Saved load_saved_cameras(const std::filesystem::path& path) { return load(path).value.value_or(Saved{}); }

void save_saved_cameras(const std::filesystem::path& path, const Saved& saved) {
  (void)base::write_file_atomic(path, saved_cameras_text(saved));
}

// `change` runs while the lock is held, and the mutex is not recursive, so it must not call
// update_saved_cameras itself.
void update_saved_cameras(const std::filesystem::path& path, const std::function<bool(Saved&)>& change) {
  std::lock_guard lock(saved_cameras_lock());
  auto l = load(path);
  Saved saved = std::move(l.value).value_or(Saved{});
  // `change` is evaluated first, so it runs even when the file may not be saved over; its edits
  // are then dropped.
  if (change(saved) && l.may_save) save_saved_cameras(path, saved);
}

quon_render::monitors::SavedSpace load_saved_space(const AppHandle& app) {
  const auto path = settings::data_file(app, "espacio.json");
  if (!path) return quon_render::monitors::SavedSpace::defaults();
  return quon_render::monitors::read_saved_space(*path).value.value_or(quon_render::monitors::SavedSpace::defaults());
}

}  // namespace quon_app_lib::files
