#pragma once
// The tracking watch: every 33 ms it tells every window whether head tracking is alive ("quon://tracking", only
// on a change, the first value compared with false) and sends the wearer's head angles ("quon://pose",
// [yaw, pitch, roll]) to the window "main" only, while tracking is alive, "main" is shown and not minimised
// (looked at every 500 ms) and the glasses space is not open in the screen-anchored arrangement. It polls:
// everything is looked up again on every tick, so glasses, the space and the windows may come and go.
#include <cstdint>
#include <optional>

#include "base/clock.hpp"
#include "shell/app.hpp"

namespace quon_app_lib {

inline constexpr uint64_t kTrackingTickNs = 33'000'000;
inline constexpr uint64_t kWindowCheckNs = 500'000'000;

class TrackingWatch {
 public:
  TrackingWatch(AppHandle app, base::Clock& clock) : app_(std::move(app)), clock_(clock) {}

  // One tick: the 33 ms pause on the clock, then the liveness, the window check when it is due, and the pose.
  void tick();

 private:
  AppHandle app_;
  base::Clock& clock_;
  bool last_alive_ = false;
  bool shown_ = false;
  std::optional<uint64_t> last_check_;  // none: the first tick looks at the window at once
};

// The body of the thread "quon-tracking": ticks for ever on `clock`.
[[noreturn]] void start_tracking_watch(const AppHandle& app, base::Clock& clock);

}  // namespace quon_app_lib
