#include "space/glasses_ports.hpp"

#include <gtk/gtk.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "quon_os/display.hpp"
#include "quon_os/evdev/arrange.hpp"
#include "quon_os/glib.hpp"
#include "quon_os/mutter/displays.hpp"
#include "quon_os/mutter/pointer.hpp"
#include "quon_os/raster.hpp"
#include "quon_os/session.hpp"
#include "quon_os/system.hpp"
#include "quon_os/x11/arrange.hpp"
#include "quon_os/x11/fullscreen.hpp"
#include "quon_os/x11/pointer.hpp"
#include "quon_render/os_ports.hpp"
#include "space/space.hpp"

#include <gdk/gdkwayland.h>

// X11 last: its macros.
#include <gdk/gdkx.h>

namespace quon_app_lib::space {
namespace {

// The one "glasses" window of the process, touched on the main thread only.
GtkWidget* g_window = nullptr;
// On Wayland: the area inside it, whose place in the window's surface is where the frames go (a window with
// client-side decorations has its shadow and title bar around it).
GtkWidget* g_area = nullptr;
// On Wayland: the connector the window was last put full screen on ("Meta-1"); empty when none.
std::string g_fullscreen_on;
// The pending check of the window's monitor after the compositor changed its monitors; 0 when none.
guint g_recheck = 0;
// On Wayland: the window's scale as GTK last gave it, for the compositor thread; 1 elsewhere and without a window.
std::atomic<uint32_t> g_scale{1};

// How long after GDK hears of a monitor change the window's monitor is checked: the surface's enter and leave come
// after the outputs' new places.
constexpr guint kRecheckMs = 200;

bool on_wayland() { return GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()); }

// Physical pixels per logical pixel of a widget's window (at least 1).
uint32_t scale_of(GtkWidget* widget) { return static_cast<uint32_t>(std::max(gtk_widget_get_scale_factor(widget), 1)); }

// The window's GdkWindow when it is a Wayland one and `handle` (from `native`) names it.
GdkWindow* wayland_window(unsigned long handle) {
  if (g_window == nullptr) return nullptr;
  GdkWindow* gw = gtk_widget_get_window(g_window);
  if (gw == nullptr || !GDK_IS_WAYLAND_WINDOW(gw) || reinterpret_cast<uintptr_t>(gw) != handle) return nullptr;
  return gw;
}

// The GPU context on a sub-surface of the window over its inner area.
base::Result<quon_render::render::gpu::GpuCtx> wayland_gpu(GdkWindow* gw, uint32_t width, uint32_t height) {
  int x = 0;
  int y = 0;
  if (g_area != nullptr) (void)gtk_widget_translate_coordinates(g_area, g_window, 0, 0, &x, &y);
  // The size is the window's in pixels, counted at the window's scale (inner_size).
  const uint32_t scale = scale_of(g_window);
  auto ctx =
      quon_render::render::gpu::GpuCtx::on_wayland(gdk_wayland_display_get_wl_display(gdk_window_get_display(gw)),
                                                   gdk_wayland_window_get_wl_surface(gw), x, y, width, height, scale);
  // The sub-surface takes its place with the window's next commit.
  if (ctx) gtk_widget_queue_draw(g_window);
  return ctx;
}

// The index of the GDK monitor of a connector ("Meta-1"). GDK 3 names each monitor after its output's xdg-output
// name, which Mutter gives as the connector, and hands it out as the monitor's plug name. None while GDK has no
// monitor of that name (its output and name are announced after the monitor appears in DisplayConfig).
std::optional<int> gdk_monitor_named(GdkDisplay* gd, const std::string& connector) {
  GdkScreen* screen = gdk_display_get_default_screen(gd);
  for (int i = 0; i < gdk_display_get_n_monitors(gd); ++i) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const quon_os::glib::Chars plug{gdk_screen_get_monitor_plug_name(screen, i)};
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (plug && connector == plug.get()) return i;
  }
  return std::nullopt;
}

