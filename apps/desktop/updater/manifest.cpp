/*
 * Reads a release manifest into the one release it offers this machine, and parses and orders
 * semantic versions. parse walks the JSON from the top-level texts down to the entry under
 * kPlatform and stops at the first fault. It keeps the version as plain text, so a caller that
 * wants to compare it must pass it through parse_version and then give both results to precedence.
 * precedence relies on rules that parse_version enforces, above all that numeric identifiers carry
 * no leading zeros.
 */
#include "updater/manifest.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/json.hpp"
#include "updater/updater.hpp"

namespace quon_app_lib::updater::manifest {

#if defined(__aarch64__)
const std::string_view kPlatform = "linux-aarch64";
#else
const std::string_view kPlatform = "linux-x86_64";
#endif

namespace {

// Returns the type of parse, so each check there can end with a plain return of this fault.
base::Result<std::optional<Release>> fault(std::string_view what) {
  return base::fail(base::ErrorKind::Invalid, fmt::format("el manifiesto de la versión no es válido: {}", what));
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A numeric part: digits, no leading zero (except "0" itself), within 64 bits.
std::optional<uint64_t> number(std::string_view s) {
  // "0" and "10" pass; "01" and an empty part do not.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports overflow through ec, so 99999999999999999999, above the 64-bit maximum, is
  // refused and not wrapped.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty pieces are kept: "a..b" gives "a", "", "b", and an empty text gives one empty piece. That
// is how "1.2.3-" and "1.2.3+" get refused, since identifier_chars rejects an empty identifier.
// The views point into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  // The build part is cut off before the dash is looked for, because it may hold dashes itself: in
  // "1.2.3+a-b" there is no pre-release.
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (auto id : split_dots(build))
      if (!identifier_chars(id)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (auto id : split_dots(text.substr(dash + 1))) {
      if (!identifier_chars(id)) return std::nullopt;
      // precedence compares numeric identifiers by length first, which is right only without
      // leading zeros.
      if (is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Compares the three numbers, then the pre-release lists identifier by identifier; the first
// difference decides.
std::strong_ordering precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release ranks below its release.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      // No leading zeros: the longer number is the larger.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      // With equal lengths, text order is numeric order. "11" against "2" was already settled by
      // length.
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters: alpha.1 comes before alpha.beta.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // When one list is the start of the other, the longer ranks higher: alpha is below alpha.1.
  return a.pre.size() <=> b.pre.size();
}

base::Result<std::optional<Release>> parse(std::string_view text) {
  base::JsonLimits limits;
  limits.max_bytes = kManifestMaxBytes;
  limits.max_depth = 16;
  auto doc = base::parse_json(text, limits);
  if (!doc) return fault(doc.error().detail);
  if (!doc->is_object()) return fault("no es un objeto");

  // An absent optional member gives an empty text, while nullopt means a fault: a required member
  // is missing, or the value is not a string.
  auto text_member = [](const base::Json& obj, const char* key, bool required) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end()) return required ? std::nullopt : std::optional<std::string>(std::string());
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };

  Release r;
  auto version = text_member(*doc, "version", true);
  if (!version) return fault("\"version\" falta o no es un texto");
  r.version = *version;
  auto notes = text_member(*doc, "notes", false);
  if (!notes) return fault("\"notes\" no es un texto");
  r.notes = *notes;
  auto pub_date = text_member(*doc, "pub_date", false);
  if (!pub_date) return fault("\"pub_date\" no es un texto");
  r.pub_date = *pub_date;

  auto platforms = doc->find("platforms");
  if (platforms == doc->end() || !platforms->is_object()) return fault("\"platforms\" falta o no es un objeto");
  auto entry = platforms->find(std::string(kPlatform));
  // No entry for this platform is a success without a release. The members above have been checked
  // by then, so a wrong type in them still fails.
  if (entry == platforms->end()) return std::optional<Release>();
  if (!entry->is_object()) return fault(fmt::format("\"{}\" no es un objeto", kPlatform));
  auto url = text_member(*entry, "url", true);
  if (!url) return fault("\"url\" falta o no es un texto");
  r.url = *url;
  auto signature = text_member(*entry, "signature", true);
  if (!signature) return fault("\"signature\" falta o no es un texto");
  r.signature = *signature;
  // The Debian package may be absent, but once "deb" is there it needs both texts; half an entry
  // fails the whole manifest.
  if (auto deb = entry->find("deb"); deb != entry->end()) {
    if (!deb->is_object()) return fault("\"deb\" no es un objeto");
    auto deb_url = text_member(*deb, "url", true);
    auto deb_signature = text_member(*deb, "signature", true);
    if (!deb_url || !deb_signature) return fault("\"deb\" no tiene \"url\" y \"signature\" de texto");
    r.deb = Download{*deb_url, *deb_signature};
  }
  return std::optional<Release>(std::move(r));
}

}  // namespace quon_app_lib::updater::manifest
