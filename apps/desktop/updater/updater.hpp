#pragma once
// The self-update: a thread checks the update server 8 s after start and then every six hours; a release newer
// than the running version is downloaded, its minisign signature checked against the configured public key, and
// the verified bytes kept in memory and announced to the pages ("quon://update"). Nothing is installed until the
// UI asks ("install_update"); installing restarts into the new program.
//
// The release manifest ("/desktop/latest.json" on the update server):
//   {"version": "0.2.0", "notes": "...", "pub_date": "<RFC 3339>",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the minisign signature file>",
//                                   "deb": {"url": "https://.../quon-app_0.2.0_amd64.deb", "signature": "..."}}}}
// "url" names the `quonix` executable itself: a program file the user may write is replaced by it. "deb" (optional)
// names the release's Debian package: a program the user may not write that the installed package owns is updated
// by installing that package through `pkexec /usr/bin/dpkg -i`. Any other program (one the user may not write that
// no package of ours put there, such as a `cmake --install` under /usr/local) is installed by the user, by hand.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"
#include "updater/minisign.hpp"

namespace quon_app_lib::updater {

// A file of a release: its address and base64 of its minisign signature file.
struct Download {
  std::string url;
  std::string signature;
};

// What the manifest says of the release for this machine.
struct Release {
  std::string version;  // a semantic version ("0.2.0")
  std::string notes;
  std::string pub_date;
  std::string url;                // the program's address
  std::string signature;          // base64 of the minisign signature file of the program
  std::optional<Download> deb{};  // the release's Debian package, when the manifest names one
};

// How a release replaces the running program.
enum class Install {
  Program,        // the program file is written over (a program the user may write)
  DebianPackage,  // the release's Debian package goes through pkexec and dpkg (a program of the installed package)
  Unmanaged,      // the user writes the program over by hand (a program neither theirs nor the package's)
};

// A release that was downloaded and whose signature verified, waiting to be installed.
struct Pending {
  Release release;
  std::string bytes;  // the program or the Debian package, verified
  Install how = Install::Program;
  // What the bytes were verified with; a Debian package is checked again, as written to disk, before pkexec.
  minisign::PublicKey key{};
  minisign::Signature signature{};
};

// The managed state of the updater, under `mu`. Initially no pending update. A later download replaces `pending`
// whole; installing does not clear it, and works on the release it started with without holding `mu`, so that a
// download or a question of the UI never waits for it. `installing` is set while one runs; `installed` names the
// program the last successful installation put in place.
struct Updates {
  std::mutex mu;
  std::shared_ptr<const Pending> pending;
  bool installing = false;
  std::filesystem::path installed{};
};

// Where the updater's events go: (name, compact JSON payload), as AppHandle::emit.
using Emitter = std::function<base::Result<void>(std::string_view name, std::string_view payload)>;

// The largest manifest and package accepted.
inline constexpr size_t kManifestMaxBytes = size_t(1) << 20;
inline constexpr size_t kPackageMaxBytes = size_t(256) << 20;

// The way for `program` (the running program's file): Program when this user may write it (the write bit of
// its mode for the user's class; root gets no exception), else DebianPackage when the installed package named
// `package` owns it (system_package::package_owns), else Unmanaged.
Install install_kind(const std::filesystem::path& program, std::string_view package = application::kPackageName);

// One check. The endpoint and the package must come over https (plain http only to a loopback address); only a
// release of higher semantic-version precedence than `current` is an update, an older one fails the check. A
// release whose version is already pending is not fetched again. `how` chooses what is downloaded: the program
// (Program, Unmanaged), or the Debian package (a manifest that names none fails the check), under the same size
// limit and signature check. On success with a new release, `pending` holds it and "quon://update" with its
// version goes to `emit` (whose failure is ignored). Nothing is kept, announced or written unless the whole check
// succeeds.
base::Result<void> check(const context::UpdaterSettings& settings, std::string_view current, Updates& updates,
                         const Emitter& emit, Install how = Install::Program);
// The same for the application: its context's updater settings, its version, its `Updates`, to every window,
// the way chosen by install_kind of the running program.
base::Result<void> check(const AppHandle& app);

// The update thread's body ("quon-actualizar"): 8 s, then a check, then 21600 s after each check ends, for ever.
// A failed check logs "actualización: {}" at Warn.
[[noreturn]] void spawn(const AppHandle& app, base::Clock& clock);

// The version of the pending update; none when nothing was downloaded yet.
std::optional<std::string> ready(Updates& updates);
std::optional<std::string> ready(const AppHandle& app);

// Why an installation did not happen although the update stays ready: pkexec was refused (its status 126), or
// is missing or could not ask for a password (no pkexec on PATH, its status 127); the user can install the
// release's Debian package by hand. Or the program is Unmanaged: the user can write the release's program over it.
enum class ByHand { No, Refused, Unavailable, Unmanaged };
struct InstallError {
  std::string message;
  ByHand by_hand = ByHand::No;
  std::string url{};      // with by_hand: the package's address (Unmanaged: the program's)
  std::string command{};  // with by_hand: "sudo apt install ./<the package's file name>" (Unmanaged:
                          // "sudo install -m 0755 ./<the program's file name> <the program>")
};

// Installs the pending update, one installation at a time: while one runs another fails at once "ya se está
// instalando una actualización". The lock of `updates` is held only to take the pending update and to say the
// installation ended, never while installing. A program is written over `executable` (a temporary file beside
// it, mode 0755 from creation, synced, renamed over); a Debian package is written into a private directory under
// `scratch` (by default the system's temporary directory), checked again there against its signature and
// installed with `pkexec /usr/bin/dpkg -i` (system_package::install_deb); an Unmanaged program is not touched
// (ByHand::Unmanaged). On success `updates.installed` is `executable`: the file written, or the package's
// program. Fails "no hay una actualización lista" when nothing is pending, or with the system's text; in every
// failure the pending update and the program file stay as they were.
std::expected<void, InstallError> install_file(Updates& updates, const std::filesystem::path& executable,
                                               const std::filesystem::path& scratch = {});

// Installs the pending update for `executable` (by default the running executable) and requests a restart of the
// application, which then runs the program installed (`installed`); an error text when nothing is pending or the
// installation failed (no restart then). When the user can install the release by hand (InstallError::by_hand),
// the text is compact JSON for the UI's update banner: {"byHand": "refused"|"unavailable"|"unmanaged", "url":
// InstallError::url, "command": InstallError::command}.
std::expected<void, std::string> install(const AppHandle& app);
std::expected<void, std::string> install(const AppHandle& app, const std::filesystem::path& executable,
                                         const std::filesystem::path& scratch = {});

// The body of the command "install_update": `install`, answering "null" (JSON) on success or the error text to
// reject the call with.
std::expected<std::string, std::string> install_update_task(const AppHandle& app);

// The program the last successful installation put in place, for the restart that follows it; empty before one.
std::filesystem::path installed(Updates& updates);
std::filesystem::path installed(const AppHandle& app);

// The running program's file.
std::filesystem::path running_executable();

}  // namespace quon_app_lib::updater
