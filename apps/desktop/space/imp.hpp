#pragma once
// The glasses space as the application opens, switches and closes it: the opening on the main thread (launch),
// the attach that builds the compositor and starts its thread, closing (stop), the glasses' screen-mode switch
// with the relaunch after it, and the set-up of an opened space.
//
// Lock order: the switch lock, then the space lock, then the shell's window lock (inside an emit). The
// compositor handle slot, the refresh record and the space lock are never held together.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "quon_render/engine.hpp"
#include "quon_render/space.hpp"
#include "shell/app.hpp"

namespace quon_app_lib::space {

struct SpaceState;

// How long the opening waits after full screen before the attach.
inline constexpr uint64_t kAttachDelayNs = 1'000'000'000;
// The display is wide when its pixel width exceeds the profile's native width times this, strictly.
inline constexpr double kWideFactor = 1.05;

// Posts launch_on_main with a copy of the handle to the main queue; returns at once.
void launch(const AppHandle& app);
// Opens the space on the main thread (preview window without glasses).
void launch_on_main(const AppHandle& app);

// The restored placement of one live monitor (from Monitors::restore).
using Restored = std::vector<std::pair<uint32_t, std::optional<quon_render::space::SavedPlacement>>>;

// Builds the GPU compositor for the "glasses" window and starts the compositor thread; main thread. Nothing
// when `generation` is stale; only the opening's captures stopped when the window is gone.
void attach_and_run(const AppHandle& app, std::vector<quon_render::engine::ShownDisplay> prepared, Restored restored,
                    uint64_t generation, bool layout, double width, double height);

// Closes the space on the main thread: joins the compositor, gives the screen size back, returns the glasses to
// their normal screen after a Screen-layout space, leaves full screen, restores the displays, closes the window,
// emits "quon://space" false. Safe when no space is open.
void stop(const AppHandle& app);
// Posts stop to the main queue.
void post_stop(const AppHandle& app);
// Stops and joins the compositor thread, gives the engine's placements to the monitor manager (Closed); stops
// the captures of an opening that no engine took over.
void join_compositor(const AppHandle& app);
// Stops the captures of an opening that no engine took over (SpaceState::prepared); under the space lock.
void stop_prepared(const AppHandle& app, SpaceState& state);
// Ends a pending Screen/Space switch for the UI ("quon://switching" false).
void switching(const AppHandle& app);
// Switches the glasses' own screen mode on a thread of its own (target true: the anchored wide canvas) and
// launches again afterwards when `relaunch`.
void switch_display(const AppHandle& app, bool target, bool relaunch);
// The body of the thread the anchor setting starts: a 900 ms pause, then launch.
void anchor_changed(const AppHandle& app);
// The "anchor" setting changed (`space`: monitors free in space): SpaceMode under the space lock and, while the
// space is open, the pending switch, "quon://switching" true and the anchor_changed thread.
void anchor_setting(const AppHandle& app, bool space);
// Whether the glasses space is open (an engine exists).
bool space_running(const AppHandle& app);

// The set-up of an opened space on a detached thread: the refresh cycle, then the screen size (Space layout)
// or the wide canvas (Screen layout); lowers `switches` when done.
void setup_glasses(const AppHandle& app, bool layout);
// Gives the user's saved screen size back to the glasses and forgets it once they took it.
void apply_control_settings(const AppHandle& app);

// On the main thread after the displays changed: refreshes the monitor manager.
void display_reconfigured(const AppHandle& app);

// The compositor thread's handle: its stop flag and the thread. One process-wide slot.
struct Compositor {
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
};
struct CompositorSlot {
  std::mutex mu;
  std::optional<Compositor> running;
};
CompositorSlot& compositor_slot(const AppHandle& app);

// The switch lock: held by the display switch thread and by the set-up of an opened space for their whole run.
std::mutex& switch_lock(const AppHandle& app);

// Timings of the switch and set-up threads (tests shorten nothing: they run on the fake clock).
inline constexpr uint64_t kRestoreWaitNs = 5'000'000'000;
inline constexpr int kSwitchPolls = 16;
inline constexpr uint64_t kSwitchPollNs = 500'000'000;
inline constexpr uint64_t kAnchorPauseNs = 900'000'000;
inline constexpr int kControlWaitAttempts = 40;
inline constexpr uint64_t kControlWaitNs = 200'000'000;

}  // namespace quon_app_lib::space
