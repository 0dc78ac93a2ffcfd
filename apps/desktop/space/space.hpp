#pragma once
// The glasses space's one record, `SpaceState`, behind the space lock, and the monitors event loop that feeds
// the monitor manager one event at a time and carries out what it answers: virtual displays through the host,
// the open space's engine, the desktop effects (OsEffects), the saved file and the UI's monitor list.
//
// Lock order: the space lock before the shell's window lock (an emit under the space lock takes it).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "quon_render/engine.hpp"
#include "quon_render/monitors.hpp"
#include "quon_render/port.hpp"
#include "quon_render/vdisplay_host.hpp"
#include "shell/app.hpp"

namespace quon_app_lib::space {

using MonitorEvent = quon_render::monitors::Event;

// What the space reaches of the machine. The application's is `system_machine`; a test registers its own
// (AppHandle::manage<Machine>) before the first lock_space.
struct Machine {
  quon_render::os::VirtualDisplayPrimitives primitives;  // for the state's virtual display host
  quon_render::port::Displays displays;
  // 1: the display already shows width x height; 2: it was switched back to it; 0: neither.
  std::function<int(uint32_t display, uint32_t width, uint32_t height, bool hidpi)> ensure_mode;
  // Sets the display-reconfiguration handler once per process; false (and `fn` dropped) when one is set.
  std::function<bool(std::function<void()> fn)> install_reconfigure;
  // Starts a detached background thread running `body`.
  std::function<void(std::function<void()> body)> spawn;
  std::shared_ptr<base::Clock> clock;  // the settle pauses and the screen-full instant
};

// The X server's displays and virtual displays, detached threads, the steady clock.
Machine system_machine();

struct SpaceState {
  SpaceState(quon_render::monitors::Monitors monitors, quon_render::os::VirtualDisplayPrimitives primitives);

  quon_render::monitors::Monitors monitors;
  std::unique_ptr<quon_render::engine::Engine> engine;  // the open space's; none while closed
  quon_render::os::OsVirtualDisplayHost host;
  std::optional<uint64_t> screen_full_until;  // clock nanoseconds until which the glasses show "screen is full"
  bool may_save_space = true;  // false: "espacio.json" could not be read or set aside, and is never saved over
  // Of the opening of the space.
  uint64_t launch_generation = 0;
  std::vector<uint32_t> prepared;  // displays whose captures an opening started and no engine took over yet
  bool fullscreen_entered = false;
  bool switch_tried = false;
  bool left_screen_mode = false;
  bool guide_replay = false;
  std::optional<uint64_t> follow_hint_until;
  std::optional<bool> open_mode;
  uint32_t switches = 0;  // glasses screen-mode switches in flight
  std::optional<bool> pending_switch;
};

// The space lock and the state it guards, one per application (a managed state).
struct Space {
  std::mutex mu;
  std::optional<SpaceState> state;
};

// The space lock held, the state built.
class SpaceGuard {
 public:
  SpaceGuard(std::unique_lock<std::mutex> lock, SpaceState& state) : lock_(std::move(lock)), state_(&state) {}
  SpaceState& operator*() const { return *state_; }
  SpaceState* operator->() const { return state_; }
  void unlock() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
  SpaceState* state_;
};

// The application's space record (made on first use).
Space& space_of(const AppHandle& app);
// The application's machine: the registered one, else system_machine registered now.
Machine& machine_of(const AppHandle& app);

// Takes the space lock; when no state exists yet, installs the reconfiguration watch, reads "espacio.json" and
// builds the state with the manager in the current space mode.
SpaceGuard lock_space(const AppHandle& app);

// Whether monitors are placed freely around the wearer (true) or inside the glasses' anchored wide screen:
// glasses without that screen mode always place them freely; otherwise the "anchor" setting decides.
bool space_mode(const AppHandle& app);

// The thread the loop runs on. Only the main thread repairs display modes.
enum class OnThread : uint8_t { Main, Other };

// Runs `event` and every event it leads to under the held space lock, then arranges, follows, saves and
// publishes once. Answers the display created during the call when it is live afterwards.
std::optional<uint32_t> on_monitors_event(const AppHandle& app, SpaceState& state, MonitorEvent event,
                                          OnThread thread = OnThread::Main);

// Queues on the main thread: lock_space, SpaceMode, then `event`.
void post_monitor_event(const AppHandle& app, MonitorEvent event);
// Queues on the main thread: lock_space and SpaceMode only.
void refresh_monitors(const AppHandle& app);

// SpaceMode (space_mode of the application) then `event`, under the space lock, on the main thread: how the
// UI's commands and the main-queue steps send their events.
std::optional<uint32_t> run_monitor_event(const AppHandle& app, MonitorEvent event);

}  // namespace quon_app_lib::space
