/*
 * Shuts the phone link down, pauses or returns Universal Control, and lists paired phones as JSON;
 * start does nothing. The host and the pairing status sit in Remote behind separate mutexes, each
 * locked only for a swap, reset or copy. The pause is remembered in the stored settings, so later
 * calls decide from there.
 */
#include "remote.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "quon_os/data_dir.hpp"
#include "quon_os/system.hpp"
#include "settings.hpp"

namespace quon_app_lib::remote {
namespace {

constexpr std::string_view kTarget = "quon_app_lib::remote";

void publish(const AppHandle& app, Remote& remote) {
  (void)app.emit("quon://remote", payloads::serialize_pairing_status(remote_state_snapshot(remote)));
}

}  // namespace

void start(const AppHandle&) {}

void stop(const AppHandle& app) {
  Remote& remote = app.state<Remote>();
  std::optional<quon_remote_net::host::HostHandle> host;
  {
    // Swapping the handle out under the lock lets host->stop() run with host_mu free, and a second
    // stop finds the slot empty.
    std::lock_guard lock(remote.host_mu);
    host.swap(remote.host);
  }
  if (host) host->stop();
  pause_universal_control(app, false);
  {
    std::lock_guard lock(remote.status_mu);
    remote.status = {};
  }
  // publish locks status_mu again through remote_state_snapshot, so the guard above must be
  // released first; std::mutex is not recursive.
  publish(app, remote);
}

void pause_universal_control(const AppHandle& app, bool streaming) {
  const settings::Settings s = settings::current(app);
  const bool held = s.restore.universal_control;
  if (streaming && s.pause_universal_control && !held) {
    // When Universal Control is already off, the restore flag stays unset, so the other branch
    // won't later switch on something this program did not switch off.
    if (!quon_os::system::universal_control_allowed()) return;
    quon_os::system::universal_control_allow(false);
    settings::update(app, [](settings::Settings& x) { x.restore.universal_control = true; });
    base::logger::info(kTarget, "Universal Control en pausa mientras se transmite");
  } else if (held && (!streaming || !s.pause_universal_control)) {
    quon_os::system::universal_control_allow(true);
    settings::update(app, [](settings::Settings& x) { x.restore.universal_control = false; });
    base::logger::info(kTarget, "Universal Control devuelto");
  }
}

std::vector<PairedPhone> paired() { return paired(quon_os::data_dir()); }

std::vector<PairedPhone> paired(const std::filesystem::path& dir) {
  std::vector<PairedPhone> phones;
  for (auto& peer : quon_remote_net::host::paired_phones(dir)) {
    phones.push_back({std::move(peer.fp), std::move(peer.name), peer.last_seen});
  }
  std::ranges::stable_sort(phones, std::ranges::greater{}, &PairedPhone::last_seen);
  return phones;
}

std::string serialize_paired(std::span<const PairedPhone> phones) {
  payloads::JsonWriter w(false);
  w.begin_array();
  for (const PairedPhone& p : phones) {
    w.begin_object();
    w.key("id").text(p.id);
    w.key("name").text(p.name);
    w.key("lastSeen").number(p.last_seen);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace quon_app_lib::remote

namespace quon_app_lib {

payloads::PairingStatus remote_state_snapshot(const remote::Remote& remote) {
  // The returned copy is built before the guard is destroyed, so the caller reads it without
  // locking.
  std::lock_guard lock(remote.status_mu);
  return remote.status;
}

}  // namespace quon_app_lib
