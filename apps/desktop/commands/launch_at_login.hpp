#pragma once
// Launch at login: an XDG autostart entry "com.quonix.desktop.desktop" that runs this program when the user logs
// in. The file's presence is the whole state.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "quon_os/data_dir.hpp"

namespace quon_app_lib::launch_at_login {

inline constexpr std::string_view kFileName = "com.quonix.desktop.desktop";
inline constexpr std::string_view kNoHome = "no se pudo resolver $HOME";

// $XDG_CONFIG_HOME/autostart/<file> when XDG_CONFIG_HOME is an absolute path, else $HOME/.config/autostart/<file>;
// none when HOME is unset or empty.
std::optional<std::filesystem::path> launch_agent_path(const quon_os::EnvLookup& env);
std::optional<std::filesystem::path> launch_agent_path();

// One argument of an Exec line as the Desktop Entry rules want it, written as the key's string value: quoted,
// with `"`, `` ` ``, `$` and `\` escaped inside the quotes, `%` doubled, then every `\` of that doubled. Invalid
// for a line break or invalid UTF-8 (such a path could not be run as written).
base::Result<std::string> exec_argument(std::string_view path);

// The entry's text: "[Desktop Entry]", "Type=Application", "Name=Quonix", "Exec=" and the quoted executable
// (after "/usr/bin/env " when the path holds a "%", which GIO could not find the program by).
base::Result<std::string> entry_text(std::string_view executable);

// Whether the entry exists, following links (a dangling link reads false); false without a path.
bool get(const quon_os::EnvLookup& env);

// The running executable's path (/proc/self/exe), or the system's error text.
base::Result<std::string> running_executable();

// on: writes the entry for `executable` beside its place and renames it there (creating the folders); off: removes
// it (a missing file is fine). Fails with kNoHome without a path, else with the system's error text.
base::Result<void> set(const quon_os::EnvLookup& env, bool on,
                       const std::function<base::Result<std::string>()>& executable = running_executable);

}  // namespace quon_app_lib::launch_at_login
