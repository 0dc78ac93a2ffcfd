// Closing the space, the join of its compositor thread, and the glasses' screen-mode switch.
#include <condition_variable>
#include <exception>
#include <utility>

#include "base/log.hpp"
#include "glasses/link.hpp"
#include "space/glasses_ports.hpp"
#include "space/imp.hpp"
#include "space/refresh.hpp"
#include "space/space.hpp"
#include "space/watch.hpp"

namespace quon_app_lib::space {
namespace {

namespace event = quon_render::monitors::event;

// A type of its own, because application state is looked up by type and a bare std::mutex would
// say nothing about its purpose.
struct SwitchLock {
  std::mutex mu;
};

// Answers whether a space state exists; adds `delta` to its switches (not below 0).
void count_switch(const AppHandle& app, int delta) {
  Space& space = space_of(app);
  std::lock_guard lock(space.mu);
  // With no state the change is dropped. A switch begun at such a time has no +1 on record, so its
  // later -1 may find 0, which is why the decrement below is guarded.
  if (!space.state) return;
  if (delta > 0) {
    ++space.state->switches;
  } else if (space.state->switches > 0) {
    --space.state->switches;
  }
}

// Posts the display restore to the main queue and waits for it until kRestoreWaitNs after posting.
void restore_on_main(const AppHandle& app, GlassesPorts& ports) {
  // Must not run on the main thread: the posted job could not start while this waits, and the
  // whole time limit would pass.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the posted job, because the wait can end at the deadline and the job may run after
  // this function has returned. The restore function is copied into it for the same reason.
  auto done = std::make_shared<Done>();
  base::Clock& clock = *ports.clock;
  const uint64_t deadline = clock.now_ns() + kRestoreWaitNs;
  auto restore = ports.restore_displays;
  app.post_main([done, restore] {
    if (restore) restore();
    {
      std::lock_guard lock(done->mu);
      done->done = true;
    }
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mu);
  while (!done->done && clock.now_ns() < deadline) clock.wait_until(done->cv, lock, deadline);
}

// Holds the switch lock from the display restore to the relaunch, so switches run one at a time.
// The displays are restored before the glasses change mode. If the glasses refuse the mode, the
// polling is skipped but the count still drops and the relaunch still happens.
void switch_thread(const AppHandle& app, bool target, bool relaunch) {
  GlassesPorts& ports = glasses_ports(app);
  std::lock_guard hold(switch_lock(app));
  restore_on_main(app, ports);
  link::GlassesLink& glasses = app.state<link::GlassesLink>();
  const bool changed = glasses.set_screen_mode(target, false);
  const char* told = changed ? "listas" : "NO cambiaron";
  const char* seen = "no las ve aún";
  if (changed) {
    auto on_main = [&ports]() -> std::optional<std::pair<std::string, uint32_t>> {
      auto found = ports.glasses_display();
      if (!found) return std::nullopt;
      const auto px = ports.pixels(found->first);
      return std::pair{found->second, px ? px->width : 0u};
    };
    // Sleeps before each lookup to give the system time to notice the new mode. Running out of
    // polls is not an error; it just leaves the "not seen yet" text in the log line.
    for (int i = 0; i < kSwitchPolls; ++i) {
      ports.clock->sleep_ns(kSwitchPollNs);
      const watch::LookupAnswer answer = watch::lookup_glasses_display(app, *ports.clock, on_main);
      if (answer.kind != watch::LookupAnswer::Kind::Display) continue;
      const uint16_t native = glasses.profile().display_width;
      // A display counts as normal up to its native width times kWideFactor, and as wide above
      // that. A native width of 0 means unknown and counts as normal. Target true asks for wide,
      // so the new mode has been seen when `normal` and `target` differ.
      const bool normal = native == 0 || static_cast<double>(native) * kWideFactor >= static_cast<double>(answer.width);
      if (normal != target) {
        seen = "las ve";
        break;
      }
    }
  }
  count_switch(app, -1);
  base::println("[quon] gafas {} · servidor X {}", told, seen);
  if (relaunch) launch(app);
}

}  // namespace

// The result of manage_new is ignored because the state is read back afterwards: if another thread
// stored a slot first, both callers end up with that one.
CompositorSlot& compositor_slot(const AppHandle& app) {
  if (CompositorSlot* s = app.try_state<CompositorSlot>()) return *s;
  (void)app.manage_new<CompositorSlot>();
  return app.state<CompositorSlot>();
}

std::mutex& switch_lock(const AppHandle& app) {
  if (SwitchLock* s = app.try_state<SwitchLock>()) return s->mu;
  (void)app.manage_new<SwitchLock>();
  return app.state<SwitchLock>().mu;
}

// Joins the compositor thread, so it must not be called from that thread; post_stop sends it to
// the main queue instead. The space lock is released before join_compositor, which takes it again
// itself.
void stop(const AppHandle& app) {
  GlassesPorts& ports = glasses_ports(app);
  std::optional<bool> open_layout;
  {
    SpaceGuard space = lock_space(app);
    (void)on_monitors_event(app, *space, event::Preference{space_mode(app)});
    // Read now because join_compositor destroys the engine. Without an engine it stays empty.
    if (space->engine) open_layout = space->engine->space().spatial;
    space->open_mode.reset();
    space->fullscreen_entered = false;
  }
  join_compositor(app);
  apply_control_settings(app);
  // An empty open_layout does not equal false, so the glasses go back to normal mode only when an
  // engine was open with a non-spatial layout and the glasses are connected.
  if (open_layout == false && app.state<link::GlassesLink>().session().connected) switch_display(app, false, false);
  if (ports.exit_fullscreen) ports.exit_fullscreen();
  {
    GlassesRefresh& refresh = glasses_refresh(app);
    std::lock_guard lock(refresh.mu);
    refresh.record.reset();
  }
  if (ports.restore_displays) ports.restore_displays();
  if (ports.window.exists && ports.window.exists()) ports.window.close();
  (void)app.emit("quon://space", "false");
}

void post_stop(const AppHandle& app) {
  app.post_main([app] { stop(app); });
}

void join_compositor(const AppHandle& app) {
  std::optional<Compositor> running;
  {
    CompositorSlot& slot = compositor_slot(app);
    std::lock_guard lock(slot.mu);
    // Taking the thread out of the slot under the lock means that of two callers just one joins
    // it. The join itself runs without the slot lock or the space lock, so the thread can still
    // take either on its way out.
    running = std::exchange(slot.running, std::nullopt);
  }
  if (running) {
    running->stop->store(true);
    if (running->thread.joinable()) running->thread.join();
  }
  SpaceGuard space = lock_space(app);
  (void)on_monitors_event(app, *space, event::Preference{space_mode(app)});
  // The rest runs even if no thread was found. The arrangement is copied before the engine goes,
  // since SpaceStopped carries it to the monitor manager; without an engine that event carries an
  // empty list.
  std::unique_ptr<quon_render::engine::Engine> engine = std::move(space->engine);
  std::vector<quon_render::Placement> placements;
  if (engine) {
    placements = engine->arrangement();
    // The GL objects go in the context the compositor thread gave up.
    (void)engine->compositor().gpu().make_current();
    engine.reset();
  }
  stop_prepared(app, *space);
  if (space->monitors.running) {
    (void)on_monitors_event(app, *space, event::SpaceStopped{std::move(placements)});
  }
  space->open_mode.reset();
}

void stop_prepared(const AppHandle& app, SpaceState& state) {
  if (state.prepared.empty()) return;
  quon_render::os::capture::OsDisplayCapture capture(*glasses_ports(app).registry);
  // The exchange empties the list before the loop, so a repeated call finds nothing and no display
  // is stopped twice.
  for (const uint32_t display : std::exchange(state.prepared, {})) capture.stop(display);
}

// Ends the notice begun by anchor_setting. The pending value is taken out under the lock, so
// "false" is sent once for each pending switch, and not at all when there was none.
void switching(const AppHandle& app) {
  std::optional<bool> pending;
  {
    SpaceGuard space = lock_space(app);
    (void)on_monitors_event(app, *space, event::Preference{space_mode(app)});
    pending = std::exchange(space->pending_switch, std::nullopt);
  }
  if (pending) (void)app.emit("quon://switching", "false");
}

void switch_display(const AppHandle& app, bool target, bool relaunch) {
  // Counted before the thread starts, so the switch is already visible to others when this
  // returns; switch_thread takes it off again.
  count_switch(app, +1);
  glasses_ports(app).spawn([app, target, relaunch] { switch_thread(app, target, relaunch); });
}

void anchor_changed(const AppHandle& app) {
  GlassesPorts& ports = glasses_ports(app);
  ports.clock->sleep_ns(kAnchorPauseNs);
  launch(app);
}

// With no engine open this just lets a switch be tried again. With one open it also records the
// wanted mode, tells the UI and relaunches from another thread, because anchor_changed sleeps
// first.
void anchor_setting(const AppHandle& app, bool space_wanted) {
  bool open = false;
  {
    SpaceGuard space = lock_space(app);
    (void)on_monitors_event(app, *space, event::Preference{space_mode(app)});
    space->switch_tried = false;
    open = space->engine != nullptr;
    if (open) space->pending_switch = space_wanted;
  }
  if (!open) return;
  (void)app.emit("quon://switching", "true");
  glasses_ports(app).spawn([app] { anchor_changed(app); });
}

// A space state can exist without an engine, so both are checked.
bool space_running(const AppHandle& app) {
  Space& space = space_of(app);
  std::lock_guard lock(space.mu);
  return space.state && space.state->engine != nullptr;
}

void display_reconfigured(const AppHandle& app) { refresh_monitors(app); }

}  // namespace quon_app_lib::space
