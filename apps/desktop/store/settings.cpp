/*
 * Loads, saves and changes the user's settings record kept in "workspace.json" under the
 * application data directory. A load runs from data_home through data_file to the kept-file
 * reader, which hands the text to parse_settings; without a usable record the defaults stand in. A
 * change runs through update, which edits the shared Store and saves under its mutex, then emits a
 * copy once the lock is gone. parse_setting checks a single change sent as JSON and shares its
 * anchor reading with the file parser.
 */
#include "store/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <span>

#include "base/file.hpp"
#include "store/payloads.hpp"

namespace quon_app_lib::settings {
namespace {

using base::Json;

constexpr std::string_view kFileName = "workspace.json";
// 1 MiB (1048576 bytes), used both for reading the file and as the parser's own limit.
constexpr size_t kMaxFileBytes = size_t(1) << 20;
constexpr size_t kMaxDepth = 64;
// The position of a name is the index parse_settings switches on, so the order here and the cases
// there must change together. A tenth name without a case of its own would be read as
// "pcvrGranted", which is the default case.
constexpr std::string_view kKeys[] = {"menuBar", "autoOpen",  "follow",     "anchor", "remote", "pauseUniversalControl",
                                      "restore", "pcvrPhone", "pcvrGranted"};
// read_restore takes index 0 as the boolean and any other index as the screen size.
constexpr std::string_view kRestoreKeys[] = {"universalControl", "screenSize"};

// The home directory recorded in the user database for the real user id.
std::optional<std::string> user_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system states no size, hence the fixed fallback.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null `found` when the user has no entry, so the return code alone
  // does not prove there is a record.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  // pw_dir points into `buf`, so the text is copied out before the buffer goes away.
  return std::string(found->pw_dir);
}

bool is_one_of(std::span<const std::string_view> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// A name this file's reader takes, or a member of the anchor's object form, given twice fails the file; a name
// repeated inside the value of a key it skips does not.
bool repeat_refused(std::span<const std::string> path, std::string_view name) {
  // An empty path is the top level of the document; a path of one name is the inside of that
  // top-level member's value.
  if (path.empty()) return is_one_of(kKeys, name);
  if (path.size() != 1) return false;
  if (path[0] == "restore") return is_one_of(kRestoreKeys, name);
  // Any repeated name counts here, not just "screen" and "space", because anchor_text judges the
  // object by its member count.
  return path[0] == "anchor";
}

// Hands each member of `object` whose name is in `known` to `take` (with the name's index), in order; members of
// other names are skipped. False when `object` is not an object or when `take` answers false.
bool read_members(const Json& object, std::span<const std::string_view> known,
                  const std::function<bool(size_t index, const Json& value)>& take) {
  if (!object.is_object()) return false;
  for (const auto& [name, value] : object.items()) {
    for (size_t i = 0; i < known.size(); ++i) {
      if (name != known[i]) continue;
      if (!take(i, value)) return false;
      break;
    }
  }
  return true;
}

bool read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// The word of "screen"/"space" or of the one-member object {"screen": null} / {"space": null}, as written; none
// for any other form.
const std::string* anchor_text(const Json& v) {
  if (v.is_string()) return &v.get_ref<const std::string&>();
  // The size test comes first so that begin() is never read on an empty object. The pointer
  // returned points into `v` and is good only as long as `v` is.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return &v.begin().key();
  return nullptr;
}

std::optional<Anchor> anchor_word(const Json& v) {
  const std::string* word = anchor_text(v);
  if (!word) return std::nullopt;
  if (*word == "screen") return Anchor::Screen;
  if (*word == "space") return Anchor::Space;
  return std::nullopt;
}

// Members that are absent leave `out` as it was. A null screen size clears the value, while any
// other non-number fails the read.
bool read_restore(const Json& v, Restore& out) {
  return read_members(v, kRestoreKeys, [&](size_t i, const Json& x) {
    if (i == 0) return read_bool(x, out.universal_control);
    if (x.is_null()) {
      out.screen_size.reset();
      return true;
    }
    if (!x.is_number()) return false;
    out.screen_size = base::json_f32(x);
    return true;
  });
}

std::optional<Settings> parse_settings(std::string_view text) {
  base::JsonLimits limits;
  limits.max_depth = kMaxDepth;
  limits.max_bytes = kMaxFileBytes;
  limits.refuse_repeat = repeat_refused;
  const auto doc = base::parse_json(text, limits);
  if (!doc) return std::nullopt;
  // Starts from the defaults, so a key missing from the file keeps its default: "{}" gives
  // menu_bar true and follow false. One bad value drops the whole record, including members
  // already read.
  Settings s;
  const bool ok = read_members(*doc, kKeys, [&](size_t i, const Json& v) {
    switch (i) {
      case 0:
        return read_bool(v, s.menu_bar);
      case 1:
        return read_bool(v, s.auto_open);
      case 2:
        return read_bool(v, s.follow);
      case 3:
        if (v.is_null()) {
          s.anchor.reset();
          return true;
        }
        // An unknown word such as "room" leaves no anchor and fails the file; only null means "no
        // anchor".
        s.anchor = anchor_word(v);
        return s.anchor.has_value();
      case 4:
        return read_bool(v, s.remote);
      case 5:
        return read_bool(v, s.pause_universal_control);
      case 6:
        return read_restore(v, s.restore);
      case 7:
        if (v.is_null()) {
          s.pcvr_phone.reset();
        } else if (v.is_string()) {
          s.pcvr_phone = v.get<std::string>();
        } else {
          return false;
        }
        return true;
      default:
        if (!v.is_array()) return false;
        s.pcvr_granted.clear();
        for (const Json& item : v) {
          if (!item.is_string()) return false;
          s.pcvr_granted.push_back(item.get<std::string>());
        }
        return true;
    }
  });
  if (!ok) return std::nullopt;
  return s;
}

// In the order of Setting::Kind, since parse_setting casts the index to the kind: "remote" is at
// 4, which is Kind::Remote.
constexpr std::string_view kKindNames[] = {"menuBar", "autoOpen", "follow",
                                           "anchor",  "remote",   "pauseUniversalControl"};

}  // namespace

std::optional<std::filesystem::path> data_home(const quon_os::EnvLookup& env,
                                               const std::function<std::optional<std::string>()>& user_home) {
  // A relative XDG_DATA_HOME is passed over as if unset. The user database is asked only when HOME
  // is unset or empty.
  const char* xdg = env("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  std::optional<std::string> home;
  if (const char* h = env("HOME"); h && h[0] != '\0') {
    home = h;
  } else {
    home = user_home();
  }
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".local/share";
}

std::optional<std::filesystem::path> data_file(const AppHandle& app, std::string_view name) {
  const auto base = data_home([](const char* n) { return std::getenv(n); }, user_database_home);
  if (!base) return std::nullopt;
  return *base / app.config().identifier / name;
}

base::Kept<Settings> read_workspace_settings(const AppHandle& app) {
  const auto path = data_file(app, kFileName);
  if (!path) return {};
  return base::load_kept_file<Settings>(*path, kMaxFileBytes, parse_settings, "no es un workspace.json válido");
}

Settings load_workspace_settings(const AppHandle& app) {
  // Only the record is passed on; whether the file may be saved over is lost here.
  return read_workspace_settings(app).value.value_or(Settings{});
}

std::string workspace_settings_text(const Settings& settings) {
  payloads::JsonWriter w(true);
  write_settings(w, settings);
  return w.take();
}

void save_workspace_settings(const AppHandle& app, const Settings& settings) {
  const auto path = data_file(app, kFileName);
  if (!path) return;
  // A failed save leaves the old file whole; the change stays in memory and reaches the UI all the same.
  (void)base::write_file_atomic(*path, workspace_settings_text(settings));
}

Settings current(const AppHandle& app) { return app.state<Store>().copy(); }

void update(const AppHandle& app, const std::function<void(Settings&)>& change) {
  Store& store = app.state<Store>();
  Settings copy;
  {
    // Saving inside the lock keeps the file in step with memory when two threads change settings.
    // `change` must not call current or update, because the mutex is not recursive.
    std::lock_guard lock(store.mu_);
    change(store.settings_);
    if (store.may_save_) save_workspace_settings(app, store.settings_);
    copy = store.settings_;
  }
  (void)app.emit("quon://settings", payloads::serialize_workspace_settings(copy));
}

base::Result<Setting> parse_setting(const base::Json& setting) {
  // With exactly one member, begin() below is valid and names the whole request.
  if (!setting.is_object() || setting.size() != 1) {
    return base::fail(base::ErrorKind::Invalid, "invalid setting: expected map with a single key");
  }
  const auto member = setting.begin();
  const std::string& key = member.key();
  const base::Json& value = member.value();
  for (size_t i = 0; i < std::size(kKindNames); ++i) {
    if (key != kKindNames[i]) continue;
    const auto kind = static_cast<Setting::Kind>(i);
    if (kind != Setting::Kind::Anchor) {
      if (!value.is_boolean()) {
        return base::fail(base::ErrorKind::Invalid, "invalid value for `" + key + "`: expected a boolean");
      }
      return Setting{kind, value.get<bool>()};
    }
    const std::string* word = anchor_text(value);
    if (!word) return base::fail(base::ErrorKind::Invalid, "invalid value for `anchor`: expected `screen` or `space`");
    // The anchor travels as a bool: "space" gives true and "screen" gives false. A value of the
    // wrong form was refused above; a well-formed but unknown word gets the error below, which
    // quotes it.
    if (const auto anchor = anchor_word(value)) return Setting{kind, *anchor == Anchor::Space};
    return base::fail(base::ErrorKind::Invalid, "unknown anchor `" + *word + "`, expected `screen` or `space`");
  }
  std::string expected;
  for (const std::string_view name : kKindNames) {
    // Opens the first name with a backquote and later ones with a comma too, giving "`menuBar`,
    // `autoOpen`, ...".
    expected += expected.empty() ? "`" : ", `";
    expected += name;
    expected += "`";
  }
  return base::fail(base::ErrorKind::Invalid, "unknown setting `" + key + "`, expected one of " + expected);
}

void apply_menu_bar(const AppHandle& app, bool show) {
  (void)app.tray_set_visible("quon-tray", show);
  // Showing the icon leaves the popover as it is; only hiding the icon hides it.
  if (!show) (void)app.window_hide("popover");
}

}  // namespace quon_app_lib::settings
