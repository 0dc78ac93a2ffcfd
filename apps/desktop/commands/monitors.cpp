/*
 * Turns the UI's monitor requests into monitor events. Changes are posted and give the caller no
 * result, while the list is read under the space lock, right after the current space mode has been
 * fed in.
 */
#include "commands/monitors.hpp"

#include "space/monitor_list.hpp"
#include "space/space.hpp"

namespace quon_app_lib::space {

namespace event = quon_render::monitors::event;

payloads::MonitorList monitors_command(const AppHandle& app) {
  SpaceGuard space = lock_space(app);
  (void)on_monitors_event(app, *space, event::Preference{space_mode(app)});
  return monitor_list(space->monitors);
}

void add_monitor(const AppHandle& app) { post_monitor_event(app, event::Add{}); }

void remove_monitor(const AppHandle& app, uint32_t id) { post_monitor_event(app, event::Remove{0, 0, id}); }

void set_monitor_resolution(const AppHandle& app, uint32_t id, uint32_t width, uint32_t height) {
  post_monitor_event(app, event::SetResolution{width, height, 0, id});
}

void replay_guide(const AppHandle& app) {
  // Posted before lock_space, so this function does not hold the space lock while posting.
  post_monitor_event(app, event::GuideDone{false});
  SpaceGuard space = lock_space(app);
  (void)on_monitors_event(app, *space, event::Preference{space_mode(app)});
  space->guide_replay = true;
}

}  // namespace quon_app_lib::space
