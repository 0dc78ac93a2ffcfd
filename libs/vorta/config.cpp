/*
 * Reads a calibration or a camera description from JSON into typed structs. The lookup helpers
 * accept null and return null or nothing for a missing or wrongly typed value, so nested keys can
 * be walked without a check at each level. A calibration needs just its two focal numbers, leaves
 * other absent values empty, and comes with a status text on success and failure alike. A camera
 * is refused unless all its required vectors are there. Helpers hand out pointers and views into
 * the parsed document, so results are copied out before it is destroyed.
 */
#include "vorta/config.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/json.hpp"
#include "base/text.hpp"

namespace vorta::config {
namespace {

using base::Json;

std::optional<Json> read_document(std::string_view text) {
  base::JsonLimits limits;
  limits.max_depth = kMaxDepth;
  limits.max_bytes = kMaxDocumentBytes;
  auto doc = base::parse_json(text, limits);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The value under `key` when `obj` is an object holding it.
const Json* member(const Json* obj, std::string_view key) {
  // A null obj is allowed, which lets calls be nested. The pointer returned leads into obj and is
  // valid only as long as obj is.
  if (obj == nullptr || !obj->is_object()) return nullptr;
  const auto it = obj->find(std::string(key));
  return it == obj->end() ? nullptr : &*it;
}

const Json* object_member(const Json* obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

bool non_empty_object(const Json* v) { return v != nullptr && v->is_object() && !v->empty(); }

// The keys of an object in ascending byte order.
std::vector<std::string_view> sorted_keys(const Json& obj) {
  // These views refer to the key strings inside obj, so obj must outlive them unchanged.
  std::vector<std::string_view> keys;
  keys.reserve(obj.size());
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.emplace_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string key_list(const Json& obj) {
  std::string out;
  for (const auto k : sorted_keys(obj)) {
    if (!out.empty()) out += ',';
    out += k;
  }
  return out;
}

// A JSON number as f64; strings, booleans and null are never numbers.
std::optional<double> number(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // Tested before the integer case, which also matches unsigned numbers: read as signed, a value
  // of 2^63 or more would come out wrong.
  if (v->is_number_unsigned()) return static_cast<double>(v->get<Json::number_unsigned_t>());
  if (v->is_number_integer()) return static_cast<double>(v->get<Json::number_integer_t>());
  return v->get<double>();
}

// An array of at least N elements whose first N are numbers; further elements are ignored.
template <std::size_t N>
std::optional<std::array<double, N>> vector_of(const Json* v) {
  if (v == nullptr || !v->is_array() || v->size() < N) return std::nullopt;
  std::array<double, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    const auto x = number(&(*v)[i]);
    if (!x) return std::nullopt;
    out[i] = *x;
  }
  return out;
}

// [x, y, z, w] stored as (w, x, y, z), each rounded to the nearest f32.
std::optional<Quat> quaternion(const Json* v) {
  const auto q = vector_of<4>(v);
  if (!q) return std::nullopt;
  const auto& c = *q;
  return Quat{static_cast<float>(c[3]), static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])};
}

// Fixed-point with four decimals.
std::string fixed4(double v) {
  // The longest finite f64 takes 315 characters here: a sign, 309 digits, the point and four
  // decimals. The buffer therefore always suffices.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
  return std::string(buf, res.ptr);
}

// IEEE total order of f64 (−0 before +0).
bool total_less(double a, double b) {
  const auto key = [](double x) {
    // Flipping all bits of negatives and setting the top bit of the rest makes unsigned comparison
    // follow the order: −0 becomes 0x7FFF…FF and +0 becomes 0x8000…00, just above it.
    const auto bits = std::bit_cast<std::uint64_t>(x);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
  };
  return key(a) < key(b);
}

std::string imu_status(const Json& top, const profiles::CalibKeys& keys) {
  const Json* imu = object_member(&top, keys.imu);
  if (imu == nullptr) return std::string(keys.imu) + ":ausente";
  const Json* device = object_member(imu, keys.imu_device);
  if (device == nullptr) return std::string(keys.imu) + "=[" + key_list(*imu) + "] sin-" + std::string(keys.imu_device);
  const Json* bias = member(device, keys.gyro_bias);
  // The replace handler substitutes invalid UTF-8 in the value, where the default handler would
  // throw.
  const std::string rendered = bias == nullptr ? "None" : bias->dump(-1, ' ', false, Json::error_handler_t::replace);
  return std::string(keys.imu_device) + "=[" + key_list(*device) + "] " + std::string(keys.gyro_bias) + "=" + rendered;
}

struct Curve {
  std::optional<std::vector<std::array<double, 4>>> points;
  std::string status = "tempCurve:ausente";
};

// Elements without a numeric temp and three bias numbers are skipped, not fatal. The status shows
// usable against total: three good ones out of four read "3/4pts". The keys listed are those of
// the first element, even if it was skipped.
Curve temperature_curve(const Json* device, const profiles::CalibKeys& keys) {
  Curve out;
  const Json* arr = member(device, keys.gyro_bias_temp);
  if (arr == nullptr || !arr->is_array()) return out;
  std::vector<std::array<double, 4>> points;
  for (const auto& el : *arr) {
    if (!el.is_object()) continue;
    const auto t = number(member(&el, "temp"));
    const auto b = vector_of<3>(member(&el, "bias"));
    if (t && b) points.push_back({*t, (*b)[0], (*b)[1], (*b)[2]});
  }
  // The stable sort keeps points of equal temperature in document order.
  std::stable_sort(points.begin(), points.end(), [](const auto& p, const auto& q) { return total_less(p[0], q[0]); });
  const std::string first_keys = !arr->empty() && arr->front().is_object() ? key_list(arr->front()) : "noObj";
  out.status = "tempCurve:" + std::to_string(points.size()) + "/" + std::to_string(arr->size()) + "pts keys=[" +
               first_keys + "]";
  // An array without one usable point leaves points empty, so a curve that is present has at least
  // one.
  if (!points.empty()) out.points = std::move(points);
  return out;
}

std::optional<double> target_distance(const Json* display) {
  const auto l = vector_of<3>(member(display, "target_p_left_display"));
  const auto r = vector_of<3>(member(display, "target_p_right_display"));
  if (!l || !r) return std::nullopt;
  const double dx = (*l)[0] - (*r)[0];
  const double dy = (*l)[1] - (*r)[1];
  const double dz = (*l)[2] - (*r)[2];
  const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
  // The negated range test also refuses NaN. Targets at x = −0.032 and 0.032, otherwise equal,
  // give 0.064 and pass.
  if (!(d >= 0.04 && d <= 0.08)) return std::nullopt;
  return d;
}

const char* present(bool p) { return p ? "ok" : "NIL"; }

}  // namespace

ParsedCalibration parse_calibration(std::string_view text, const profiles::Profile& profile) {
  const auto& keys = profile.calib_keys;
  const auto doc = read_document(text);
  if (!doc || !doc->is_object()) return {std::nullopt, "JSON inválido"};
  const Json& top = *doc;

  const std::string status = imu_status(top, keys);

  const Json* display = member(&top, keys.display);
  const Json* k = member(display, keys.display_k);
  // The array must reach the larger index before either is read: indices 0 and 4 need at least
  // five elements.
  const std::uint64_t need = std::max(keys.focal_x_index, keys.focal_y_index);
  std::optional<double> fx, fy;
  if (non_empty_object(display) && k != nullptr && k->is_array() && k->size() > need) {
    fx = number(&(*k)[keys.focal_x_index]);
    fy = number(&(*k)[keys.focal_y_index]);
  }
  if (top.empty() || !fx || !fy) {
    return {std::nullopt, "top=[" + key_list(top) + "] sin " + std::string(keys.display) + "." +
                              std::string(keys.display_k) + " | " + status};
  }

  Calibration c;
  c.fx = *fx;
  c.fy = *fy;
  c.resolution = vector_of<2>(member(display, "resolution"));
  const Json* device = object_member(object_member(&top, keys.imu), keys.imu_device);
  c.gyro_bias = vector_of<3>(member(device, keys.gyro_bias));
  c.mount_q = quaternion(member(display, keys.display_target));
  c.base_q_imu = quaternion(member(device, "base_q_imu"));
  c.accel_q_gyro = quaternion(member(device, "accel_q_gyro"));
  Curve curve = temperature_curve(device, keys);
  c.temp_curve = std::move(curve.points);

  std::string gyro = "NIL";
  if (c.gyro_bias) {
    const auto& g = *c.gyro_bias;
    gyro = "[" + fixed4(g[0]) + "," + fixed4(g[1]) + "," + fixed4(g[2]) + "]";
  }
  std::string summary = "ok top=[" + key_list(top) + "] gyroBias=" + gyro +
                        " mountQ=" + present(c.mount_q.has_value()) +
                        " base_q_imu=" + present(c.base_q_imu.has_value()) +
                        " accel_q_gyro=" + present(c.accel_q_gyro.has_value()) + " " + curve.status + " | " + status;

  if (const Json* fsn = member(&top, "FSN"); fsn != nullptr && fsn->is_string()) {
    const std::string_view trimmed = base::trim(fsn->get_ref<const std::string&>());
    // trimmed views text inside doc, which ends with this function, so the string is copied.
    if (!trimmed.empty()) c.fsn = std::string(trimmed);
  }
  c.ipd = target_distance(display);
  return {std::move(c), std::move(summary)};
}

std::optional<Camera> parse_camera(std::string_view text, std::string_view camera_key) {
  const auto doc = read_document(text);
  if (!doc || !non_empty_object(&*doc)) return std::nullopt;
  const Json* camera = member(&*doc, camera_key);
  if (!non_empty_object(camera)) return std::nullopt;

  const Json* device = nullptr;
  bool found = false;
  // The first matching key in byte order is taken, so "device_10" comes before "device_2". The
  // search stops there: if that entry is unusable, the result is none and later ones are not
  // tried.
  for (const auto key : sorted_keys(*camera)) {
    if (key.size() >= 7 && key.starts_with("device_")) {
      device = member(camera, key);
      found = true;
      break;
    }
  }
  if (!found || !non_empty_object(device)) return std::nullopt;

  const auto fc = vector_of<2>(member(device, "fc"));
  const auto cc = vector_of<2>(member(device, "cc"));
  const auto resolution = vector_of<2>(member(device, "resolution"));
  if (!fc || !cc || !resolution) return std::nullopt;
  Camera cam{*fc, *cc, *resolution, {}};
  if (const Json* kc = member(device, "kc"); kc != nullptr && kc->is_array()) {
    // kc is optional, and gaps read as 0: [0.1, "x", 0.2] becomes 0.1, 0, 0.2, 0, 0. Elements
    // after the fifth are ignored.
    for (std::size_t i = 0; i < 5 && i < kc->size(); ++i) cam.kc[i] = number(&(*kc)[i]).value_or(0.0);
  }
  return cam;
}

}  // namespace vorta::config
