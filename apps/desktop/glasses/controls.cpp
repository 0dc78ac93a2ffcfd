/*
 * Probes the glasses for their display controls, changes one at a time and turns them into the
 * replies of the UI commands. A probe runs on a detached thread and stores a finished list in
 * controls_slot; set_control and display_controls work from copies of that list, so a control must
 * have been probed before it can be changed or shown. The profile's table supplies the record that
 * framing and decoding need. Locks are held one at a time, and none of the list's is held during
 * network traffic.
 */
#include "glasses/controls.hpp"

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/num.hpp"

namespace quon_app_lib {

namespace dc = vorta::display_controls;

namespace link {
namespace {

constexpr std::string_view kTarget = "quon";

// The result points into `profile`, so the caller must keep that object alive while using it. Null
// when the table has no record for the id.
const vorta::profiles::ControlProps* table_entry(const vorta::profiles::Profile& profile, dc::ControlId id) {
  for (const auto& record : profile.control_props) {
    if (dc::control_of(record) == id) return &record;
  }
  return nullptr;
}

// What the probe thread holds: its own references to the parts of the record it touches.
struct ProbeRefs {
  // A copy, so a change of the link's profile does not disturb a running probe. The shared
  // pointers below keep their targets alive even if the link is destroyed first.
  vorta::profiles::Profile profile;
  std::shared_ptr<Locked<Session>> session;
  std::shared_ptr<Locked<ControlList>> controls;
  std::shared_ptr<std::atomic<bool>> probing;
  std::shared_ptr<base::Clock> clock;
};

// The probe of every control of the profile's table, in table order; the new list replaces the old one whole.
void run_probe(const ProbeRefs& r) {
  ControlList list;
  for (const auto& record : r.profile.control_props) {
    dc::ControlState state;
    const uint32_t first = take_request_id(*r.session);
    const auto frames = dc::probe_frames(record, first);
    // probe_frames numbers its frames from `first` on: the ids it used beyond the first are taken too.
    for (size_t i = 1; i < frames.size(); ++i) (void)take_request_id(*r.session);
    for (const auto& [kind, frame] : frames) {
      const auto reply = quon_io::command::request(r.profile.host, r.profile.control_port, frame, kRequestTimeout);
      // A failed request leaves its part of the state unset and the probe goes on;
      // display_controls later leaves out a control that lacks its value or a bound.
      if (reply) dc::apply_reply(record, state, kind, *reply);
      r.clock->sleep(kProbePause);
    }
    // A missing maximum is made from the other two and kept from falling below the minimum:
    // minimum 0 and value 5 give 5, minimum 3 and value 1 give 3. A NaN minimum leaves the value
    // itself.
    if (!state.max && state.min && state.value) {
      state.max = std::isnan(*state.min) ? *state.value : base::fmax(*state.value, *state.min);
    }
    list.emplace_back(dc::control_of(record), state);
  }
  r.controls->set(std::move(list));
  // Cleared only after the list is stored, so a later probe cannot have its newer list overwritten
  // by this one.
  r.probing->store(false);
}

}  // namespace

void GlassesLink::probe_controls() {
  // The exchange tests and claims the flag in one step, so of two simultaneous callers only one
  // starts a thread.
  if (probing->exchange(true)) return;
  // The thread gets these references and not `this`, since nothing joins it before the link goes
  // away.
  ProbeRefs refs{profile(), session_slot, controls_slot, probing, clock};
  try {
    std::thread([refs = std::move(refs)] { run_probe(refs); }).detach();
  } catch (const std::system_error&) {
    base::fatal("failed to spawn thread");
  }
}

bool GlassesLink::set_control(dc::ControlId id, float value) {
  // Work on a copy, so that the list is not locked while the frame is built and sent.
  std::optional<dc::ControlState> copied;
  {
    std::lock_guard lock(controls_slot->mu);
    for (const auto& [cid, state] : controls_slot->value) {
      if (cid == id) {
        copied = state;
        break;
      }
    }
  }
  if (!copied) return false;
  const vorta::profiles::Profile p = profile();
  const auto* record = table_entry(p, id);
  if (!record) return false;
  // The id is used up even when set_frame then refuses the change.
  const uint32_t seq = next_request_id();
  auto frame = dc::set_frame(*record, *copied, seq, value);
  if (!frame) return false;
  bool handed = false;
  {
    // The lock keeps the control link from being replaced during the send. Once a link exists the
    // change counts as handed over, whatever send returns.
    std::lock_guard lock(control_link.mu);
    if (control_link.value) {
      (void)control_link.value->send(std::move(*frame), std::chrono::nanoseconds(0));
      handed = true;
    }
  }
  if (!handed) {
    const std::string line = fmt::format("sin enlace de control: el cambio de {} no llegó a las gafas", id.name());
    base::eprintln("[quon] {}", line);
    base::logger::warn(kTarget, "{}", line);
  }
  {
    // A probe may have replaced the list since the copy was taken, so the control is looked up
    // again; if it is gone, nothing is stored.
    std::lock_guard lock(controls_slot->mu);
    for (auto& [cid, state] : controls_slot->value) {
      if (cid != id) continue;
      // set_frame made a frame, so the copied bounds are known and ordered.
      const float lo = copied->min.value_or(value);
      const float hi = copied->max.value_or(value);
      // The frame was built from the requested value, while the list keeps the clamped one: with a
      // range of 0 to 10, 12 is stored as 10.
      state.value = base::clamp_or_keep(value, lo, hi);
      break;
    }
  }
  return true;
}

std::vector<DisplayControlEntry> GlassesLink::display_controls() const {
  // List and profile are copied under separate locks, so they may come from different moments; the
  // table lookup below drops controls the current profile lacks.
  const ControlList list = controls();
  const vorta::profiles::Profile p = profile();
  // The first pair of each, when its value is known.
  std::optional<float> distance;
  std::optional<float> size;
  for (const auto& [cid, state] : list) {
    if (cid == dc::ControlId::ScreenDistance) {
      distance = state.value;
      break;
    }
  }
  for (const auto& [cid, state] : list) {
    if (cid == dc::ControlId::ScreenSize) {
      size = state.value;
      break;
    }
  }
  std::vector<DisplayControlEntry> out;
  for (const auto& [cid, state] : list) {
    if (!state.value || !state.min || !state.max) continue;
    const auto* record = table_entry(p, cid);
    if (!record) continue;
    DisplayControlEntry e{cid, dc::kind_of(*record), *state.value, *state.min, *state.max, std::nullopt};
    // The size in inches depends on both controls, so it needs both values, and the two entries
    // then show the same figure.
    if ((cid == dc::ControlId::ScreenDistance || cid == dc::ControlId::ScreenSize) && distance && size) {
      e.inches = apparent_inches(p.fov_deg, *distance, *size);
    }
    out.push_back(e);
  }
  return out;
}

}  // namespace link

namespace controls {

std::string serialize_display_controls(const std::vector<link::DisplayControlEntry>& entries) {
  payloads::JsonWriter w(false);
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("id").text(e.id.name());
    w.key("kind").text(dc::name(e.kind));
    w.key("value").number(e.value);
    w.key("min").number(e.min);
    w.key("max").number(e.max);
    // The key is written even without a figure, so every object has the same six keys.
    w.key("inches");
    if (e.inches) {
      w.number(*e.inches);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  return w.take();
}

std::string list_display_controls(const link::GlassesLink& link) {
  return serialize_display_controls(link.display_controls());
}

base::Result<void> set_display_control(link::GlassesLink& link, std::string_view id, float value) {
  const dc::ControlId cid = dc::ControlId::from_name(id);
  if (cid == dc::ControlId::Unknown) {
    return base::fail(base::ErrorKind::Invalid, "control desconocido: " + std::string(id));
  }
  // One message covers every refusal: a control not in the list, not in the table, or one for
  // which no frame could be made.
  if (!link.set_control(cid, value)) {
    return base::fail(base::ErrorKind::Invalid, std::string(id) + ": topes aún no leídos de las gafas");
  }
  return {};
}

void refresh_display_controls(link::GlassesLink& link) { link.probe_controls(); }

}  // namespace controls
}  // namespace quon_app_lib
