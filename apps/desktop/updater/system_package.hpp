#pragma once
// Installing a release through the system's package manager. A program that the package manager put in place
// belongs to root: the verified Debian package goes to `pkexec /usr/bin/dpkg -i`, whose desktop dialog asks the
// user for an administrator's password.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace quon_app_lib::updater::system_package {

// Whether this user may write `path`, by the write bit of its mode for the user's class (owner, group, others);
// root gets no exception here. False when the file cannot be examined.
bool user_may_write(const std::filesystem::path& path);

// The longest file list of a package read.
inline constexpr size_t kFileListMaxBytes = size_t(1) << 20;

// Whether the installed package `package` owns `program`: a line of `dpkg-query -L PACKAGE` (dpkg-query found on
// PATH; an argument vector, no shell) is exactly `program`. False when dpkg-query is missing or fails (the package
// is not installed), or its list is longer than kFileListMaxBytes.
bool package_owns(std::string_view package, const std::filesystem::path& program);

enum class Outcome {
  Installed,
  Refused,      // pkexec's status 126: the user dismissed its dialog, or may not install
  Unavailable,  // no pkexec on PATH, or its status 127: it could not ask (no authentication agent)
};

// Writes `bytes` into a new private directory (mode 0700, made by mkdtemp) under `scratch`, reads the file back
// through the one descriptor it was written with and has `verify` check what it holds, then runs
// `pkexec /usr/bin/dpkg -i FILE` (pkexec found on PATH; an argument vector, no shell) and waits for it. The
// directory is removed afterwards in every case. Fails when the file cannot be made, `verify` refuses it (pkexec
// is not run then), pkexec cannot be started, or it ends with a status other than 0, 126 and 127 ("dpkg -i
// terminó con el estado N").
base::Result<Outcome> install_deb(std::string_view bytes,
                                  const std::function<base::Result<void>(std::string_view)>& verify,
                                  const std::filesystem::path& scratch);

}  // namespace quon_app_lib::updater::system_package
