/*
 * Answers the UI's calls about paired phones, the PC-VR panel and motion capture. The PC-VR status
 * is a fixed Unsupported, and the other PC-VR calls do little more than answer. The motion-capture
 * calls copy a shared reference to the current session and work through that copy, so the session
 * stays alive during the call and mocap::State's lock is already released when the session's own
 * lock is taken. Without a session they still answer normally.
 */
#include "commands/phone.hpp"

#include <memory>
#include <mutex>

#include "phone/pcvr.hpp"
#include "phone/remote.hpp"
#include "quon_os/data_dir.hpp"
#include "quon_remote_net/host.hpp"
#include "store/files.hpp"
#include "store/settings.hpp"

namespace quon_app_lib::commands {
namespace {

// The running session, if any: the state's lock is held only to copy the reference.
std::shared_ptr<mocap::Session> current_session(const AppHandle& app) {
  mocap::State& state = app.state<mocap::State>();
  std::lock_guard lock(state.mu);
  return state.current;
}

}  // namespace

void remote_state(Call&& call) {
  call.respond.resolve(payloads::serialize_pairing_status(remote_state_snapshot(call.app.state<remote::Remote>())));
}

void remote_phones(Call&& call) { call.respond.resolve(remote::serialize_paired(remote::paired())); }

void remote_forget(Call&& call) {
  const auto id = args::text(call, "id");
  if (!id) return call.respond.reject(id.error());
  // An id that names no paired phone (or is no fingerprint at all) changes nothing.
  (void)quon_remote_net::host::forget_phone(quon_os::data_dir(), *id);
  // The list is read again after the removal, so the UI gets the pairings as they now stand.
  call.respond.resolve(remote::serialize_paired(remote::paired()));
}

void pcvr_status(Call&& call) { call.respond.resolve(payloads::serialize_pcvr_status(payloads::pcvr::Unsupported{})); }

void pcvr_start(Call&& call) {
  // The argument is only checked for its type: a number is rejected, while a string, null or an
  // absent key all get the same answer.
  const auto phone = args::optional_text(call, "phone");
  if (!phone) return call.respond.reject(phone.error());
  call.respond.resolve("null");
}

void pcvr_open_dashboard(Call&& call) { call.respond.resolve("null"); }

void pcvr_get_steamvr(Call&& call) { call.respond.resolve("null"); }

void pcvr_open_steamvr(Call&& call) {
  pcvr::State& state = call.app.state<pcvr::State>();
  {
    std::lock_guard lock(state.mu);
    state.open_requested = true;
  }
  call.respond.resolve("null");
}

void mocap_status(Call&& call) {
  const auto session = current_session(call.app);
  // Without a session the UI gets a default-constructed Status, not an error.
  const mocap::Status status = session ? session->status() : mocap::Status{};
  call.respond.resolve(payloads::serialize_mocap_status(status));
}

void mocap_camera(Call&& call) {
  auto name = args::text(call, "name");
  if (!name) return call.respond.reject(name.error());
  // The choice is saved before open_camera is called, which is given no name. Without a data file
  // path the saving is skipped, but a running session is still asked to open its camera.
  if (const auto path = settings::data_file(call.app, "mocap.json")) {
    files::update_saved_cameras(*path, [&](mocap::Saved& saved) {
      saved.camera = *name;
      return true;
    });
  }
  if (const auto session = current_session(call.app)) session->open_camera();
  call.respond.resolve("null");
}

void mocap_moved(Call&& call) {
  if (const auto session = current_session(call.app)) {
    // Both fields change under one lock, so no other holder of it sees the tilt cleared without
    // the moved flag.
    std::lock_guard lock(session->mu);
    session->fields.station.memory.tilt.reset();
    session->fields.moved = true;
  }
  call.respond.resolve("null");
}

void mocap_calibrate(Call&& call) {
  if (const auto session = current_session(call.app)) {
    std::vector<kelpo::station::Ask> asks;
    {
      std::lock_guard lock(session->mu);
      asks = session->fields.station.calibrate();
    }
    // The camera lock is taken by send_asks itself, with the session's lock released.
    session->send_asks(asks);
  }
  call.respond.resolve("null");
}

}  // namespace quon_app_lib::commands
