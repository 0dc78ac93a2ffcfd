#include "space/tracking_watch.hpp"

#include <mutex>

#include "glasses/link.hpp"
#include "space/space.hpp"
#include "store/events.hpp"
#include "store/payloads.hpp"

namespace quon_app_lib {
namespace {

// "main" is shown: it exists, is visible, and is not minimised. A question that fails counts as not shown.
bool main_shown(const AppHandle& app) {
  const auto visible = app.window_visible("main");
  if (!visible || !*visible) return false;
  const auto minimised = app.window_minimised("main");
  return minimised && !*minimised;
}

// The space is open in the screen-anchored arrangement.
bool screen_anchored(const AppHandle& app) {
  space::Space& space = space::space_of(app);
  std::lock_guard lock(space.mu);
  return space.state && space.state->open_mode == false;
}

}  // namespace

void TrackingWatch::tick() {
  clock_.sleep_ns(kTrackingTickNs);
  const std::shared_ptr<quon_io::head::Head> head = app_.state<link::GlassesLink>().head();

  const bool alive = head && head->alive();
  if (alive != last_alive_) {
    (void)emit_event(app_, "quon://tracking", alive);
    last_alive_ = alive;
  }

  const uint64_t now = clock_.now_ns();
  if (!last_check_ || (now >= *last_check_ && now - *last_check_ >= kWindowCheckNs)) {
    last_check_ = now;
    shown_ = main_shown(app_);
  }

  if (!alive || !shown_ || screen_anchored(app_)) return;
  if (const auto pose = head->last_pose()) {
    (void)app_.emit_to("main", "quon://pose", payloads::serialize_pose({pose->yaw, pose->pitch, pose->roll}));
  }
}

void start_tracking_watch(const AppHandle& app, base::Clock& clock) {
  TrackingWatch watch(app, clock);
  for (;;) watch.tick();
}

}  // namespace quon_app_lib
