#pragma once
// Where the phone link keeps its identity and its paired phones.
#include <filesystem>
#include <functional>

namespace quon_os {

// Looks an environment variable up: its value, or null when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// The phone link's data directory, in this order:
//   1. QUON_HOST_DIR when it is set (and valid UTF-8), unchanged: an empty value gives an empty path;
//   2. $XDG_DATA_HOME/Quonix/remote, an empty or relative XDG_DATA_HOME counting as unset and HOME/.local/share
//      standing in for it (HOME set, absolute and valid UTF-8);
//   3. "./remote".
// It creates nothing: the users of the directory create it before writing.
std::filesystem::path data_dir();
std::filesystem::path data_dir(const EnvLookup& env);

}  // namespace quon_os
