// Opening the glasses space on the main thread, and the attach that builds the compositor and starts its thread.
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "glasses/link.hpp"
#include "space/frame_loop.hpp"
#include "space/glasses_ports.hpp"
#include "space/imp.hpp"
#include "space/refresh.hpp"
#include "space/space.hpp"
#include "store/settings.hpp"

namespace quon_app_lib::space {
namespace {

namespace event = quon_render::monitors::event;
namespace gpu = quon_render::render::gpu;
using quon_render::engine::Engine;
using quon_render::engine::ShownDisplay;

constexpr const char* kPreviewTitle = "Quonix — vista previa";
constexpr double kPreviewWidth = 960;
constexpr double kPreviewHeight = 540;

// Rounds down (1,999,999 ns gives 1) and gives 0 when `to` lies before `from`, where the unsigned
// subtraction would wrap.
uint64_t whole_ms(uint64_t from, uint64_t to) { return to >= from ? (to - from) / 1'000'000 : 0; }

vorta::profiles::Profile active_profile(const AppHandle& app) {
  const link::GlassesLink* glasses = app.try_state<link::GlassesLink>();
  return glasses ? glasses->profile() : link::default_profile();
}

// Posts the attach step of this opening to the main queue.
void post_attach(const AppHandle& app, std::vector<ShownDisplay> prepared, Restored restored, uint64_t generation,
                 bool layout, double width, double height) {
  // The lambda is mutable so that the captured vectors can be moved on into attach_and_run; in a
  // const one std::move would copy them.
  app.post_main([app, prepared = std::move(prepared), restored = std::move(restored), generation, layout, width,
                 height]() mutable {
    attach_and_run(app, std::move(prepared), std::move(restored), generation, layout, width, height);
  });
}

// A GPU context that could not be made ends this opening, not the process.
void gpu_failed(const AppHandle& app, const std::string& cause) {
  // Called before the new engine is stored in the state, so the opening's captures are still
  // listed in `prepared` for stop to end. The caller must return right after it.
  base::eprintln("[quon] no se pudo preparar la GPU de las gafas: {}", cause);
  stop(app);
  switching(app);
}

// The context was current on this thread while the compositor was built; the compositor thread takes it.
void release_context(quon_render::render::Compositor& compositor) {
  if (const gpu::Device* device = compositor.gpu().device()) {
    // EGL lets a context be current on one thread at a time, so the render thread could not bind
    // it while this thread still held it.
    eglMakeCurrent(device->display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
}

uint32_t clamp_size(double v) {
  // Written as a negated comparison so that NaN also gives 0. The upper limit is needed because
  // converting a double outside the range of uint32_t is undefined.
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(v);
}

}  // namespace

void launch(const AppHandle& app) {
  app.post_main([app] { launch_on_main(app); });
}

// Runs in stages: make older openings stale, check the permission, find the glasses, choose the
// layout, size and build the window, prepare the captures, then hand over to attach_and_run. The
// space lock is taken anew for each stage that needs it and is not held across the join or the
// window calls.
void launch_on_main(const AppHandle& app) {
  GlassesPorts& ports = glasses_ports(app);
  base::Clock& clock = *ports.clock;

  uint64_t generation = 0;
  {
    SpaceGuard space = lock_space(app);
    (void)on_monitors_event(app, *space, event::Preference{space_mode(app)});
    // attach_and_run compares its own number with this one, so an attach still waiting from an
    // earlier launch does nothing when its turn comes.
    generation = ++space->launch_generation;
  }
  const uint64_t t0 = clock.now_ns();
  join_compositor(app);

  if (!ports.screen_capture_allowed(true)) {
    base::eprintln("[quon] falta el permiso de Grabación de pantalla");
    switching(app);
    (void)app.emit("quon://needs-permission", "\"screen\"");
    return;
  }

  std::optional<uint32_t> display;
  // A display id of 0 counts as no glasses and leads to the preview window.
  if (auto found = ports.glasses_display(); found && found->first != 0) display = found->first;

  bool wide = false;
  if (display) {
    note_refresh(app, *display);
    const auto px = ports.pixels(*display);
    const uint16_t native = active_profile(app).display_width;
    // With a native width of 1920 the limit is 2016 pixels: a display 1920 wide is not wide, one
    // 3840 wide is. A native width of 0 or unknown pixels also count as not wide.
    wide = native != 0 && px && static_cast<double>(native) * kWideFactor < static_cast<double>(px->width);
  }

  bool layout = true;
  bool unchanged = false;
  {
    SpaceGuard space = lock_space(app);
    (void)on_monitors_event(app, *space, event::Preference{space_mode(app)});
    // True asks for the Space layout, which goes with a display that is not wide; false asks for
    // the Screen layout, which goes with a wide one. So differing values mean the display already
    // fits, and equal values mean that its mode has to change.
    const bool wanted = space->monitors.current_kind();
    if (!display) {
      layout = true;
    } else if (wanted != wide) {
      layout = wanted;
      space->switch_tried = false;
    } else if (!space->switch_tried) {
      // Allows one switch per mismatch. If Space is wanted on a wide display, the first pass asks
      // for the normal mode and a relaunch; if the relaunch still finds it wide, the last branch
      // opens the Screen layout instead of switching forever.
      space->switch_tried = true;
      space->left_screen_mode = wide;
      // The switch lock comes before the space lock in the lock order, so the space lock is
      // released before the switch starts.
      space.unlock();
      switch_display(app, !wanted, true);
      return;
    } else {
      layout = !wide;
      space->switch_tried = false;
      unchanged = true;
    }
  }
  if (unchanged) base::eprintln("[quon] las gafas no cambiaron de modo: se abre con la forma que tienen");

  double width = kPreviewWidth;
  double height = kPreviewHeight;
  if (display) {
    // Done before the bounds are read, since a mode change can alter them and they give the window
    // its size. A rate of 0 accepts any, and a refusal does not end the opening.
    if (!ports.use_native(*display, 0.0)) {
      base::eprintln("[quon] las gafas siguen en un modo escalado: se dibuja en ese tamaño");
    }
    const auto b = ports.bounds(*display);
    width = b ? b->width : 0;
    height = b ? b->height : 0;
  }

  // A window left from an earlier launch is kept and not resized here, which is why the attach
  // asks for its real inner size.
  if (!ports.window.exists()) {
    if (auto built = ports.window.build(display ? std::string() : std::string(kPreviewTitle), width, height); !built) {
      base::eprintln("[quon] glasses window failed: {}", built.error().message);
      switching(app);
      return;
    }
  }

  const uint64_t t1 = clock.now_ns();
  std::vector<ShownDisplay> prepared;
  Restored restored;
  {
    SpaceGuard space = lock_space(app);
    (void)on_monitors_event(app, *space, event::SpaceStarted{layout, static_cast<float>(width)});
    std::vector<ShownDisplay> live;
    for (const auto& m : space->monitors.live) live.push_back({m.display, m.width, m.height});
    base::println("[quon][displays] {} monitores: {} ms", live.size(), whole_ms(t1, clock.now_ns()));
    prepared = Engine::prepare_displays(std::move(live), machine_of(app).displays,
                                        quon_render::os::capture::OsDisplayCapture(*ports.registry), clock);
    // Until an engine takes them over, every way out of this opening stops them (stop_prepared).
    space->prepared.clear();
    for (const ShownDisplay& d : prepared) space->prepared.push_back(d.display);
    // attach_and_run pairs these entries with `prepared` by index, so both lists have to keep the
    // same monitor order.
    for (const auto& r : space->monitors.restore()) {
      std::optional<quon_render::space::SavedPlacement> place;
      if (r.place) place = quon_render::space::SavedPlacement{r.place->first, r.place->second};
      restored.emplace_back(r.key, place);
    }
  }
  base::println("[quon][launch] displays: {} ms", whole_ms(t0, clock.now_ns()));

  // The preview needs neither full screen nor a delay, but its attach still goes through the main
  // queue instead of running inside this call.
  if (!display) {
    ports.window.focus();
    ports.spawn([app, prepared = std::move(prepared), restored = std::move(restored), generation, layout, width,
                 height]() mutable {
      post_attach(app, std::move(prepared), std::move(restored), generation, layout, width, height);
    });
    return;
  }

  bool entered = false;
  {
    SpaceGuard space = lock_space(app);
    entered = space->fullscreen_entered;
    // Set before full screen is tried and not cleared here if that fails. A later launch that
    // finds it set attaches at once, without asking for full screen or waiting again.
    space->fullscreen_entered = true;
  }
  if (entered) {
    attach_and_run(app, std::move(prepared), std::move(restored), generation, layout, width, height);
    return;
  }
  // Neither failure ends the opening: the attach is still scheduled and draws at the size the
  // window then has.
  if (auto native = ports.window.native(); !native) {
    base::eprintln("[quon] ns_window() unavailable: {}", native.error().message);
  } else if (!ports.enter_fullscreen(*native, *display)) {
    base::eprintln("[quon] could not enter fullscreen on the glasses display {}", *display);
  }
  std::shared_ptr<base::Clock> sleeper = ports.clock;
  ports.spawn([app, sleeper, prepared = std::move(prepared), restored = std::move(restored), generation, layout, width,
               height]() mutable {
    // The wait is on a separate thread so that the main loop stays free to process the full-screen
    // change. The captured shared pointer keeps the clock alive meanwhile.
    sleeper->sleep_ns(kAttachDelayNs);
    post_attach(app, std::move(prepared), std::move(restored), generation, layout, width, height);
  });
}

// The GPU context, compositor and engine are built without the space lock, so the live monitors
// may change meanwhile. The lock is then taken again to bring the engine in line with them and
// store it, and the render thread starts only after that.
void attach_and_run(const AppHandle& app, std::vector<ShownDisplay> prepared, Restored restored, uint64_t generation,
                    bool layout, double width, double height) {
  GlassesPorts& ports = glasses_ports(app);
  base::Clock& clock = *ports.clock;
  {
    SpaceGuard space = lock_space(app);
    // Leaves the captures alone on purpose: the newer launch has already run join_compositor, and
    // `prepared` may by now list that launch's own captures.
    if (space->launch_generation != generation) return;
    if (!ports.window.exists()) return stop_prepared(app, *space);
  }

  uint32_t w = 0;
  uint32_t h = 0;
  if (auto inner = ports.window.inner_size()) {
    w = inner->first;
    h = inner->second;
  } else {
    w = clamp_size(width);
    h = clamp_size(height);
  }
  link::GlassesLink* glasses = app.try_state<link::GlassesLink>();
  const float focal = glasses ? glasses->optics(static_cast<float>(w), static_cast<float>(h)) : 0.0f;
  const uint8_t lang = language_code(ports.language ? ports.language() : std::string("en"));
  const uint64_t t = clock.now_ns();

  auto native = ports.window.native();
  if (!native) return gpu_failed(app, "window handle: " + native.error().message);
  auto ctx = ports.make_gpu(*native, std::max<uint32_t>(w, 1), std::max<uint32_t>(h, 1));
  if (!ctx) return gpu_failed(app, ctx.error().message);
  quon_render::os::Registry* registry = ports.registry;
  // The callback holds a plain pointer, so the registry must outlive the compositor.
  auto compositor = quon_render::render::Compositor::make(
      std::move(*ctx), [registry](uint32_t d) { return quon_render::os::capture::latest_frame(*registry, d); });
  if (!compositor) return gpu_failed(app, compositor.error().message);

  quon_render::space::Space space(static_cast<float>(std::max<uint32_t>(w, 1)),
                                  static_cast<float>(std::max<uint32_t>(h, 1)), focal, layout, lang, ports.measure);
  for (size_t i = 0; i < prepared.size(); ++i) {
    (*compositor)->add_tile(prepared[i].display);
    // A monitor without a restored entry gets its position counted from 1 as its key and no saved
    // place: with two prepared and one restored, the second gets key 2.
    const uint32_t key = i < restored.size() ? restored[i].first : static_cast<uint32_t>(i + 1);
    const auto place = i < restored.size() ? restored[i].second : std::nullopt;
    space.add_monitor(prepared[i].display, prepared[i].width, prepared[i].height, key, place);
  }
  release_context(**compositor);
  // Counted now because the vector is moved into the engine before the log line needs the number.
  const size_t count = prepared.size();
  auto engine =
      std::make_unique<Engine>(std::move(space), std::move(prepared), std::move(*compositor), machine_of(app).displays,
                               quon_render::os::capture::OsDisplayCapture(*ports.registry));
  engine->follow_space();
  base::println("[quon][launch] attach_surface: {} ms · {} monitores", whole_ms(t, clock.now_ns()), count);

  std::optional<bool> pending;
  {
    SpaceGuard space = lock_space(app);
    // A copy, because remove_display changes the engine's list during the loop.
    std::vector<ShownDisplay> shown = engine->displays();
    for (const ShownDisplay& d : shown) {
      const bool live = std::any_of(space->monitors.live.begin(), space->monitors.live.end(),
                                    [&](const auto& m) { return m.display == d.display; });
      if (!live) engine->remove_display(d.display);
    }
    for (const auto& m : space->monitors.live) {
      const auto& now = engine->displays();
      auto it = std::find_if(now.begin(), now.end(), [&](const ShownDisplay& d) { return d.display == m.display; });
      if (it == now.end()) {
        engine->add_display(m.display, m.width, m.height, m.key);
      } else if (it->width != m.width || it->height != m.height) {
        // The display id stays the same; only its size changed since the captures were prepared.
        engine->replace_display(m.display, m.display, m.width, m.height);
      }
    }
    if (space->engine) {
      // An engine still there goes in its own context.
      (void)space->engine->compositor().gpu().make_current();
      space->engine.reset();
      // Destroying the old engine left its context current on this thread. The old device is gone
      // with it, so the release goes through the new engine's compositor.
      release_context(engine->compositor());
    }
    space->engine = std::move(engine);
    space->prepared.clear();  // the engine stops them
    space->open_mode = layout;
    if (layout) {
      const bool left = std::exchange(space->left_screen_mode, false);
      // Set only when a Space layout opens after a switch away from the wide canvas; it lasts 10
      // seconds from now.
      if (left) space->follow_hint_until = clock.now_ns() + 10'000'000'000ull;
    }
    pending = std::exchange(space->pending_switch, std::nullopt);
  }
  if (pending) (void)app.emit("quon://switching", "false");

  // Shared by the render thread and the compositor slot, so that whoever holds the slot can ask
  // the loop to end.
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto thread = ports.spawn_render([app, stop_flag, layout] { render_loop({app, stop_flag, layout, {}}); });
  if (!thread) base::fatal("hilo de render");
  {
    CompositorSlot& slot = compositor_slot(app);
    std::lock_guard lock(slot.mu);
    // Assigning over a std::thread that is still joinable would terminate the process.
    if (slot.running && slot.running->thread.joinable()) slot.running->thread.detach();
    slot.running = Compositor{stop_flag, std::move(*thread)};
  }
  {
    SpaceGuard space = lock_space(app);
    // Raised before setup_glasses starts its thread, because that thread lowers it when done.
    ++space->switches;
  }
  setup_glasses(app, layout);
  (void)app.emit("quon://space", "true");
}

}  // namespace quon_app_lib::space
