#pragma once
// The surface the glasses view draws into on a Wayland desktop: a surface of our own, a sub-surface of a
// toplevel another toolkit made (GTK's window), with an EGL window of its size in pixels and the buffer scale that
// size was counted in (on an output of scale 2 a window of 640 x 360 is 1280 x 720 pixels at scale 2). The toolkit
// keeps drawing and committing its toplevel as it likes; our frames go to the sub-surface, which is desynchronised from
// it and takes no input (the toplevel below gets the pointer and keys).
//
// Its protocol objects live on an event queue of their own on the toolkit's connection, so nothing here is
// dispatched by the toolkit's main loop; EGL dispatches its own.
#include <cstdint>
#include <memory>

#include "base/error.hpp"

struct wl_display;
struct wl_surface;
struct wl_egl_window;

namespace quon_render::render::wayland {

class Subsurface {
 public:
  // A sub-surface of `parent` at (x, y) of it, in surface coordinates, with an EGL window of width x height pixels
  // at `scale` pixels per surface unit. Error: the compositor offers no sub-surfaces, or a protocol object could not
  // be made.
  static base::Result<std::unique_ptr<Subsurface>> make(wl_display* display, wl_surface* parent, int32_t x, int32_t y,
                                                        uint32_t width, uint32_t height, uint32_t scale);
  ~Subsurface();
  Subsurface(const Subsurface&) = delete;
  Subsurface& operator=(const Subsurface&) = delete;

  // What EGL makes its window surface on.
  wl_egl_window* egl_window() const;
  // The EGL window's new size in pixels (each at least 1) and the scale it is counted in (at least 1): the
  // compositor shows the buffer at width / scale x height / scale of the toplevel's units. Both are taken at the
  // next frame's swap. A compositor whose surfaces have no buffer scale (before wl_surface 3) shows it unscaled.
  void resize(uint32_t width, uint32_t height, uint32_t scale);

 private:
  struct Objects;
  Subsurface() = default;
  std::unique_ptr<Objects> o_;
};

}  // namespace quon_render::render::wayland