// Waits up to `timeout_ms` for the compositor's next events on GDK's connection and hands them to GDK's listeners
// (what gdk_display_sync does, without asking the compositor for a reply): a new output, then its name. False when
// the connection failed. Called on the main thread between two of GDK's own reads, when GDK holds no read intent.
bool dispatch_gdk_events(wl_display* wl, int timeout_ms) {
  while (wl_display_prepare_read(wl) != 0) {
    if (wl_display_dispatch_pending(wl) < 0) return false;
  }
  if (wl_display_flush(wl) < 0 && errno != EAGAIN) {
    wl_display_cancel_read(wl);
    return false;
  }
  pollfd p{wl_display_get_fd(wl), POLLIN, 0};
  const int n = ::poll(&p, 1, timeout_ms);
  if (n <= 0) {
    wl_display_cancel_read(wl);
    return n == 0 || errno == EINTR;
  }
  if (wl_display_read_events(wl) < 0) return false;
  return wl_display_dispatch_pending(wl) >= 0;
}

// Puts the window back full screen on its connector's monitor when the compositor moved it to another one: Mutter
// re-places windows when its monitors are rearranged (the space's own virtual monitors laid out around the glasses)
// and does not keep a full-screen window on the output it asked for.
gboolean recheck_monitor(gpointer) {
  g_recheck = 0;
  GdkDisplay* gd = gdk_display_get_default();
  if (g_window == nullptr || g_fullscreen_on.empty() || gd == nullptr) return G_SOURCE_REMOVE;
  GdkWindow* gw = gtk_widget_get_window(g_window);
  const auto monitor = gdk_monitor_named(gd, g_fullscreen_on);
  if (gw == nullptr || !monitor) return G_SOURCE_REMOVE;
  if (gdk_display_get_monitor_at_window(gd, gw) == gdk_display_get_monitor(gd, *monitor)) return G_SOURCE_REMOVE;
  gtk_window_fullscreen_on_monitor(GTK_WINDOW(g_window), gdk_display_get_default_screen(gd), *monitor);
  return G_SOURCE_REMOVE;
}

// Checks the window's monitor shortly after each change of GDK's monitors (once per process: the handler reads the
// window of the moment).
void follow_monitor_changes(GdkDisplay* gd) {
  static const bool connected = [gd] {
    const auto changed = +[](GdkScreen*, gpointer) {
      if (g_recheck == 0 && !g_fullscreen_on.empty()) g_recheck = g_timeout_add(kRecheckMs, recheck_monitor, nullptr);
    };
    g_signal_connect(gdk_display_get_default_screen(gd), "monitors-changed", G_CALLBACK(changed), nullptr);
    return true;
  }();
  (void)connected;
}

