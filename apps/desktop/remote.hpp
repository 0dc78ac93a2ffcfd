#pragma once
// The phone link as the application runs it: the running host and the pairing status the UI shows, and the
// pause of Universal Control while a phone streams.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app.hpp"
#include "payloads.hpp"
#include "quon_remote_net/host.hpp"

namespace quon_app_lib::remote {

// Two slots, each behind its own mutex; neither is held while the other is taken.
struct Remote {
  std::mutex host_mu;
  std::optional<quon_remote_net::host::HostHandle> host;  // empty while the link is off

  mutable std::mutex status_mu;
  payloads::PairingStatus status;  // initially off: nobody asking, no code, nobody connected, no error
};

// Starts the phone-link host once. The phone-link controller fills this in; until then nothing starts here and
// the stored "remote" setting acts at the next start of the link.
void start(const AppHandle& app);

// Stops the host when one runs, gives Universal Control back when this program holds it, resets the pairing
// status to off and emits "quon://remote" with it. Safe when nothing runs; never on the host's own thread.
void stop(const AppHandle& app);

// Pauses Universal Control while `streaming` (a phone is connected) and the setting asks for it, or gives it back
// when this program holds it and either nothing streams or the setting is off. Each change of
// `restore.universalControl` is saved and announced through settings::update.
void pause_universal_control(const AppHandle& app, bool streaming);

// One phone of the phone link's trust store, as the UI lists it.
struct PairedPhone {
  std::string id;  // the certificate fingerprint, 64 hex digits: what "remote_forget" names
  std::string name;
  uint64_t last_seen = 0;  // as the phone link stores it
  friend bool operator==(const PairedPhone&, const PairedPhone&) = default;
};

// The paired phones of "phones.json" in the phone link's data directory (quon_os::data_dir), or in `dir`, most
// recently seen first; equal times keep the store's order.
std::vector<PairedPhone> paired();
std::vector<PairedPhone> paired(const std::filesystem::path& dir);

// The compact JSON array of `phones`: objects with "id", "name" and "lastSeen" in that order; "[]" when empty.
std::string serialize_paired(std::span<const PairedPhone> phones);

}  // namespace quon_app_lib::remote

namespace quon_app_lib {

// A copy of the pairing status, taken under its lock.
payloads::PairingStatus remote_state_snapshot(const remote::Remote& remote);

}  // namespace quon_app_lib
