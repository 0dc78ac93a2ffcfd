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

namespace quon_app_lib::updater {
namespace {

constexpr std::string_view kTarget = "quon_app_lib::updater";
constexpr uint64_t kFirstPauseNs = 8'000'000'000ULL;
constexpr uint64_t kPeriodNs = 21'600'000'000'000ULL;

// Sleeps the whole pause, also when a sleep ends early.
void pause(base::Clock& clock, uint64_t ns) {
  uint64_t deadline = clock.now_ns() + ns;
  for (uint64_t now = clock.now_ns(); now < deadline; now = clock.now_ns()) clock.sleep_ns(deadline - now);
}

base::Result<void> not_https(std::string_view url) {
  return base::fail(base::ErrorKind::Invalid, fmt::format("el paquete no viene por https: {}", url));
}

}  // namespace

base::Result<void> check(const context::UpdaterSettings& settings, std::string_view current, Updates& updates,
                         const Emitter& emit) {
  // The updater from the configuration.
  if (settings.endpoints.empty()) {
    return base::fail(base::ErrorKind::Invalid, "el actualizador no está configurado: no hay dirección del servidor");
  }
  if (settings.public_key.empty()) {
    return base::fail(base::ErrorKind::Invalid, "el actualizador no está configurado: no hay clave pública");
  }
  auto key = minisign::parse_public_key(settings.public_key);
  if (!key) return std::unexpected(key.error());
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
  auto order = manifest::precedence(*version, *running);
  if (order == std::strong_ordering::equal) {
    base::logger::info(kTarget, "actualización: {} es la última", current);
    return {};
  }
  if (order == std::strong_ordering::less) {
    return base::fail(base::ErrorKind::Invalid,
                      fmt::format("la versión {} no es más nueva que {}", release.version, current));
  }
  if (ready(updates) == release.version) return {};  // already waiting

  if (!download::allowed(release.url)) return not_https(release.url);
  auto signature = minisign::parse_signature(release.signature);
  if (!signature) return std::unexpected(signature.error());

  base::logger::info(kTarget, "actualización: bajando {} (esta es {})", release.version, current);
  auto bytes = download::get(release.url, "application/octet-stream", kPackageMaxBytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto ok = minisign::verify(*key, *signature, *bytes); !ok) return ok;

  std::string announced = base::Json(release.version).dump();
  std::string v = release.version;
  {
    std::lock_guard lock(updates.mu);
    updates.pending = Pending{std::move(release), std::move(*bytes)};
  }
  base::logger::info(kTarget, "actualización: {} lista para instalar", v);
  if (emit) (void)emit("quon://update", announced);
  return {};
}

base::Result<void> check(const AppHandle& app) {
  const auto& settings = app.state<context::Context>().updater;
  return check(settings, app.config().version, app.state<Updates>(),
               [app](std::string_view name, std::string_view payload) { return app.emit(name, payload); });
}

void spawn(const AppHandle& app, base::Clock& clock) {
  pause(clock, kFirstPauseNs);
  for (;;) {
    if (auto done = check(app); !done) base::logger::warn(kTarget, "actualización: {}", done.error().message);
    pause(clock, kPeriodNs);
  }
}

std::optional<std::string> ready(Updates& updates) {
  std::lock_guard lock(updates.mu);
  if (!updates.pending) return std::nullopt;
  return updates.pending->release.version;
}

std::optional<std::string> ready(const AppHandle& app) { return ready(app.state<Updates>()); }

base::Result<void> install_file(Updates& updates, const std::filesystem::path& executable) {
  std::lock_guard lock(updates.mu);
  if (!updates.pending) return base::fail(base::ErrorKind::NotFound, "no hay una actualización lista");
  base::logger::info(kTarget, "actualización: instalando {}", updates.pending->release.version);
  auto written = base::write_file_atomic(executable, updates.pending->bytes, 0755);
  if (!written) base::logger::warn(kTarget, "actualización: no se pudo instalar: {}", written.error().message);
  return written;
}

std::expected<void, std::string> install(const AppHandle& app, const std::filesystem::path& executable) {
  if (auto done = install_file(app.state<Updates>(), executable); !done) {
    return std::unexpected(done.error().message);
  }
  app.request_restart();
  return {};
}

std::expected<void, std::string> install(const AppHandle& app) {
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
