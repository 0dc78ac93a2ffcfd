/*
 * Keeps one lazily built record of the monitor space per application and drives it with monitor
 * events. The manager's update turns an event into actions, the loop here carries them out against
 * the display host, the engine and the desktop effects, and results such as a created display go
 * back in as new events until none remain. Callers reach the record through lock_space, which
 * builds it on first use under the mutex. Work meant for the main thread is posted and takes the
 * lock when it runs, so it can be posted while the lock is held.
 */
#include "space/space.hpp"

#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "glasses/link.hpp"
#include "quon_os/vdisplay.hpp"
#include "quon_render/os_ports.hpp"
#include "space/effects.hpp"
#include "space/monitor_list.hpp"
#include "space/reconfigure.hpp"
#include "space/saved_space.hpp"
#include "store/payloads.hpp"
#include "store/settings.hpp"

namespace quon_app_lib::space {
namespace {

namespace monitors = quon_render::monitors;
namespace action = quon_render::monitors::action;
namespace event = quon_render::monitors::event;

constexpr std::string_view kTarget = "quon_app_lib::space";

// The system clock as a shared pointer that never deletes the process-wide clock.
std::shared_ptr<base::Clock> steady_clock() {
  return {&base::system_clock(), [](base::Clock*) {}};
}

// Step 7: switches every live monitor's display back to its saved size; true when one was switched.
bool repair_modes(SpaceState& state, Machine& m) {
  const monitors::Monitors& mon = state.monitors;
  const auto& list = mon.current_kind() ? mon.saved.monitors : mon.saved.screen;
  bool switched = false;
  for (const monitors::Live& live : mon.live) {
    const monitors::SavedMonitor* saved = nullptr;
    for (const auto& s : list) {
      if (s.key == live.key) {
        saved = &s;
        break;
      }
    }
    // A live monitor without a saved entry has no size to go back to. A test's Machine may leave
    // ensure_mode unset, and calling an empty std::function throws.
    if (!saved || !m.ensure_mode) continue;
    // Only 2 counts as a switch. The Settled event posted for it leads to another pass, and the
    // chain ends once the displays answer 1 or 0.
    if (m.ensure_mode(live.display, saved->width, saved->height, true) == 2) {
      switched = true;
      base::logger::info(kTarget, "monitor {}: el servidor X lo tenía en otro modo, vuelve a {}x{}",
                         fmt::format("Quonix {}", live.key), saved->width, saved->height);
    }
  }
  return switched;
}

}  // namespace

Machine system_machine() {
  Machine m;
  m.primitives = quon_render::os::vdisplay_primitives();
  m.displays = quon_render::os::displays_port();
  m.ensure_mode = [](uint32_t id, uint32_t w, uint32_t h, bool hidpi) {
    return quon_os::vdisplay::ensure_mode(id, w, h, hidpi);
  };
  m.install_reconfigure = [](std::function<void()> fn) {
    return quon_os::vdisplay::install_reconfigure(std::move(fn));
  };
  // Nothing joins the thread, so the body must own or share whatever it touches.
  m.spawn = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  m.clock = steady_clock();
  return m;
}

SpaceState::SpaceState(monitors::Monitors manager, quon_render::os::VirtualDisplayPrimitives primitives)
    : monitors(std::move(manager)), host(std::move(primitives)) {}

Space& space_of(const AppHandle& app) {
  if (Space* s = app.try_state<Space>()) return *s;
  (void)app.manage_new<Space>();  // another thread may have been first: either way one is registered now
  return app.state<Space>();
}

Machine& machine_of(const AppHandle& app) {
  // A machine registered earlier wins, which is how a test stands in for the system. It has to be
  // registered before the first call here.
  if (Machine* m = app.try_state<Machine>()) return *m;
  (void)app.manage<Machine>(std::make_shared<Machine>(system_machine()));
  return app.state<Machine>();
}

bool space_mode(const AppHandle& app) {
  const link::GlassesLink* glasses = app.try_state<link::GlassesLink>();
  const vorta::profiles::Profile profile = glasses ? glasses->profile() : link::default_profile();
  if (!link::screen_capable(profile)) return true;
  // An unset anchor is not equal to Anchor::Space, so glasses with the screen mode start in the
  // anchored screen.
  return settings::current(app).anchor == settings::Anchor::Space;
}

SpaceGuard lock_space(const AppHandle& app) {
  Space& space = space_of(app);
  Machine& m = machine_of(app);
  std::unique_lock lock(space.mu);
  if (!space.state) {
    watch_reconfigure(app);
    auto saved = read_space_file(app);
    // Without a usable value from the file the manager starts from the defaults.
    space.state.emplace(
        monitors::Monitors(std::move(saved.value).value_or(monitors::SavedSpace::defaults()), space_mode(app)),
        m.primitives);
    space.state->may_save_space = saved.may_save;
  }
  // The lock moves into the guard, so the state stays protected for as long as the caller keeps
  // it. The mutex is not recursive: a thread holding a guard must not call lock_space again.
  return SpaceGuard(std::move(lock), *space.state);
}

std::optional<uint32_t> on_monitors_event(const AppHandle& app, SpaceState& state, MonitorEvent first,
                                          OnThread thread) {
  Machine& m = machine_of(app);
  OsEffects effects(app, state, m);
  std::deque<MonitorEvent> queue;
  queue.push_back(std::move(first));
  // Work collected for the end of the call. A later Arrange or Save replaces an earlier one, so a
  // chain of events places the desktop and writes the file at most once.
  std::optional<std::vector<monitors::PlacedDisplay>> arrangement;
  std::optional<monitors::SavedSpace> to_save;
  bool follow = false;
  bool publish = false;
  std::optional<uint32_t> created;

  while (!queue.empty()) {
    MonitorEvent ev = std::move(queue.front());
    queue.pop_front();
    // The actions of one event all run before the next event is taken. Their results join the back
    // of the queue, so the manager is not re-entered while its actions are being carried out.
    std::vector<monitors::Action> actions = state.monitors.update(std::move(ev));
    for (monitors::Action& a : actions) {
      std::visit(
          [&](auto& act) {
            using A = std::decay_t<decltype(act)>;
            if constexpr (std::is_same_v<A, action::CreateDisplay>) {
              const std::optional<uint32_t> id = state.host.create(act.spec);
              if (id) created = id;
              // Queued even when the id is empty, so the manager also learns that the creation
              // failed.
              queue.push_back(event::Created{act.key, id});
            } else if constexpr (std::is_same_v<A, action::SetMode>) {
              const bool ok = effects.set_mode(act.display, act.spec);
              queue.push_back(event::ModeSet{ok, act.key});
            } else if constexpr (std::is_same_v<A, action::DestroyDisplay>) {
              state.host.destroy(act.display);
            } else if constexpr (std::is_same_v<A, action::AddToSpace>) {
              // While the space is closed there is no engine. The manager's state still advances
              // and only the engine's share is skipped.
              if (state.engine) state.engine->add_display(act.display, act.width, act.height, act.key);
            } else if constexpr (std::is_same_v<A, action::RemoveFromSpace>) {
              if (state.engine) state.engine->remove_display(act.display);
            } else if constexpr (std::is_same_v<A, action::ReplaceInSpace>) {
              if (state.engine) state.engine->replace_display(act.old_display, act.new_display, act.width, act.height);
            } else if constexpr (std::is_same_v<A, action::Settle>) {
              effects.settle(act.display);
            } else if constexpr (std::is_same_v<A, action::Follow>) {
              follow = true;
            } else if constexpr (std::is_same_v<A, action::Arrange>) {
              arrangement = std::move(act.placed);
            } else if constexpr (std::is_same_v<A, action::Save>) {
              to_save = std::move(act.space);
            } else if constexpr (std::is_same_v<A, action::Publish>) {
              publish = true;
            } else if constexpr (std::is_same_v<A, action::Full>) {
              effects.full();
            }
          },
          a);
    }
  }

  if (arrangement) effects.arrange(*arrangement);
  if (follow && state.engine) state.engine->follow_space();
  if (to_save) effects.save(*to_save);

  std::optional<uint32_t> answer;
  if (created) {
    // A later event in the same call may have removed the new display, so its id is answered only
    // when a live monitor still carries it.
    for (const monitors::Live& live : state.monitors.live) {
      if (live.display == *created) answer = created;
    }
  }

  if (publish) {
    (void)app.emit("quon://monitors", payloads::serialize_monitor_list(monitor_list(state.monitors)));
  }

  // Changing display modes belongs to the main thread; a call elsewhere leaves it to the next main-thread event.
  if (thread == OnThread::Main && repair_modes(state, m)) post_monitor_event(app, event::Settled{});
  return answer;
}

std::optional<uint32_t> run_monitor_event(const AppHandle& app, MonitorEvent ev) {
  // The preference goes first so that the manager handles the event in the layout that the glasses
  // and settings call for now. One hold of the lock covers both, so no other thread's event comes
  // between them.
  SpaceGuard space = lock_space(app);
  (void)on_monitors_event(app, *space, event::Preference{space_mode(app)});
  return on_monitors_event(app, *space, std::move(ev));
}

void post_monitor_event(const AppHandle& app, MonitorEvent ev) {
  // The handle is copied and the event moved into the closure. It is mutable because
  // run_monitor_event takes the event by move.
  app.post_main([app, ev = std::move(ev)]() mutable { (void)run_monitor_event(app, std::move(ev)); });
}

void refresh_monitors(const AppHandle& app) {
  app.post_main([app] {
    SpaceGuard space = lock_space(app);
    (void)on_monitors_event(app, *space, event::Preference{space_mode(app)});
  });
}

}  // namespace quon_app_lib::space
