/*
 * Turns launch at login on and off by writing or removing one autostart entry, and reads the
 * setting back by testing that the entry exists. get and set both take the path from
 * launch_agent_path, so they agree on the place as long as they are given the same environment. To
 * switch on, the program's path goes through exec_argument and entry_text into an atomic write; a
 * failure before that write leaves an existing entry as it was.
 */
#include "commands/launch_at_login.hpp"

#include <errno.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/file.hpp"
#include "base/log.hpp"

namespace quon_app_lib::launch_at_login {
namespace {

std::string system_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

std::optional<std::filesystem::path> launch_agent_path(const quon_os::EnvLookup& env) {
  const char* home = env("HOME");
  // HOME is required even when XDG_CONFIG_HOME is absolute and would be enough to build the path.
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  const char* config = env("XDG_CONFIG_HOME");
  std::filesystem::path base =
      config != nullptr && config[0] == '/' ? std::filesystem::path(config) : std::filesystem::path(home) / ".config";
  return base / "autostart" / kFileName;
}

std::optional<std::filesystem::path> launch_agent_path() {
  return launch_agent_path([](const char* name) { return std::getenv(name); });
}

base::Result<std::string> exec_argument(std::string_view path) {
  if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) {
    return base::fail(base::ErrorKind::Invalid, "la ruta del programa no es UTF-8 válido");
  }
  if (path.find_first_of("\n\r") != std::string_view::npos) {
    return base::fail(base::ErrorKind::Invalid, "la ruta del programa tiene un salto de línea");
  }
  // Two passes, because two layers of escaping are undone on reading: a$b becomes "a\$b" for the
  // Exec quoting and then "a\\$b" as a key's string value. A single backslash in the path
  // therefore ends up as four.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

base::Result<std::string> entry_text(std::string_view executable) {
  auto exec = exec_argument(executable);
  if (!exec) return std::unexpected(exec.error());
  // GIO looks the first word of Exec up before it turns "%%" back into "%", and drops an entry whose program it
  // cannot find: a path with "%" is handed to env(1), which runs it directly (no shell).
  std::string_view launcher = executable.find('%') != std::string_view::npos ? "/usr/bin/env " : "";
  return fmt::format("[Desktop Entry]\nType=Application\nName=Quonix\nExec={}{}\n", launcher, *exec);
}

bool get(const quon_os::EnvLookup& env) {
  auto path = launch_agent_path(env);
  if (!path) return false;
  struct stat st {};
  return ::stat(path->c_str(), &st) == 0;
}

base::Result<std::string> running_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail(base::ErrorKind::Io, system_error(ec.value()));
  return exe.string();
}

base::Result<void> set(const quon_os::EnvLookup& env, bool on,
                       const std::function<base::Result<std::string>()>& executable) {
  auto path = launch_agent_path(env);
  if (!path) return base::fail(base::ErrorKind::NotFound, std::string(kNoHome));
  // Switching off returns before executable() is called, so it works even when the program's own
  // path cannot be read.
  if (!on) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return base::fail(base::ErrorKind::Io, system_error(errno));
    return {};
  }
  auto exe = executable();
  if (!exe) return std::unexpected(exe.error());
  auto text = entry_text(*exe);
  if (!text) return std::unexpected(text.error());
  std::error_code ec;
  // Folders that already exist are no error; ec is set only when one cannot be created.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return base::fail(base::ErrorKind::Io, system_error(ec.value()));
  // A fresh file beside the entry renamed over it: a link at the entry's place is replaced, never written through.
  auto written = base::write_file_atomic(*path, *text, 0644);
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace quon_app_lib::launch_at_login
