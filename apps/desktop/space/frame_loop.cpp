/*
 * Drives the glasses' compositor thread, one turn per frame. A turn reads the head pose, then
 * under the space lock runs the steps, the draw and the bookkeeping, and after the lock is
 * released posts events and sleeps. Each output is kept as `last` for the next turn's steps. A set
 * stop flag or a missing engine ends the loop quietly, while an exception is logged and ends in
 * post_stop. EndGuard lives in render_loop, outside the loop's locals, so the frame steps are
 * destroyed before it cleans up.
 */
#include "space/frame_loop.hpp"

#include <exception>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "glasses/link.hpp"
#include "quon_render/render/gl.hpp"
#include "space/glasses_ports.hpp"
#include "space/imp.hpp"
#include "space/refresh.hpp"

namespace quon_app_lib::space {
namespace {

namespace event = quon_render::monitors::event;
using quon_render::engine::FrameOut;
using quon_render::space::SpaceEvent;

// The end of the thread on every way out: the arrange tap it started disarmed, the pointer shown.
class EndGuard {
 public:
  explicit EndGuard(GlassesPorts& ports) : ports_(ports) {}
  // Runs on the render thread itself, which matters because the current EGL context belongs to the
  // calling thread and can be released only from there.
  ~EndGuard() {
    // The GL context goes back to no thread, for the engine to be dropped on the main thread.
    if (EGLDisplay d = eglGetCurrentDisplay(); d != EGL_NO_DISPLAY) {
      eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    // Comes after the context is released and frees what EGL still keeps for this thread.
    eglReleaseThread();
    if (tap_started && ports_.arrange_enable) ports_.arrange_enable(false);
    if (ports_.pointer_visible) ports_.pointer_visible(true);
  }
  EndGuard(const EndGuard&) = delete;
  EndGuard& operator=(const EndGuard&) = delete;
  // Set only when the start in frames succeeded. A tap that the gesture starts later is disarmed
  // by the steps' own end.
  bool tap_started = false;

 private:
  GlassesPorts& ports_;
};

// The sum of the sequence numbers of the engine's displays' newest captured frames.
uint64_t capture_sum(const quon_render::engine::Engine& engine, quon_render::os::Registry* registry) {
  if (registry == nullptr) return 0;
  uint64_t sum = 0;
  for (const auto& d : engine.displays()) {
    // A display without a frame yet adds nothing. Sums of 200 and later 320 mean 120 new captures
    // between the two readings; a removed display can make the sum fall.
    if (auto f = quon_render::os::capture::latest_frame(*registry, d.display)) sum += f->first;
  }
  return sum;
}

bool every_display_captured(const quon_render::engine::Engine& engine, quon_render::os::Registry* registry) {
  // An empty list answers false, so a space without displays doesn't count as having its first
  // frames.
  if (registry == nullptr || engine.displays().empty()) return false;
  for (const auto& d : engine.displays()) {
    if (!quon_render::os::capture::latest_frame(*registry, d.display)) return false;
  }
  return true;
}

// The refresh period of the glasses' display (60 Hz when it is not known).
uint64_t refresh_period_ns(const AppHandle& app, GlassesPorts& ports) {
  double hz = 0;
  {
    GlassesRefresh& r = glasses_refresh(app);
    std::lock_guard lock(r.mu);
    if (r.record && ports.refresh) hz = ports.refresh(r.record->display);
  }
  // Written as a negation so that not-a-number falls back too. 60 Hz gives a period of 16,666,666
  // ns.
  if (!(hz > 0)) hz = 60;
  return static_cast<uint64_t>(1e9 / hz);
}

void frames(RenderLoop& loop, GlassesPorts& ports, EndGuard& guard) {
  const AppHandle& app = loop.app;
  base::Clock& clock = *ports.clock;
  // Origin of the steps' `ms` and starting point of the periodic checks, so the first optics and
  // refresh checks come half a second in.
  const uint64_t t0 = clock.now_ns();

  // Start.
  if (ports.accessibility_trusted && ports.accessibility_trusted()) {
    if (ports.arrange_start && ports.arrange_start()) {
      guard.tap_started = true;
    } else if (ports.arrange_enable) {
      // A failed start is followed by a disarm, and tap_started stays false, so the steps begin
      // with the tap off and can try again on a chord press.
      ports.arrange_enable(false);
    }
  }
  link::GlassesLink* glasses = app.try_state<link::GlassesLink>();
  const bool screen_capable = link::screen_capable(glasses ? glasses->profile() : link::default_profile());
  const uint8_t lang = language_code(ports.language ? ports.language() : std::string("en"));
  std::unique_ptr<FrameSteps> steps = loop.steps ? loop.steps(app, loop.layout) : make_frame_steps(app, loop.layout);

  uint64_t perf_start = t0;
  uint64_t perf_cpu = ports.thread_cpu_ns ? ports.thread_cpu_ns() : 0;
  uint64_t perf_frames = 0;
  uint64_t perf_turns = 0;
  uint64_t perf_captures = 0;
  bool captures_known = false;
  uint64_t optics_timer = t0;
  // Starts at 0, the same value used when there are no glasses, so set_optics isn't called until a
  // real focal length arrives.
  float last_focal = 0;
  uint64_t refresh_timer = t0;
  bool first_frames = false;
  std::optional<FrameOut> last;
  const uint64_t period = refresh_period_ns(app, ports);

  for (;;) {
    if (loop.stop->load()) return;
    const uint64_t turn_start = clock.now_ns();
    // The shared pointer keeps this head alive for the whole turn, even if the link replaces it
    // meanwhile.
    std::shared_ptr<quon_io::head::Head> head = glasses ? glasses->head() : nullptr;
    std::array<float, 3> pose{0, 0, 0};
    // The Screen layout draws with a zero pose even when a head tracker exists.
    if (loop.layout && head) {
      if (auto p = head->display_pose()) pose = *p;
    }

    // Declared outside the locked block because they carry its results to the posting and sleeping
    // below.
    bool presented = false;
    bool guide_done = false;
    std::optional<std::vector<quon_render::Placement>> arrangement;
    std::vector<SpaceEvent> events;
    {
      Space& space = space_of(app);
      std::unique_lock lock(space.mu);
      // Checked again on each turn, since the space can be closed while the lock is free between
      // turns.
      if (!space.state || !space.state->engine) return;
      SpaceState& state = *space.state;
      quon_render::engine::Engine& engine = *state.engine;
      // A Wayland window shows its pixels at its own scale, which follows the outputs it is on.
      if (ports.window.scale) (void)engine.compositor().gpu().set_scale(ports.window.scale());
      const auto& config = engine.compositor().gpu().config();
      const float w = static_cast<float>(std::max<uint32_t>(config.width, 1));
      const float h = static_cast<float>(std::max<uint32_t>(config.height, 1));

      const uint64_t now = clock.now_ns();
      if (now - optics_timer >= kCheckPeriodNs) {
        optics_timer = now;
        const float focal = glasses ? glasses->optics(w, h) : 0.0f;
        if (focal_moved(focal, last_focal)) {
          engine.space().set_optics(w, h, focal);
          last_focal = focal;
        }
      }
      // The comparison keeps the unsigned subtraction from wrapping to a huge time.
      const uint64_t ms = now >= t0 ? (now - t0) / 1'000'000 : 0;
      // Holds references into the locked state and a pointer into `last`, so steps may not keep it
      // beyond the turn. `last` is replaced only after after_draw has used the view.
      const FrameView view{app,
                           state,
                           engine,
                           loop.layout,
                           screen_capable,
                           lang,
                           ms,
                           {w, h},
                           last ? &*last : nullptr,
                           guard.tap_started,
                           first_frames};

      FrameInput input = steps->before_draw(view);
      FrameOut out = engine.frame(pose, ms, input.pointer, std::move(input.overlay));
      guide_done = steps->after_draw(view, out);

      for (const SpaceEvent& e : out.events) {
        if (e.kind == SpaceEvent::Kind::Moved) {
          // One copy is enough however many monitors moved, because it is the engine's arrangement
          // after the draw.
          arrangement = engine.arrangement();
          break;
        }
      }
      // Latches: once true it stays true, even if a display added later has no frame yet. The
      // steps see it from the next turn, as the view was built earlier.
      if (!first_frames && every_display_captured(engine, ports.registry)) {
        first_frames = true;
        base::println("[quon] primeros cuadros: el espacio está en las gafas");
      }
      presented = out.presented;
      // Copied before `out` is moved into `last`, because the events are read again after the lock
      // is released.
      events = out.events;
      last = std::move(out);

      perf_frames += presented ? 1 : 0;
      perf_turns += 1;
      const uint64_t sum = capture_sum(engine, ports.registry);
      // The first sum is only a baseline; otherwise captures made before this thread began would
      // count in the first window.
      if (!captures_known) {
        perf_captures = sum;
        captures_known = true;
      }
      const uint64_t after = clock.now_ns();
      if (after >= perf_start && after - perf_start >= kPerfWindowNs) {
        const uint64_t cpu = ports.thread_cpu_ns ? ports.thread_cpu_ns() : 0;
        const double seconds = static_cast<double>(after - perf_start) / 1e9;
        // Both differences fall back to 0 when a counter went down, as the capture sum does when a
        // display leaves, instead of wrapping around.
        base::println("{}", perf_line(seconds, perf_frames, perf_turns, cpu >= perf_cpu ? cpu - perf_cpu : 0,
                                      sum >= perf_captures ? sum - perf_captures : 0));
        perf_start = after;
        perf_cpu = cpu;
        perf_frames = 0;
        perf_turns = 0;
        perf_captures = sum;
      }
    }

    // From here on the space lock is released and only the copies taken above are used.
    if (guide_done) post_monitor_event(app, event::GuideDone{true});
    if (arrangement) post_monitor_event(app, event::Placements{std::move(*arrangement)});
    for (const SpaceEvent& e : events) {
      if (e.kind == SpaceEvent::Kind::Close) {
        post_monitor_event(app, event::Remove{1, 1, e.display});
      } else if (e.kind == SpaceEvent::Kind::Resize) {
        post_monitor_event(app, event::SetResolution{e.width, e.height, 1, e.display});
      }
    }

    const uint64_t now = clock.now_ns();
    if (now - refresh_timer >= kCheckPeriodNs) {
      refresh_timer = now;
      refresh_check(app);
    }
    if (!presented) {
      // With nothing presented there is no swap to pace the loop, so this pause limits such turns
      // to about 250 a second.
      clock.sleep_ns(kIdleSleepNs);
    } else {
      // A swap that does not wait for the vertical blank (software rendering) would spin: the rest of the
      // display's refresh period is slept. Where the swap waits, the period is already over.
      const uint64_t spent = clock.now_ns() - turn_start;
      // Time spent waiting for the lock counts as well, as turn_start was taken before it. At 60
      // Hz a turn of 5 ms sleeps about 11.7 ms more.
      if (spent < period) clock.sleep_ns(period - spent);
    }
  }
}

}  // namespace

// Takes the loop by value, so the thread owns its application handle and its share of the stop
// flag.
void render_loop(RenderLoop loop) {
  GlassesPorts& ports = glasses_ports(loop.app);
  EndGuard guard(ports);
  try {
    frames(loop, ports, guard);
    // A normal end skips post_stop, which is reached only from the two handlers.
    return;
  } catch (const std::exception& e) {
    base::eprintln("[quon] el compositor de las gafas falló: {}", e.what());
  } catch (...) {
    base::eprintln("[quon] el compositor de las gafas falló");
  }
  post_stop(loop.app);
}

// Over 10 s, 600 frames, 1,200 turns and 600 ms of processor time give 60 frames/s, 120 turns/s,
// 6.0 % of a core and 0.50 ms per turn. Dividing milliseconds by ten times the seconds yields the
// percentage directly; zero turns count as one to avoid dividing by zero.
std::string perf_line(double seconds, uint64_t frames, uint64_t turns, uint64_t cpu_ns, uint64_t captures) {
  const double cpu_ms = static_cast<double>(cpu_ns) / 1e6;
  return fmt::format(
      "[quon][perf] {:.0f} cuadros/s de {:.0f} vueltas/s · render {:.1f} % de un núcleo ({:.2f} ms "
      "por vuelta) · {:.0f} capturas/s",
      static_cast<double>(frames) / seconds, static_cast<double>(turns) / seconds, cpu_ms / (10.0 * seconds),
      cpu_ms / static_cast<double>(std::max<uint64_t>(1, turns)), static_cast<double>(captures) / seconds);
}

void recentre_request(const AppHandle& app, bool layout) {
  if (layout) return;
  GlassesPorts& ports = glasses_ports(app);
  // The handle is captured by value because the task may outlive this call.
  ports.spawn([app] { app.state<link::GlassesLink>().recentre(); });
}

}  // namespace quon_app_lib::space
