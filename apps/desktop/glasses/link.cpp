/*
 * Builds the link's record and carries single commands to the glasses' control service. A command
 * is split into its bytes, turned into a property and payload for the profile, framed under a
 * fresh request id and sent, with the caller blocked until a reply or a failure. The ids come from
 * one counter in the session, which the probe thread shares. The rest derives answers from the
 * profile and the session.
 */
#include "glasses/link.hpp"

#include <cmath>

#include "vorta/glasses.hpp"
#include "vorta/wire.hpp"

namespace quon_app_lib::link {

vorta::profiles::Profile default_profile() { return vorta::profiles::profile_for(vorta::profiles::Model::XrealOnePro); }

namespace {

// The machine's clock, shared without owning it (it lives for the whole process).
std::shared_ptr<base::Clock> machine_clock() { return {std::shared_ptr<void>(), &base::system_clock()}; }

// 0x0103 gives tag 3, argument 1 and a set flag; a zero high byte leaves the flag clear.
vorta::glasses::Command command_of(ControlCommand command) {
  vorta::glasses::Command c;
  c.tag = static_cast<uint8_t>(command & 0xFF);
  c.arg = static_cast<uint8_t>(command >> 8);
  c.flag = c.arg != 0;
  return c;
}

}  // namespace

std::pair<uint16_t, quon_io::command::Bytes> control_request_frame(const vorta::profiles::Profile& profile,
                                                                   ControlCommand command, uint32_t id) {
  auto [property, payload] = vorta::glasses::control_frame(command_of(command), profile);
  if (property == 0) return {0, {}};
  return {property, vorta::wire::request_frame(property, id, payload)};
}

bool screen_capable(const vorta::profiles::Profile& profile) {
  if (profile.imu_source != vorta::profiles::kImuFromNetwork) return false;
  if (vorta::glasses::control_frame(command_of(4), profile).first == 0) return false;
  for (const vorta::profiles::DisplayMode& m : profile.display_modes) {
    if (m.mode == 1) return true;
  }
  return false;
}

float apparent_inches(float fov_deg, float distance_m, float size) {
  // The factor 0.017453292 turns degrees into radians. A field of view of 90 degrees, distance 1
  // and size 1 give 1 × 2 / 0.0254, about 78.7 inches.
  return std::tan(fov_deg * 0.5f * 0.017453292f) * 2.0f * distance_m * size / 0.0254f;
}

GlassesLink::GlassesLink() : GlassesLink(machine_clock()) {}

// The session, the control list and the probing flag are shared pointers because a detached probe
// may still use them after the link is gone.
GlassesLink::GlassesLink(std::shared_ptr<base::Clock> clock_in)
    : clock(std::move(clock_in)),
      session_slot(std::make_shared<Locked<Session>>()),
      controls_slot(std::make_shared<Locked<ControlList>>()),
      probing(std::make_shared<std::atomic<bool>>(false)) {
  profile_slot.value = default_profile();
}

std::shared_ptr<quon_io::head::Head> GlassesLink::head() const {
  std::lock_guard lock(head_slot.mu);
  // The reference is taken under the lock, so the owner cannot be replaced halfway through.
  return head_slot.value.shared();
}

uint32_t take_request_id(Locked<Session>& session) {
  std::lock_guard lock(session.mu);
  const uint32_t id = session.value.next_id;
  // After 0xFFFFFFFF comes 1, so 0 is never given out.
  session.value.next_id = id == 0xFFFFFFFFu ? 1 : id + 1;
  return id;
}

uint32_t GlassesLink::next_request_id() { return take_request_id(*session_slot); }

std::optional<quon_io::command::Bytes> GlassesLink::control_request(const vorta::profiles::Profile& profile,
                                                                    ControlCommand command) {
  // The session lock is already released when the blocking request starts, so other threads can
  // take ids meanwhile.
  const uint32_t id = next_request_id();
  const auto frame = control_request_frame(profile, command, id).second;
  return quon_io::command::request(profile.host, profile.control_port, frame, kRequestTimeout);
}

payloads::GlassesStatus GlassesLink::glasses_state() const {
  const Session s = session();
  if (!s.connected) return {};
  return {true, s.display_name, screen_capable(profile())};
}

}  // namespace quon_app_lib::link
