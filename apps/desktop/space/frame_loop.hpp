#pragma once
// The compositor thread "quon-glasses-render": frame after frame it reads the head pose, lets the frame steps
// gather the pointer input and the overlay, draws through Engine::frame under the space lock and hands what the
// renderer reports (closed or resized monitors, a changed arrangement, a finished guide) to the monitor manager
// through the main queue. The pointer input, the overlays and the arrange bar's action are one hook
// (FrameSteps), so that the gesture and the overlays stay pure functions of one frame.
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quon_render/engine.hpp"
#include "quon_render/scene_render.hpp"
#include "quon_render/space.hpp"
#include "shell/app.hpp"
#include "space/space.hpp"

namespace quon_app_lib::space {

// What one frame's steps see, under the space lock.
struct FrameView {
  const AppHandle& app;
  SpaceState& state;
  quon_render::engine::Engine& engine;
  bool layout = true;           // the open space's layout: true Space, false Screen
  bool screen_capable = false;  // the active profile offers the anchored Screen mode
  uint8_t lang = 0;             // the language code of texts drawn in the glasses
  uint64_t ms = 0;              // since the thread started
  std::array<float, 2> view{1, 1};
  // The previous frame's output; none before the first frame.
  const quon_render::engine::FrameOut* last = nullptr;
  bool tap_started = false;   // the thread started the arrange tap
  bool first_frames = false;  // every tile has had a captured frame
};

// What the steps before the draw hand to Engine::frame.
struct FrameInput {
  quon_render::space::PointerIn pointer{{0, 0}, false, quon_render::space::kArrangeOff};
  quon_render::scene_render::Scene overlay;
};

// The gesture, overlay and bar steps of one compositor thread, made when it starts and dropped when it ends.
class FrameSteps {
 public:
  virtual ~FrameSteps() = default;
  // Pointer input and arrange gesture, the overlays in drawing order, the arrange bar's action. Runs under the
  // space lock, before the draw.
  virtual FrameInput before_draw(const FrameView& view) = 0;
  // After the draw, still under the lock: the world cursor and the guide's marks. Answers true when the guide
  // ended in this frame (GuideDone true is posted).
  virtual bool after_draw(const FrameView& view, const quon_render::engine::FrameOut& out) = 0;
};

// The steps a compositor thread starts with: (application, layout).
using MakeFrameSteps = std::function<std::unique_ptr<FrameSteps>(const AppHandle& app, bool layout)>;

// The application's frame steps.
std::unique_ptr<FrameSteps> make_frame_steps(const AppHandle& app, bool layout);

// One thread's loop. `steps`: none takes make_frame_steps.
struct RenderLoop {
  AppHandle app;
  std::shared_ptr<std::atomic<bool>> stop;
  bool layout = true;
  MakeFrameSteps steps;
};

// The body of "quon-glasses-render": frames until the stop flag is set or the space's engine is gone; a frame
// that fails or throws ends the space (logged, `stop` posted). On every way out the arrange tap is disarmed
// and the pointer shown.
void render_loop(RenderLoop loop);

// The recenter action's request in the Screen layout (`layout` false): a detached thread sends the glasses'
// recentre command once. Nothing in the Space layout.
void recentre_request(const AppHandle& app, bool layout);

// The statistics line of one window of `seconds` (> 0).
std::string perf_line(double seconds, uint64_t frames, uint64_t turns, uint64_t cpu_ns, uint64_t captures);

// The optics step's rule: set the new focal length only when it moved by more than 0.5.
inline bool focal_moved(float focal, float last) { return std::fabs(focal - last) > 0.5f; }

inline constexpr uint64_t kCheckPeriodNs = 500'000'000;  // optics and refresh checks
inline constexpr uint64_t kPerfWindowNs = 10'000'000'000;
inline constexpr uint64_t kIdleSleepNs = 4'000'000;  // after a frame that presented nothing

}  // namespace quon_app_lib::space
