#pragma once
// The application's record of the glasses that are plugged in: the link session, the display controls as last
// probed, the live head tracker, the active profile, the glasses data directory and the control link. Every
// field has its own lock; there is no lock around the whole record, and the accessors copy out under the one
// lock of the field they name.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quon_io/command.hpp"
#include "quon_io/head.hpp"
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

// The built-in profile the link starts with: the XREAL One family's, product "XREAL (X1)", IMU over the network
// link.
vorta::profiles::Profile default_profile();

class GlassesLink {
 public:
  GlassesLink();

  // A new reference to the current head tracker; none while there is none.
  std::shared_ptr<quon_io::head::Head> head() const;
  vorta::profiles::Profile profile() const { return profile_slot.copy(); }
  Session session() const { return session_slot->copy(); }
  ControlList controls() const { return controls_slot->copy(); }
  // Under the session lock: `next_id`, which then advances by one, skipping 0.
  uint32_t next_request_id();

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
