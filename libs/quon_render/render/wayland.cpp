/*
 * Builds a desynchronised sub-surface and its EGL window on a display connection and parent
 * surface that stay the caller's. make puts a wrapper of the display on a private queue first, so
 * the registry and the objects descended from it inherit that queue. One round trip then fills
 * Globals through on_global, and the surface, its role and the EGL window follow in that order.
 * Each object goes into Objects as it is made, so an early failure releases what exists so far.
 */
#include "quon_render/render/wayland.hpp"

#include <wayland-client.h>
#include <wayland-egl.h>

#include <algorithm>
#include <cstring>

#include "base/unique.hpp"

namespace quon_render::render::wayland {
namespace {

using Queue = base::Unique<wl_event_queue, wl_event_queue_destroy>;
using Wrapper = base::Unique<void, wl_proxy_wrapper_destroy>;
using Registry = base::Unique<wl_registry, wl_registry_destroy>;
using Compositor = base::Unique<wl_compositor, wl_compositor_destroy>;
using Subcompositor = base::Unique<wl_subcompositor, wl_subcompositor_destroy>;
using Surface = base::Unique<wl_surface, wl_surface_destroy>;
using Sub = base::Unique<wl_subsurface, wl_subsurface_destroy>;
using Region = base::Unique<wl_region, wl_region_destroy>;
using EglWindow = base::Unique<wl_egl_window, wl_egl_window_destroy>;

// Raw pointers filled by on_global during the round trip in make, which then moves them into
// owning members.
struct Globals {
  wl_compositor* compositor = nullptr;
  wl_subcompositor* subcompositor = nullptr;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto& g = *static_cast<Globals*>(data);
  // The null tests keep the first global of each kind; a second bind would overwrite the pointer
  // and leak the earlier proxy.
  if (std::strcmp(interface, wl_compositor_interface.name) == 0 && g.compositor == nullptr) {
    // Binding above the announced version is a protocol error, hence the minimum: 6 announced
    // binds 4, 2 binds 2. Surfaces inherit this version, which set_scale tests.
    g.compositor = static_cast<wl_compositor*>(
        wl_registry_bind(registry, name, &wl_compositor_interface, std::min<uint32_t>(version, 4)));
  } else if (std::strcmp(interface, wl_subcompositor_interface.name) == 0 && g.subcompositor == nullptr) {
    g.subcompositor = static_cast<wl_subcompositor*>(wl_registry_bind(registry, name, &wl_subcompositor_interface, 1));
  }
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

constexpr wl_registry_listener kRegistryListener = {on_global, on_global_remove};

// The buffer scale of the surface's next commit (at least 1), where the compositor's surfaces have one. Pending
// state like the EGL window's size: both reach the compositor with the same swap.
void set_scale(wl_surface* surface, uint32_t scale) {
  if (wl_surface_get_version(surface) < WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION) return;
  wl_surface_set_buffer_scale(surface, static_cast<int32_t>(std::max<uint32_t>(scale, 1)));
}

}  // namespace

// Destroyed in reverse order: the EGL window before its surface, the surface's role before the surface, the
// queue last.
struct Subsurface::Objects {
  // Borrowed; kept so that the destructor can still flush once the objects are gone.
  wl_display* display = nullptr;
  Queue queue;
  Wrapper wrapper;
  Registry registry;
  Compositor compositor;
  Subcompositor subcompositor;
  Surface surface;
  Sub sub;
  EglWindow egl;
};

base::Result<std::unique_ptr<Subsurface>> Subsurface::make(wl_display* display, wl_surface* parent, int32_t x,
                                                           int32_t y, uint32_t width, uint32_t height, uint32_t scale) {
  if (display == nullptr || parent == nullptr) return base::fail(base::ErrorKind::Invalid, "superficie Wayland");
  std::unique_ptr<Subsurface> s(new Subsurface());
  s->o_ = std::make_unique<Objects>();
  Objects& o = *s->o_;
  o.display = display;
  o.queue.reset(wl_display_create_queue(display));
  if (!o.queue) return base::fail(base::ErrorKind::Io, "cola de eventos Wayland");
  o.wrapper.reset(wl_proxy_create_wrapper(display));
  if (!o.wrapper) return base::fail(base::ErrorKind::Io, "conexión Wayland");
  // Must precede the registry request: a proxy takes its queue from the one that creates it, and
  // the round trip below dispatches this queue alone.
  wl_proxy_set_queue(static_cast<wl_proxy*>(o.wrapper.get()), o.queue.get());
  o.registry.reset(wl_display_get_registry(static_cast<wl_display*>(o.wrapper.get())));
  if (!o.registry) return base::fail(base::ErrorKind::Io, "registro Wayland");
  Globals g;
  wl_registry_add_listener(o.registry.get(), &kRegistryListener, &g);
  const int answered = wl_display_roundtrip_queue(display, o.queue.get());
  // Ownership is taken before the result is checked, so a failed round trip still releases what
  // was bound.
  o.compositor.reset(g.compositor);
  o.subcompositor.reset(g.subcompositor);
  if (answered < 0) return base::fail(base::ErrorKind::Io, "el compositor Wayland no responde");
  if (!o.compositor || !o.subcompositor)
    return base::fail(base::ErrorKind::Unsupported, "el compositor Wayland no ofrece subsuperficies");
  o.surface.reset(wl_compositor_create_surface(o.compositor.get()));
  if (!o.surface) return base::fail(base::ErrorKind::Io, "superficie Wayland");
  o.sub.reset(wl_subcompositor_get_subsurface(o.subcompositor.get(), o.surface.get(), parent));
  if (!o.sub) return base::fail(base::ErrorKind::Io, "subsuperficie Wayland");
  wl_subsurface_set_position(o.sub.get(), x, y);
  // A new sub-surface starts synchronised, its commits held back until the parent commits; this
  // lets a swap show by itself.
  wl_subsurface_set_desync(o.sub.get());
  // An empty input region: the pointer and keys go to the toplevel below.
  Region none{wl_compositor_create_region(o.compositor.get())};
  if (none) wl_surface_set_input_region(o.surface.get(), none.get());
  // Clamped because wl_egl_window_create returns null for a zero width or height.
  o.egl.reset(wl_egl_window_create(o.surface.get(), static_cast<int>(std::max<uint32_t>(width, 1)),
                                   static_cast<int>(std::max<uint32_t>(height, 1))));
  if (!o.egl) return base::fail(base::ErrorKind::Io, "ventana EGL de Wayland");
  set_scale(o.surface.get(), scale);
  // Applies the input region and scale; with no buffer attached yet, nothing is shown before the
  // first swap.
  wl_surface_commit(o.surface.get());
  wl_display_flush(display);
  return s;
}

Subsurface::~Subsurface() {
  if (!o_) return;
  wl_display* display = o_->display;
  // Queues the destroy requests, which the flush then sends, so the display must outlive this
  // object.
  o_.reset();
  wl_display_flush(display);
}

wl_egl_window* Subsurface::egl_window() const { return o_->egl.get(); }

// Zero offsets keep the top left corner in place while the size changes.
void Subsurface::resize(uint32_t width, uint32_t height, uint32_t scale) {
  wl_egl_window_resize(o_->egl.get(), static_cast<int>(std::max<uint32_t>(width, 1)),
                       static_cast<int>(std::max<uint32_t>(height, 1)), 0, 0);
  set_scale(o_->surface.get(), scale);
}

}  // namespace quon_render::render::wayland
