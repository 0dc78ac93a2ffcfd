#pragma once
// The application's record of the glasses that are plugged in: the link session, the display controls as last
// probed, the live head tracker, the active profile, the glasses data directory and the control link. Every
// field has its own lock; there is no lock around the whole record, and the accessors copy out under the one
// lock of the field they name.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "quon_io/command.hpp"
#include "quon_io/head.hpp"
#include "store/payloads.hpp"
#include "vorta/display_controls.hpp"
#include "vorta/profiles.hpp"

namespace quon_app_lib::link {

struct Session {
  std::string display_name = "One Pro";  // the name of the glasses' display
  uint32_t next_id = 1;                  // the request id the next control-service request uses; never 0
  bool connected = false;
  friend bool operator==(const Session&, const Session&) = default;
};

using ControlList = std::vector<std::pair<vorta::display_controls::ControlId, vorta::display_controls::ControlState>>;

// A value used only under its own mutex; shared by reference count where threads keep it.
template <class T>
struct Locked {
  mutable std::mutex mu;
  T value;

  T copy() const {
    std::lock_guard lock(mu);
    return value;
  }
  void set(T v) {
    std::lock_guard lock(mu);
    value = std::move(v);
  }
};

// `next_id` of the session, which then advances by one, skipping 0.
uint32_t take_request_id(Locked<Session>& session);

// The built-in profile the link starts with: the XREAL One family's, product "XREAL (X1)", IMU over the network
// link.
vorta::profiles::Profile default_profile();

// A command for the glasses' control service: the low byte selects it, the high byte is its argument.
using ControlCommand = uint16_t;

// The property id and the frame of `command` for this model under request id `id`: the property id (u16), the
// payload length + 4 (u32), the id with its top bit set (u32), all big-endian, then the payload. The frame is
// empty when the model has no property for the command (property id 0).
std::pair<uint16_t, quon_io::command::Bytes> control_request_frame(const vorta::profiles::Profile& profile,
                                                                   ControlCommand command, uint32_t id);

// The glasses offer the anchored Screen mode: IMU over the network link, a property for command 4 and a screen
// mode of kind 1.
bool screen_capable(const vorta::profiles::Profile& profile);

// One element of the "list_display_controls" reply.
struct DisplayControlEntry {
  vorta::display_controls::ControlId id;
  vorta::display_controls::ControlKind kind = vorta::display_controls::ControlKind::Level;
  float value = 0;
  float min = 0;
  float max = 0;
  std::optional<float> inches;  // screenDistance and screenSize only
  friend bool operator==(const DisplayControlEntry&, const DisplayControlEntry&) = default;
};

// The apparent diagonal in inches of the virtual screen: tan(fov / 2) × 2 × distance × size / 0.0254, in f32.
float apparent_inches(float fov_deg, float distance_m, float size);

// How long a control-service request may take, and the pause after each probe request.
inline constexpr std::chrono::seconds kRequestTimeout{3};
inline constexpr std::chrono::milliseconds kProbePause{120};
// The screen-mode switch: reads of the current mode, and the pause between commands and after a failed read.
inline constexpr int kScreenModeAttempts = 20;
inline constexpr std::chrono::milliseconds kScreenModePause{600};

class GlassesLink {
 public:
  // Pauses (between probe requests) are taken on `clock`; the machine's clock by default.
  GlassesLink();
  explicit GlassesLink(std::shared_ptr<base::Clock> clock);

  // A new reference to the current head tracker; none while there is none.
  std::shared_ptr<quon_io::head::Head> head() const;
  vorta::profiles::Profile profile() const { return profile_slot.copy(); }
  Session session() const { return session_slot->copy(); }
  ControlList controls() const { return controls_slot->copy(); }
  // Under the session lock: `next_id`, which then advances by one, skipping 0.
  uint32_t next_request_id();

  // Sends one control command to the glasses' control service at the profile's host and port, on a connection
  // of its own (3 s time-out), and answers the reply body; none on any failure. A model without a property for
  // the command sends zero bytes and still waits for a reply.
  std::optional<quon_io::command::Bytes> control_request(const vorta::profiles::Profile& profile,
                                                         ControlCommand command);

  // The "glasses_state" reply: connected with the display name and whether the profile is screen-capable while
  // the session is connected, else {false, "", false}.
  payloads::GlassesStatus glasses_state() const;

  // Starts a probe of every control of the profile's table on a detached thread, unless one runs; returns at
  // once. The probe replaces the control list whole when it ends.
  void probe_controls();

  // Frames the new value of a probed control and hands it to the control link; stores the value clamped to the
  // probed range. False when the control is not in the list or the table, or no frame can be made (its range is
  // not read yet). Without a control link the frame is dropped (logged) and the answer is still true.
  bool set_control(vorta::display_controls::ControlId id, float value);

  // The "list_display_controls" reply: the complete controls of the list that the profile's table has, in list
  // order.
  std::vector<DisplayControlEntry> display_controls() const;

  // Switches the glasses' display to the first screen mode of kind 1 (`wide`) or kind 0 over the control
  // service, and with `extras` (kind 1 only) sends the anchored canvas's extra commands; blocks while it waits
  // (kScreenModeAttempts reads, kScreenModePause apart, on `clock`). True when the mode is right; glasses
  // without the network link answer true for kind 0 and false for kind 1 and are sent nothing.
  bool set_screen_mode(bool wide, bool extras);
  // Sends the recentre command (5) once and drops the reply.
  void recentre();

  // The focal length in pixels per radian for a drawing surface of pw x ph pixels: the head tracker's, else the
  // profile's field of view, scaled by the surface against the native width and by 1 / the "screenSize"
  // control. Prints "[quon] óptica: ..." when one of its factors changed since the last line.
  float optics(float pw, float ph);

  const std::shared_ptr<base::Clock> clock;

  // Fields, in order. The head tracker's one owner lives here: replacing or dropping it saves the gyro-bias
  // memory and stops the tracker's threads.
  const std::shared_ptr<Locked<Session>> session_slot;
  const std::shared_ptr<Locked<ControlList>> controls_slot;
  const std::shared_ptr<std::atomic<bool>> probing;
  Locked<quon_io::head::HeadOwner> head_slot;  // empty: no head tracker
  Locked<vorta::profiles::Profile> profile_slot;
  Locked<std::optional<std::filesystem::path>> glasses_dir;
  Locked<std::optional<quon_io::command::ControlLink>> control_link;
};

}  // namespace quon_app_lib::link
