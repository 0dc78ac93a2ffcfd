#pragma once
// The self-update: a thread checks the update server 8 s after start and then every six hours; a release newer
// than the running version is downloaded, its minisign signature checked against the configured public key, and
// the verified bytes kept in memory and announced to the pages ("quon://update"). Nothing is installed until the
// UI asks ("install_update"); installing writes the package over the running executable and restarts.
//
// The release manifest ("/desktop/latest.json" on the update server):
//   {"version": "0.2.0", "notes": "...", "pub_date": "<RFC 3339>",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the minisign signature file>"}}}
// The package is the `quonix` executable itself.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"

namespace quon_app_lib::updater {

// What the manifest says of the release for this machine.
struct Release {
  std::string version;  // a semantic version ("0.2.0")
  std::string notes;
  std::string pub_date;
  std::string url;        // the package's address
  std::string signature;  // base64 of the minisign signature file of the package
};

// A release that was downloaded and whose signature verified, waiting to be installed.
struct Pending {
  Release release;
  std::string bytes;  // the package, verified
};

// The managed state of the updater. Initially no pending update. A later download replaces `pending` whole;
// installing does not clear it.
struct Updates {
  std::mutex mu;
  std::optional<Pending> pending;
};

// Where the updater's events go: (name, compact JSON payload), as AppHandle::emit.
using Emitter = std::function<base::Result<void>(std::string_view name, std::string_view payload)>;

// The largest manifest and package accepted.
inline constexpr size_t kManifestMaxBytes = size_t(1) << 20;
inline constexpr size_t kPackageMaxBytes = size_t(256) << 20;

// One check. The endpoint and the package must come over https (plain http only to a loopback address); only a
// release of higher semantic-version precedence than `current` is an update, an older one fails the check. A
// release whose version is already pending is not fetched again. On success with a new release, `pending` holds
// it and "quon://update" with its version goes to `emit` (whose failure is ignored). Nothing is kept, announced
// or written unless the whole check succeeds.
base::Result<void> check(const context::UpdaterSettings& settings, std::string_view current, Updates& updates,
                         const Emitter& emit);
// The same for the application: its context's updater settings, its version, its `Updates`, to every window.
base::Result<void> check(const AppHandle& app);

// The update thread's body ("quon-actualizar"): 8 s, then a check, then 21600 s after each check ends, for ever.
// A failed check logs "actualización: {}" at Warn.
[[noreturn]] void spawn(const AppHandle& app, base::Clock& clock);

// The version of the pending update; none when nothing was downloaded yet.
std::optional<std::string> ready(Updates& updates);
std::optional<std::string> ready(const AppHandle& app);

// Writes the pending package over `executable` (a temporary file beside it, mode 0755 from creation, synced,
// renamed over), holding the lock of `updates` throughout. Fails "no hay una actualización lista" when nothing is
// pending, or with the system's text.
base::Result<void> install_file(Updates& updates, const std::filesystem::path& executable);

// Installs the pending update over `executable` (by default the running executable) and requests a restart of
// the application; an error text when nothing is pending or the file cannot be written (no restart then).
std::expected<void, std::string> install(const AppHandle& app);
std::expected<void, std::string> install(const AppHandle& app, const std::filesystem::path& executable);

// The body of the command "install_update": `install`, answering "null" (JSON) on success or the error text to
// reject the call with.
std::expected<std::string, std::string> install_update_task(const AppHandle& app);

// The running program's file.
std::filesystem::path running_executable();

}  // namespace quon_app_lib::updater
