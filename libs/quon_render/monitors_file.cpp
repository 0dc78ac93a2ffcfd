// The saved space file, "espacio.json".
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "base/file.hpp"
#include "base/json.hpp"
#include "quon_render/monitors.hpp"

namespace quon_render::monitors {
namespace {

using base::Json;

// 1 MiB, used both for loading the file and as the parser's limit.
constexpr std::size_t kMaxFileBytes = std::size_t(1) << 20;

// The members of an object, or the values of the positional array form, by field name; none when the value
// is neither or the array is longer than the fields.
std::optional<std::vector<std::pair<std::string_view, const Json*>>> members(const Json& v,
                                                                             std::span<const std::string_view> fields) {
  // The result borrows its names from `fields` and its values from `v`, so both must outlive it.
  std::vector<std::pair<std::string_view, const Json*>> out;
  if (v.is_object()) {
    // Names not in `fields` are ignored and missing ones are simply left out, so the caller must
    // check for those it requires.
    for (const std::string_view f : fields) {
      auto it = v.find(std::string(f));
      if (it != v.end()) out.emplace_back(f, &*it);
    }
    return out;
  }
  // A shorter array is accepted and fills the first fields: [1280, 720] gives a monitor its width
  // and height.
  if (!v.is_array() || v.size() > fields.size()) return std::nullopt;
  for (std::size_t i = 0; i < v.size(); ++i) out.emplace_back(fields[i], &v[i]);
  return out;
}

// Negative and fractional numbers are refused, and so is anything above 4294967295, rather than
// being cut to 32 bits.
std::optional<std::uint32_t> u32_of(const Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// The value must already be known to be a number. 1e39, for example, becomes infinity instead of
// refusing the file, and `put_pair` later writes such a pair as null.
float f32_of(const Json& v) {
  const double d = v.get<double>();
  // The conversion is undefined where it would not round to a finite float (from half an ulp above the largest
  // one): such a number is infinite here.
  if (std::fabs(d) >= 0x1.ffffffp127) return d > 0 ? INFINITY : -INFINITY;
  return static_cast<float>(d);
}

// null, or an array of exactly two numbers.
bool read_pair(const Json& v, std::optional<Pair>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number()) return false;
  out = Pair{f32_of(v[0]), f32_of(v[1])};
  return true;
}

std::optional<SavedMonitor> read_monitor(const Json& v) {
  // The order is also the meaning of the positional array form, so a new field belongs at the end.
  static constexpr std::string_view kFields[] = {"width", "height", "pos", "size", "key"};
  const auto ms = members(v, kFields);
  if (!ms) return std::nullopt;
  SavedMonitor m;
  bool width = false;
  bool height = false;
  for (const auto& [name, value] : *ms) {
    if (name == "pos" || name == "size") {
      if (!read_pair(*value, name == "pos" ? m.pos : m.size)) return std::nullopt;
      continue;
    }
    // All fields but the two pairs are unsigned integers, so one check serves the three of them.
    const auto n = u32_of(*value);
    if (!n) return std::nullopt;
    if (name == "width") {
      m.width = *n;
      width = true;
    } else if (name == "height") {
      m.height = *n;
      height = true;
    } else {
      m.key = *n;
    }
  }
  // Only the width and height are required. A missing key stays 0 and is numbered by the
  // `Monitors` constructor.
  if (!width || !height) return std::nullopt;
  return m;
}

// An empty array is a valid list, and the length is not checked against the monitor limit here.
std::optional<std::vector<SavedMonitor>> read_list(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<SavedMonitor> out;
  for (const Json& e : v) {
    auto m = read_monitor(e);
    if (!m) return std::nullopt;
    out.push_back(*m);
  }
  return out;
}

// JSON has no infinity or NaN, and half a pair has no meaning, so one bad number makes the whole
// pair null. `indent` is that of the line holding the member; the numbers go two spaces deeper.
void put_pair(std::string& out, const std::optional<Pair>& p, const char* indent) {
  if (!p || !std::isfinite((*p)[0]) || !std::isfinite((*p)[1])) {
    out += "null";
    return;
  }
  out += "[\n";
  out += indent;
  out += "  ";
  out += float_text((*p)[0]);
  out += ",\n";
  out += indent;
  out += "  ";
  out += float_text((*p)[1]);
  out += "\n";
  out += indent;
  out += "]";
}

// The indents are fixed for a list that is a direct member of the top object.
void put_list(std::string& out, const std::vector<SavedMonitor>& list) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const SavedMonitor& m = list[i];
    out += "    {\n";
    out += "      \"width\": " + std::to_string(m.width) + ",\n";
    out += "      \"height\": " + std::to_string(m.height) + ",\n";
    out += "      \"pos\": ";
    put_pair(out, m.pos, "      ");
    out += ",\n      \"size\": ";
    put_pair(out, m.size, "      ");
    out += ",\n      \"key\": " + std::to_string(m.key) + "\n";
    // JSON allows no comma after the last element.
    out += i + 1 < list.size() ? "    },\n" : "    }\n";
  }
  out += "  ]";
}

}  // namespace