// Full screen on the GDK monitor of the display's connector, waiting up to kMonitorWaitNs for GDK to hear of it.
bool wayland_fullscreen(base::Clock& clock, uint32_t display) {
  constexpr uint64_t kMonitorWaitNs = 3'000'000'000;
  const auto connector = quon_os::mutter::displays::connector_of(display);
  GdkDisplay* gd = gdk_display_get_default();
  if (!connector || g_window == nullptr || gd == nullptr) return false;
  wl_display* wl = gdk_wayland_display_get_wl_display(gd);
  const uint64_t deadline = clock.now_ns() + kMonitorWaitNs;
  std::optional<int> monitor = gdk_monitor_named(gd, *connector);
  for (uint64_t now = clock.now_ns(); !monitor && now < deadline; now = clock.now_ns()) {
    const auto left_ms = static_cast<int>((deadline - now + 999'999) / 1'000'000);
    if (!dispatch_gdk_events(wl, left_ms)) break;
    monitor = gdk_monitor_named(gd, *connector);
  }
  if (!monitor) {
    base::logger::error("quon_app_lib::space", "GTK no conoce el monitor {} de la pantalla {}", *connector, display);
    return false;
  }
  gtk_window_fullscreen_on_monitor(GTK_WINDOW(g_window), gdk_display_get_default_screen(gd), *monitor);
  g_fullscreen_on = *connector;
  follow_monitor_changes(gd);
  const auto b = quon_os::display::bounds(display).value_or(quon_os::display::Bounds{});
  base::println("[quon] fullscreen: toggling on display {} ({},{} {}x{})", display, b.x, b.y, b.width, b.height);
  return true;
}

GlassesWindow gtk_glasses_window() {
  GlassesWindow w;
  w.exists = [] { return g_window != nullptr; };
  w.build = [](const std::string& title, double width, double height) -> base::Result<void> {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (win == nullptr) return base::fail(base::ErrorKind::Io, "gtk_window_new");
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(win), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(width), static_cast<int>(height));
    if (!on_wayland()) {
      // The compositor draws on the window's X11 surface itself: GTK paints nothing into it.
      gtk_widget_set_app_paintable(win, TRUE);
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_widget_set_double_buffered(win, FALSE);
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget* self, gpointer) {
                       if (g_window == self) {
                         g_window = nullptr;
                         g_area = nullptr;
                         g_scale = 1;
                       }
                     }),
                     nullptr);
    if (on_wayland()) {
      // GTK paints the window as usual: on Wayland a move or resize the compositor asks for (full screen on an
      // output) takes effect only with a buffer the window commits in its new size, and GTK 3 commits none for a
      // window drawn without double buffering. Black under the frames until the first one comes.
      GtkWidget* area = gtk_drawing_area_new();
      g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                         cairo_set_source_rgb(cr, 0, 0, 0);
                         cairo_paint(cr);
                         return TRUE;
                       }),
                       nullptr);
      gtk_container_add(GTK_CONTAINER(win), area);
      gtk_widget_show(area);
      g_area = area;
      // Its scale changes with the outputs it is on and with theirs.
      g_signal_connect(win, "notify::scale-factor", G_CALLBACK(+[](GtkWidget* self, GParamSpec*, gpointer) {
                         if (g_window == self) g_scale = scale_of(self);
                       }),
                       nullptr);
    }
    gtk_widget_show(win);
    g_window = win;
    if (on_wayland()) g_scale = scale_of(win);
    return {};
  };
  w.focus = [] {
    if (g_window != nullptr) gtk_window_present(GTK_WINDOW(g_window));
  };
  w.native = []() -> base::Result<unsigned long> {
    if (g_window == nullptr) return base::fail(base::ErrorKind::NotFound, "no hay ventana");
    GdkWindow* gw = gtk_widget_get_window(g_window);
    if (gw != nullptr && GDK_IS_WAYLAND_WINDOW(gw)) return reinterpret_cast<uintptr_t>(gw);
    if (gw == nullptr || !GDK_IS_X11_WINDOW(gw))
      return base::fail(base::ErrorKind::Unsupported, "no es una ventana X11 ni Wayland");
    return static_cast<unsigned long>(gdk_x11_window_get_xid(gw));
  };
  w.inner_size = []() -> std::optional<std::pair<uint32_t, uint32_t>> {
    if (g_window == nullptr) return std::nullopt;
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(g_window), &width, &height);
    const uint32_t scale = scale_of(g_window);
    if (width <= 0 || height <= 0) return std::nullopt;
    return std::pair{static_cast<uint32_t>(width) * scale, static_cast<uint32_t>(height) * scale};
  };
  w.scale = [] { return g_scale.load(); };
  // Owner: the window `build` made (GTK may have destroyed it before: its handler then cleared g_window).
  w.close = [] {
    g_fullscreen_on.clear();
    if (g_window != nullptr) gtk_widget_destroy(g_window);
    g_window = nullptr;
    g_area = nullptr;
    g_scale = 1;
  };
  return w;
}

}  // namespace

