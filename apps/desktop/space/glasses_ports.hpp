#pragma once
// What opening, drawing and closing the glasses space reach of the machine: the screen-recording check, the
// glasses' display and its modes and refresh rate, the "glasses" window with full screen, the GPU context on
// that window, the pointer and arrange tap, the power profile, threads and the clock. The application's is
// `system_glasses_ports`; a test registers its own (AppHandle::manage<GlassesPorts>) before the first use.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "quon_os/arrange.hpp"
#include "quon_os/x11/pointer.hpp"
#include "quon_render/os.hpp"
#include "quon_render/render/gpu.hpp"
#include "quon_render/scene_render.hpp"
#include "quon_render/space.hpp"
#include "shell/app.hpp"

namespace quon_app_lib::space {

// The "glasses" window: a plain window (no web view) the compositor draws on.
struct GlassesWindow {
  // The window exists.
  std::function<bool()> exists;
  // Builds it with this title (empty: the default title) and inner size in logical pixels.
  std::function<base::Result<void>(const std::string& title, double width, double height)> build;
  std::function<void()> focus;
  // Its native handle: its X11 window id, or on Wayland its GdkWindow's address; an error text when it has none.
  std::function<base::Result<unsigned long>()> native;
  // Its inner size in physical pixels; none when it cannot be told.
  std::function<std::optional<std::pair<uint32_t, uint32_t>>()> inner_size;
  // On Wayland its scale, physical pixels per logical pixel, as the compositor last gave it (1 elsewhere); called
  // from the compositor thread. Empty: the scale never changes.
  std::function<uint32_t()> scale;
  // Closes it; nothing when there is none.
  std::function<void()> close;
};

struct GlassesPorts {
  std::shared_ptr<base::Clock> clock;
  // A detached, unnamed thread running `body`.
  std::function<void(std::function<void()> body)> spawn;
  // The thread "quon-glasses-render" running `body`; none when it cannot be started.
  std::function<std::optional<std::thread>(std::function<void()> body)> spawn_render;

  std::function<bool(bool ask)> screen_capture_allowed;
  std::function<bool()> accessibility_trusted;
  // The glasses' display id and name; none without glasses.
  std::function<std::optional<std::pair<uint32_t, std::string>>()> glasses_display;
  std::function<std::optional<quon_render::port::Pixels>(uint32_t display)> pixels;
  std::function<std::optional<quon_render::port::Bounds>(uint32_t display)> bounds;
  // The display's refresh rate in Hz, 0 when unknown.
  std::function<double(uint32_t display)> refresh;
  // The display's largest native mode nearest `hz` (0: any rate); false when refused.
  std::function<bool(uint32_t display, double hz)> use_native;
  // The displays back to the configuration they had before the application changed them.
  std::function<void()> restore_displays;
  std::function<bool(unsigned long window, uint32_t display)> enter_fullscreen;
  std::function<void()> exit_fullscreen;
  std::function<bool()> low_power;
  std::function<uint64_t()> thread_cpu_ns;
  // The user's language tag ("es-ES").
  std::function<std::string()> language;

  std::function<bool()> arrange_start;
  std::function<void(bool on)> arrange_enable;
  std::function<void(bool show)> pointer_visible;
  // The arrange gesture's chord held right now, one poll of the tap, the pointer on its display, the warp.
  std::function<bool()> chord_held;
  std::function<quon_os::arrange::Poll()> arrange_poll;
  std::function<std::optional<quon_os::pointer::On>()> pointer_on;
  std::function<bool(uint32_t display, double x, double y)> pointer_warp;

  GlassesWindow window;
  // The GPU context drawing on the window (a native handle) of `width` x `height` pixels.
  std::function<base::Result<quon_render::render::gpu::GpuCtx>(unsigned long window, uint32_t width, uint32_t height)>
      make_gpu;
  // The captures behind the engine's displays and the compositor's tiles.
  quon_render::os::Registry* registry = nullptr;
  // The text measurer of the engine's space.
  quon_render::space::Measure measure;
};

// The desktop's: its displays and captures, a GTK window, EGL on its own Xlib connection (X11) or on a sub-surface
// of the window on GTK's own connection (Wayland), the steady clock.
GlassesPorts system_glasses_ports(const AppHandle& app);

// The application's ports: the registered ones, else system_glasses_ports registered now.
GlassesPorts& glasses_ports(const AppHandle& app);

// The language code of texts drawn in the glasses from a language tag (the rule is in space/overlays.cpp).
uint8_t language_code(std::string_view tag);

}  // namespace quon_app_lib::space