std::string float_text(float x) {
  // Zero is handled apart so that its sign survives.
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  // The shortest digits that read back as x, as d.ddde±N.
  char buf[64];
  // Without a precision `to_chars` gives the shortest digits that read back exactly. A float needs
  // at most nine, so the buffer cannot run out.
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  // `atoi` needs a terminated string, hence the copy; it takes the sign and leading zeros of "+03"
  // or "-07".
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string sign;
  if (mant.front() == '-') {
    sign = "-";
    mant.remove_prefix(1);
  }
  // The digits without their point: 1280.5 is "1.2805e+03", giving "12805" and an exponent of 3.
  std::string digits;
  for (const char c : mant) {
    if (c != '.') digits += c;
  }
  const float ax = std::fabs(x);
  if (ax >= 1e-5f && ax < 1e16f) {
    std::string plain;
    if (exp >= 0) {
      // An exponent of 3 means 4 digits before the point. "12805" is split into "1280.5", while
      // 1280 has only the digits "128" and is padded to "1280.0".
      const std::size_t whole = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= whole) {
        plain = digits + std::string(whole - digits.size(), '0') + ".0";
      } else {
        plain = digits.substr(0, whole) + "." + digits.substr(whole);
      }
    } else {
      // 0.025 has the digits "25" and the exponent -2, so one zero goes between the point and the
      // digits.
      plain = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
    return sign + plain;
  }
  std::string out = sign + digits.substr(0, 1);
  // A single digit gets no point, as in "1e+20".
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += exp < 0 ? "e-" : "e+";
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

std::optional<SavedSpace> parse_saved_space(std::string_view text) {
  base::JsonLimits limits;
  // A valid file nests four deep: the object, a list, a monitor and a pair.
  limits.max_depth = 16;
  limits.max_bytes = kMaxFileBytes;
  // A repeated name would leave it unclear which value counts.
  limits.refuse_duplicates = true;
  const auto doc = base::parse_json(text, limits);
  if (!doc) return std::nullopt;
  static constexpr std::string_view kFields[] = {"monitors", "screen", "guideDone"};
  const auto ms = members(*doc, kFields);
  if (!ms) return std::nullopt;
  SavedSpace s;
  // Set before the loop so that a file without "screen" gets the default list, while one that has
  // it replaces this.
  s.screen = three();
  bool monitors = false;
  for (const auto& [name, value] : *ms) {
    if (name == "guideDone") {
      if (!value->is_boolean()) return std::nullopt;
      s.guide_done = value->get<bool>();
      continue;
    }
    auto list = read_list(*value);
    if (!list) return std::nullopt;
    if (name == "monitors") {
      s.monitors = std::move(*list);
      monitors = true;
    } else {
      s.screen = std::move(*list);
    }
  }
  // "monitors" is the one required member; a missing "guideDone" leaves the guide not done.
  if (!monitors) return std::nullopt;
  return s;
}

base::Kept<SavedSpace> read_saved_space(const std::filesystem::path& path) {
  return base::load_kept_file<SavedSpace>(path, kMaxFileBytes, parse_saved_space, "no es un espacio.json válido");
}

// Reading this text back gives an equal space, except that a pair with a number that is not finite
// comes back empty.
std::string saved_space_text(const SavedSpace& space) {
  std::string out = "{\n  \"monitors\": ";
  put_list(out, space.monitors);
  out += ",\n  \"screen\": ";
  put_list(out, space.screen);
  out += ",\n  \"guideDone\": ";
  out += space.guide_done ? "true" : "false";
  out += "\n}";
  return out;
}

base::Result<void> write_saved_space(const std::filesystem::path& path, const SavedSpace& space) {
  return base::write_file_atomic(path, saved_space_text(space));
}

}  // namespace quon_render::monitors
