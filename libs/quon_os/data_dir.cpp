/*
 * Resolves a directory from environment variables read through a caller-supplied lookup, falling
 * from an explicit setting to a base directory and last to a path relative to the working
 * directory; it does no file access.
 */
#include "quon_os/data_dir.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "base/text.hpp"

namespace quon_os {
namespace {

std::optional<std::string> text_of(const EnvLookup& env, const char* name) {
  const char* v = env(name);
  if (v == nullptr || !base::utf8_valid(v)) return std::nullopt;
  // Copied at once, since a later change of the environment can invalidate getenv's pointer.
  return std::string(v);
}

// A base directory counts only when it is absolute.
std::optional<std::filesystem::path> absolute_of(const EnvLookup& env, const char* name) {
  auto v = text_of(env, name);
  if (!v || v->empty() || v->front() != '/') return std::nullopt;
  return std::filesystem::path(*v);
}

}  // namespace

std::filesystem::path data_dir(const EnvLookup& env) {
  if (auto dir = text_of(env, "QUON_HOST_DIR")) return std::filesystem::path(*dir);
  auto base = absolute_of(env, "XDG_DATA_HOME");
  if (!base) {
    // HOME=/home/u leads to /home/u/.local/share/Quonix/remote.
    if (auto home = absolute_of(env, "HOME")) base = *home / ".local" / "share";
  }
  if (base) return *base / "Quonix" / "remote";
  return std::filesystem::path(".") / "remote";
}

std::filesystem::path data_dir() {
  return data_dir([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace quon_os
