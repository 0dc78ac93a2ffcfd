/*
 * Fetches a release manifest, keeps one verified newer release in memory and installs it on
 * request. A check goes from settings through manifest and version comparison to download and
 * signature, and only at its end stores a Pending in Updates. An installation takes a shared
 * reference to that Pending and either writes the program file, runs the Debian package installer,
 * or returns a command for the user to run. Updates is the state both sides share, and its mutex
 * guards short reads and swaps, not network or disk work. The AppHandle overloads supply the
 * application's state to the functions that do the work.
 */
#include "updater/updater.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "updater/download.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/system_package.hpp"

namespace quon_app_lib::updater {
namespace {

constexpr std::string_view kTarget = "quon_app_lib::updater";
constexpr uint64_t kFirstPauseNs = 8'000'000'000ULL;
constexpr uint64_t kPeriodNs = 21'600'000'000'000ULL;

// Sleeps the whole pause, also when a sleep ends early.
void pause(base::Clock& clock, uint64_t ns) {
  // The deadline is fixed once, so a sleep of 8 s that ends after 5 s is followed by one of 3 s.
  // The test now < deadline also keeps the unsigned subtraction from wrapping.
  uint64_t deadline = clock.now_ns() + ns;
  for (uint64_t now = clock.now_ns(); now < deadline; now = clock.now_ns()) clock.sleep_ns(deadline - now);
}

base::Result<void> not_https(std::string_view url) {
  return base::fail(base::ErrorKind::Invalid, fmt::format("el paquete no viene por https: {}", url));
}

}  // namespace

Install install_kind(const std::filesystem::path& program, std::string_view package) {
  // Write permission is asked first, so a file the user may write counts as Program even when the
  // package owns it.
  if (system_package::user_may_write(program)) return Install::Program;
  return system_package::package_owns(package, program) ? Install::DebianPackage : Install::Unmanaged;
}

base::Result<void> check(const context::UpdaterSettings& settings, std::string_view current, Updates& updates,
                         const Emitter& emit, Install how) {
  // The updater from the configuration.
  if (settings.endpoints.empty()) {
    return base::fail(base::ErrorKind::Invalid, "el actualizador no está configurado: no hay dirección del servidor");
  }
  if (settings.public_key.empty()) {
    return base::fail(base::ErrorKind::Invalid, "el actualizador no está configurado: no hay clave pública");
  }
  // The key, the endpoint and the running version are all validated before the first request, so a
  // bad configuration fails without network traffic.
  auto key = minisign::parse_public_key(settings.public_key);
  if (!key) return std::unexpected(key.error());
  // Only the first configured endpoint is used; later entries are not tried when it fails.
  const std::string& endpoint = settings.endpoints.front();
  if (!download::allowed(endpoint)) return not_https(endpoint);
  auto running = manifest::parse_version(current);
  if (!running) {
    return base::fail(base::ErrorKind::Invalid, fmt::format("la versión en marcha no es válida: {}", current));
  }

  // The release the server offers.
  auto text = download::get(endpoint, "application/json", kManifestMaxBytes);
  if (!text) return std::unexpected(text.error());
  auto offered = manifest::parse(*text);
  if (!offered) return std::unexpected(offered.error());
  // Two layers: the outer result fails on a bad manifest, while an empty optional inside means
  // there is no release to offer, which counts as success.
  if (!*offered) {
    base::logger::info(kTarget, "actualización: {} es la última", current);
    return {};
  }
  Release release = std::move(**offered);
  auto version = manifest::parse_version(release.version);
  if (!version) {
    return base::fail(base::ErrorKind::Invalid,
                      fmt::format("el manifiesto de la versión no es válido: versión \"{}\"", release.version));
  }
  // Parsed versions are compared, not their text: 0.10.0 ranks above 0.9.0, which a string
  // comparison would reverse.
  auto order = manifest::precedence(*version, *running);
  if (order == std::strong_ordering::equal) {
    base::logger::info(kTarget, "actualización: {} es la última", current);
    return {};
  }
  if (order == std::strong_ordering::less) {
    return base::fail(base::ErrorKind::Invalid,
                      fmt::format("la versión {} no es más nueva que {}", release.version, current));
  }
  // With nothing pending the empty optional equals no version, so the check goes on. ready takes
  // the mutex itself, so it must not be called with updates.mu held.
  if (ready(updates) == release.version) return {};  // already waiting

  // Unmanaged keeps the program's address too, although its bytes are never written by
  // install_pending.
  Download wanted{release.url, release.signature};
  if (how == Install::DebianPackage) {
    if (!release.deb) {
      return base::fail(base::ErrorKind::NotFound,
                        fmt::format("el manifiesto no ofrece un paquete de Debian para {}", manifest::kPlatform));
    }
    wanted = *release.deb;
  }
  // The manifest names this address, so the earlier test of the endpoint does not cover it. The
  // signature is parsed next, before a download of up to 256 MiB is spent on a malformed one.
  if (!download::allowed(wanted.url)) return not_https(wanted.url);
  auto signature = minisign::parse_signature(wanted.signature);
  if (!signature) return std::unexpected(signature.error());

  base::logger::info(kTarget, "actualización: bajando {} (esta es {})", release.version, current);
  auto bytes = download::get(wanted.url, "application/octet-stream", kPackageMaxBytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto ok = minisign::verify(*key, *signature, *bytes); !ok) return ok;

  // Both strings are made here because release is moved into the Pending below. The payload is a
  // JSON string, quotes included: "0.2.0".
  std::string announced = base::Json(release.version).dump();
  std::string v = release.version;
  {
    // The package is moved, not copied, under the lock. An installation already running holds its
    // own reference to the previous Pending, which lives until that ends.
    std::lock_guard lock(updates.mu);
    updates.pending = std::make_shared<const Pending>(
        Pending{std::move(release), std::move(*bytes), how, *key, std::move(*signature)});
  }
  base::logger::info(kTarget, "actualización: {} lista para instalar", v);
  // Sent after the lock is released and the release stored, so a receiver that calls ready at once
  // neither deadlocks nor finds nothing.
  if (emit) (void)emit("quon://update", announced);
  return {};
}

base::Result<void> check(const AppHandle& app) {
  const auto& settings = app.state<context::Context>().updater;
  // The way is worked out anew at each check, so a change in the file's permissions counts from
  // the next one. It is then stored with the bytes, since it decides which file was downloaded.
  return check(
      settings, app.config().version, app.state<Updates>(),
      [app](std::string_view name, std::string_view payload) { return app.emit(name, payload); },
      install_kind(running_executable()));
}

void spawn(const AppHandle& app, base::Clock& clock) {
  pause(clock, kFirstPauseNs);
  for (;;) {
    if (auto done = check(app); !done) base::logger::warn(kTarget, "actualización: {}", done.error().message);
    // Counted from the end of the check: one that takes 2 minutes puts the next start 6 h 2 min
    // after its own.
    pause(clock, kPeriodNs);
  }
}

std::optional<std::string> ready(Updates& updates) {
  std::lock_guard lock(updates.mu);
  if (!updates.pending) return std::nullopt;
  // Returns a copy made under the lock, because a later check may replace the Pending.
  return updates.pending->release.version;
}

std::optional<std::string> ready(const AppHandle& app) { return ready(app.state<Updates>()); }

std::filesystem::path installed(Updates& updates) {
  std::lock_guard lock(updates.mu);
  return updates.installed;
}

std::filesystem::path installed(const AppHandle& app) { return installed(app.state<Updates>()); }

namespace {

// A character a file name or a path may show to a shell as it is.
bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '+' || c == '~';
}

// The file name of `url`, for the command that installs it by hand; `fallback` when the address ends in no plain
// file name ending in `ending`.
std::string file_name(std::string_view url, std::string_view ending, std::string fallback) {
  url = url.substr(0, url.find_first_of("?#"));
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is taken as the
  // name.
  std::string_view name = url.substr(url.rfind('/') + 1);
  // The name must be longer than the ending: a bare ".deb" falls back, and so does an empty name
  // when the ending is empty.
  bool plain = name.size() > ending.size() && name.ends_with(ending) && name[0] != '.' && name[0] != '-';
  for (char c : name) plain = plain && plain_char(c);
  return plain ? std::string(name) : std::move(fallback);
}

// `path` as one word of a shell command: as it is when plain, else between single quotes.
std::string shell_word(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // An empty path is not plain, so it becomes '' and still counts as one word.
  bool plain = !text.empty();
  for (char c : text) plain = plain && (plain_char(c) || c == '/');
  if (plain) return text;
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so the text is closed, an escaped quote
  // added and the text reopened: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Leaves by_hand at No, which makes install return the bare message instead of JSON; by_hand sets
// it afterwards.
InstallError failed(std::string message) {
  base::logger::warn(kTarget, "actualización: no se pudo instalar: {}", message);
  return InstallError{std::move(message)};
}

// pkexec said no, or is not there to ask, or the program is not the package's: the user can still install the
// release by hand, the Debian package or, over `executable`, the program.
InstallError by_hand(const Pending& pending, ByHand why, const std::filesystem::path& executable, std::string message) {
  InstallError e = failed(std::move(message));
  e.by_hand = why;
  const std::string& version = pending.release.version;
  if (why == ByHand::Unmanaged) {
    e.url = pending.release.url;
    // For version 0.2.0, an address ending in /quonix and a program at /usr/local/bin/quonix, this
    // gives "sudo install -m 0755 ./quonix /usr/local/bin/quonix". An unusable name becomes
    // quonix-0.2.0.
    e.command =
        fmt::format("sudo install -m 0755 ./{} {}", file_name(e.url, "", "quonix-" + version), shell_word(executable));
  } else {
    e.url = pending.release.deb ? pending.release.deb->url : std::string();
    e.command = "sudo apt install ./" + file_name(e.url, ".deb", fmt::format("quonix-{}.deb", version));
  }
  return e;
}

// Installs `pending` for `executable`, as install_file says.
std::expected<void, InstallError> install_pending(const Pending& pending, const std::filesystem::path& executable,
                                                  const std::filesystem::path& scratch) {
  base::logger::info(kTarget, "actualización: instalando {}", pending.release.version);
  if (pending.how == Install::Program) {
    // Replacing by rename matters here: Linux refuses to open a running executable for writing,
    // but lets another file take its name.
    auto written = base::write_file_atomic(executable, pending.bytes, 0755);
    if (!written) return std::unexpected(failed(written.error().message));
    return {};
  }
  if (pending.how == Install::Unmanaged) {
    return std::unexpected(
        by_hand(pending, ByHand::Unmanaged, executable,
                fmt::format("{} no se puede escribir y no es del paquete instalado", executable.string())));
  }

  std::error_code ec;
  const std::filesystem::path place = scratch.empty() ? std::filesystem::temp_directory_path(ec) : scratch;
  // temp_directory_path returns an empty path on error, so this one test covers that failure; a
  // given scratch is never empty here.
  if (place.empty()) return std::unexpected(failed(fmt::format("no hay directorio temporal: {}", ec.message())));
  // Captures pending by reference, which holds because install_file keeps its shared_ptr until
  // install_pending returns.
  auto verify = [&pending](std::string_view held) { return minisign::verify(pending.key, pending.signature, held); };
  auto outcome = system_package::install_deb(pending.bytes, verify, place);
  if (!outcome) return std::unexpected(failed(outcome.error().message));
  switch (*outcome) {
    case system_package::Outcome::Installed:
      return {};
    case system_package::Outcome::Refused:
      return std::unexpected(by_hand(pending, ByHand::Refused, executable, "pkexec no autorizó la instalación"));
    case system_package::Outcome::Unavailable:
      return std::unexpected(by_hand(pending, ByHand::Unavailable, executable,
                                     "pkexec no está o no pudo pedir la contraseña de administrador"));
  }
  return std::unexpected(failed("pkexec: resultado desconocido"));
}

// No would also map to "unavailable", so install calls this only after ruling No out.
std::string_view by_hand_name(ByHand why) {
  if (why == ByHand::Refused) return "refused";
  return why == ByHand::Unmanaged ? "unmanaged" : "unavailable";
}

}  // namespace

std::expected<void, InstallError> install_file(Updates& updates, const std::filesystem::path& executable,
                                               const std::filesystem::path& scratch) {
  std::shared_ptr<const Pending> pending;
  {
    std::lock_guard lock(updates.mu);
    // The test and the setting of installing happen under one lock, so two callers cannot both get
    // past it.
    if (updates.installing) return std::unexpected(InstallError{"ya se está instalando una actualización"});
    if (!updates.pending) return std::unexpected(InstallError{"no hay una actualización lista"});
    pending = updates.pending;
    updates.installing = true;
  }
  auto done = install_pending(*pending, executable, scratch);
  // The flag is cleared on failure as well, so the user can try again with the same pending
  // release.
  std::lock_guard lock(updates.mu);
  updates.installing = false;
  if (done) updates.installed = executable;
  return done;
}

std::expected<void, std::string> install(const AppHandle& app, const std::filesystem::path& executable,
                                         const std::filesystem::path& scratch) {
  auto done = install_file(app.state<Updates>(), executable, scratch);
  if (!done && done.error().by_hand != ByHand::No) {
    base::Json why = base::Json::object();
    why["byHand"] = by_hand_name(done.error().by_hand);
    why["url"] = done.error().url;
    why["command"] = done.error().command;
    return std::unexpected(why.dump());
  }
  if (!done) return std::unexpected(done.error().message);
  // Comes after install_file has recorded the installed path, which the restart relies on.
  app.request_restart();
  return {};
}

std::expected<void, std::string> install(const AppHandle& app) {
  // Read before installing: once another file is renamed over the program, Linux reports the old
  // path with " (deleted)" appended.
  auto executable = running_executable();
  if (executable.empty()) return std::unexpected(std::string("no se encuentra el ejecutable en marcha"));
  return install(app, executable);
}

std::expected<std::string, std::string> install_update_task(const AppHandle& app) {
  auto done = install(app);
  if (!done) return std::unexpected(done.error());
  return std::string("null");
}

std::filesystem::path running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace quon_app_lib::updater
