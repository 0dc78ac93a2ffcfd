#pragma once
// The phone link as the application runs it: the running host and the pairing status the UI shows, and the
// pause of Universal Control while a phone streams.
#include <mutex>
#include <optional>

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

}  // namespace quon_app_lib::remote

namespace quon_app_lib {

// A copy of the pairing status, taken under its lock.
payloads::PairingStatus remote_state_snapshot(const remote::Remote& remote);

}  // namespace quon_app_lib
