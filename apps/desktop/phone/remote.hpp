#pragma once
// The phone link as the application runs it: the running host and the pairing status the UI shows, the host's
// events, the pause of Universal Control while a phone streams, and the paired phones.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "phone/mocap.hpp"
#include "quon_remote/platform.hpp"
#include "quon_remote_net/host.hpp"
#include "shell/app.hpp"
#include "store/payloads.hpp"

namespace quon_app_lib::remote {

// Two slots, each behind its own mutex; neither is held while the other is taken.
struct Remote {
  std::mutex host_mu;
  std::optional<quon_remote_net::host::HostHandle> host;  // empty while the link is off

  mutable std::mutex status_mu;
  payloads::PairingStatus status;  // initially off: nobody asking, no code, nobody connected, no error
};

// What the phone link reaches outside the application. The application's is `system_services`; a test
// registers its own (AppHandle::manage<Services>) before the link's first use.
struct Services {
  // The host's settings (host_config for the application).
  std::function<quon_remote_net::host::HostConfig()> config;
  // The machine's platform object, which AppPlatform wraps.
  std::function<std::shared_ptr<quon_remote::platform::Platform>()> platform;
  // Keeps the machine awake (true) or lets it sleep again.
  std::function<void(bool on)> keep_awake;
  // The machine's active displays that are not this program's virtual displays.
  std::function<uint64_t()> own_displays;
  // Sends a message to the crash-report service.
  std::function<void(std::string_view text)> report;
  // What a new motion-capture session of the application needs.
  std::function<std::shared_ptr<const mocap::Env>(const AppHandle& app)> mocap_env;
};

// logind's keep-awake, the X server's displays, the crash-report client, the cameras of the machine.
Services system_services();
// The application's services: the registered ones, else system_services registered now.
Services& services_of(const AppHandle& app);

// The host's settings: the phone link's data directory, the platform's host name, a drawn code per pairing,
// 12/1/40 Mbit/s, 60 frames per second, UDP port 47820, announced over mDNS.
quon_remote_net::host::HostConfig host_config();

// Starts the phone-link host once; a second start while one runs does nothing and emits nothing. The outcome
// reaches the UI as "quon://remote": on, or off with the host's error text.
void start(const AppHandle& app);

// Stops the host when one runs, ends streaming mode when phones were connected, gives Universal Control back
// when this program holds it, resets the pairing status to off and emits "quon://remote" with it. Safe when
// nothing runs. On the host's own thread it does not wait for the host (it would wait for itself).
void stop(const AppHandle& app);

// Pauses Universal Control while `streaming` (a phone is connected) and the setting asks for it, or gives it back
// when this program holds it and either nothing streams or the setting is off. Each change of
// `restore.universalControl` is saved and announced through settings::update.
void pause_universal_control(const AppHandle& app, bool streaming);

// The host's callback: one event, on the host's thread (or a display's capture thread). Takes one lock at a time
// and posts the monitor manager's work to the main thread without waiting for it.
void on_host_event(const AppHandle& app, quon_remote_net::host::HostEvent event);

// On the main thread: the phone's display budget to the monitor manager. With a budget PhoneStarted (the
// machine's own displays, the budget), without one PhoneStopped.
void phone_link_on_main(std::optional<uint64_t> budget, const AppHandle& app);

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
