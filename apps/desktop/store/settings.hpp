#pragma once
// The user's settings: the record, the store that keeps it for the whole run (a managed state), the file
// "workspace.json", one change asked by the UI and how it is applied, and the application data directory.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "quon_os/data_dir.hpp"
#include "shell/app.hpp"

namespace quon_app_lib::settings {

enum class Anchor : uint8_t { Screen = 0, Space = 1 };

// Values the application must put back later.
struct Restore {
  bool universal_control = false;    // Universal Control was switched off while a phone streamed
  std::optional<float> screen_size;  // the glasses' screen-size control value to put back
  friend bool operator==(const Restore&, const Restore&) = default;
};

struct Settings {
  bool menu_bar = true;
  bool auto_open = true;
  bool follow = false;
  std::optional<Anchor> anchor;  // none counts as screen
  bool remote = false;
  bool pause_universal_control = true;
  Restore restore;
  std::optional<std::string> pcvr_phone;
  std::vector<std::string> pcvr_granted;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// One mutex around the record; every reader and writer takes it. No other lock of the application is taken
// while it is held.
class Store {
 public:
  // `may_save` false: "workspace.json" could not be read, or is a damaged file that could not be set aside, and is
  // never saved over.
  explicit Store(Settings settings, bool may_save = true) : settings_(std::move(settings)), may_save_(may_save) {}

  Settings copy() const {
    std::lock_guard lock(mu_);
    return settings_;
  }

 private:
  friend void update(const AppHandle& app, const std::function<void(Settings&)>& change);
  mutable std::mutex mu_;
  Settings settings_;
  bool may_save_ = true;
};

// One change asked by the UI. For Anchor the value means space (true) or screen (false).
struct Setting {
  enum class Kind : uint8_t {
    MenuBar = 0,
    AutoOpen = 1,
    Follow = 2,
    Anchor = 3,
    Remote = 4,
    PauseUniversalControl = 5
  };
  Kind kind = Kind::MenuBar;
  bool value = false;
  friend bool operator==(const Setting&, const Setting&) = default;
};

// The application data directory's entry `name`: $XDG_DATA_HOME when it is an absolute path, else the home
// directory (HOME when set and not empty, else the user database) and ".local/share"; then the configuration's
// identifier ("com.quonix.desktop"), then `name`. None without a home directory. Creates nothing.
std::optional<std::filesystem::path> data_file(const AppHandle& app, std::string_view name);
// The directory under which data_file puts the identifier's folder, from the environment `env` and the user
// database's home directory `user_home`.
std::optional<std::filesystem::path> data_home(const quon_os::EnvLookup& env,
                                               const std::function<std::optional<std::string>()>& user_home);

// "workspace.json" (base::load_kept_file): no record when there is no path or no file; a file that is too large,
// is not UTF-8 or holds any fault is set aside as "workspace.json.bad" (or ".bad.1" ...) first, and one that cannot
// be read stays in place with `may_save` false.
base::Kept<Settings> read_workspace_settings(const AppHandle& app);
// The record read_workspace_settings gives, else the default record.
Settings load_workspace_settings(const AppHandle& app);
// The pretty text of the file, as save_workspace_settings writes it.
std::string workspace_settings_text(const Settings& settings);
// Writes "workspace.json" through a temporary file renamed over it; every failure is dropped.
void save_workspace_settings(const AppHandle& app, const Settings& settings);

// A copy of the stored record.
Settings current(const AppHandle& app);

// Under the store lock: applies `change`, saves the file; then, after the lock, emits "quon://settings" with the
// copy taken under it. An emit failure is dropped.
void update(const AppHandle& app, const std::function<void(Settings&)>& change);

// The set_setting argument "setting": an object of exactly one member, a known key with its value.
base::Result<Setting> parse_setting(const base::Json& setting);

// Stores the change (saved and announced even when it changes nothing), then switches over what it governs.
// Runs on the main thread. Defined in commands/apply.cpp, beside the glasses link, the space and the phone link it
// switches.
void apply(const AppHandle& app, Setting setting);

// The tray icon "quon-tray" shown or hidden; when hidden, the "popover" window too. Missing ones are skipped.
void apply_menu_bar(const AppHandle& app, bool show);

}  // namespace quon_app_lib::settings