GlassesPorts system_glasses_ports(const AppHandle& app) {
  static const bool capture_set = [] {
    quon_render::os::registry().set_capture(quon_render::os::capture_port());
    return true;
  }();
  (void)capture_set;
  Machine& m = machine_of(app);
  GlassesPorts p;
  p.clock = {std::shared_ptr<void>(), &base::system_clock()};
  p.spawn = [](std::function<void()> body) {
    try {
      std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
      base::fatal("failed to spawn thread");
    }
  };
  p.spawn_render = [](std::function<void()> body) -> std::optional<std::thread> {
    auto t = base::try_spawn_named_joinable("quon-glasses-render", std::move(body));
    if (!t) return std::nullopt;
    return std::move(*t);
  };
  p.screen_capture_allowed = [](bool ask) { return quon_os::system::screen_capture_allowed(ask); };
  p.accessibility_trusted = [] { return quon_os::system::accessibility_trusted(false); };
  const quon_render::port::Displays displays = m.displays;
  p.glasses_display = [displays] { return quon_render::os::glasses_display(displays); };
  p.pixels = [displays](uint32_t d) { return displays.pixels(d); };
  p.bounds = [displays](uint32_t d) { return displays.bounds(d); };
  p.refresh = [](uint32_t d) { return quon_os::display::refresh(d); };
  p.use_native = [](uint32_t d, double hz) { return quon_os::display::use_native(d, hz); };
  p.restore_displays = [] { quon_os::display::restore(); };
  p.enter_fullscreen = [](unsigned long w, uint32_t d) {
    if (wayland_window(w) != nullptr) return wayland_fullscreen(base::system_clock(), d);
    return quon_os::fullscreen::enter_on_display(w, d);
  };
  p.exit_fullscreen = [] {
    if (!on_wayland()) return quon_os::fullscreen::exit();
    g_fullscreen_on.clear();
    if (g_window != nullptr) gtk_window_unfullscreen(GTK_WINDOW(g_window));
  };
  p.low_power = [] { return quon_os::system::low_power_mode(); };
  p.thread_cpu_ns = [] { return quon_os::system::thread_cpu_ns(); };
  p.language = [] { return quon_os::system::preferred_language(); };
  if (quon_os::session::is_mutter()) {
    // GNOME on Wayland: the chord read from the input devices, the pointer through Mutter. Wayland lets no
    // program hide the pointer: while the gesture holds the mice it stays still instead.
    p.arrange_start = [] { return quon_os::evdev::arrange::start(); };
    p.arrange_enable = [](bool on) { quon_os::evdev::arrange::enable(on); };
    p.pointer_visible = [](bool) {};
    p.chord_held = [] { return quon_os::evdev::arrange::chord_held(); };
    p.arrange_poll = [] { return quon_os::evdev::arrange::poll(); };
    p.pointer_on = [] { return quon_os::mutter::pointer::on(); };
    // The first warp opens Mutter's remote-desktop session and waits out its warm-up (D-Bus round trips and
    // 300 ms): off the compositor thread, so the glasses' frames never stop for it.
    p.pointer_warp = [](uint32_t display, double x, double y) {
      return base::try_spawn_named("quon-pointer-warp", [display, x, y] {
        quon_os::mutter::pointer::warp(display, x, y, base::system_clock());
      });
    };
  } else {
    p.arrange_start = [] { return quon_os::arrange::start(); };
    p.arrange_enable = [](bool on) { quon_os::arrange::enable(on); };
    p.pointer_visible = [](bool show) { quon_os::pointer::visible(show); };
    p.chord_held = [] { return quon_os::arrange::chord_held(); };
    p.arrange_poll = [] { return quon_os::arrange::poll(); };
    p.pointer_on = [] { return quon_os::pointer::on(); };
    p.pointer_warp = [](uint32_t display, double x, double y) { return quon_os::pointer::warp(display, x, y); };
  }
  p.window = gtk_glasses_window();
  p.make_gpu = [](unsigned long window, uint32_t w, uint32_t h) {
    if (GdkWindow* gw = wayland_window(window)) return wayland_gpu(gw, w, h);
    return quon_render::render::gpu::GpuCtx::on_window({}, window, w, h);
  };
  p.registry = &quon_render::os::registry();
  p.measure = [](std::string_view text, float size) {
    if (text.find('\0') != std::string_view::npos) return 0.0f;
    return static_cast<float>(quon_os::raster::measure_text(text, static_cast<double>(size)));
  };
  return p;
}

GlassesPorts& glasses_ports(const AppHandle& app) {
  if (GlassesPorts* p = app.try_state<GlassesPorts>()) return *p;
  (void)app.manage<GlassesPorts>(std::make_shared<GlassesPorts>(system_glasses_ports(app)));
  return app.state<GlassesPorts>();
}

}  // namespace quon_app_lib::space
