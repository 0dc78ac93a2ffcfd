#pragma once
// The GPU context of the glasses view: an EGL 1.5 display with one OpenGL ES 3.0 context (the device), the
// surface frames are drawn into, the surface's stored configuration, and `acquire`, which answers the target of
// the next frame or none when the frame must be skipped, naming why on standard error once per reason.
//
// Two surfaces: an offscreen one (a framebuffer with an sRGB texture on a surfaceless EGL display; no X server
// needed) and a window: one of an X server (its own Xlib connection, an sRGB window surface, swap interval 1) or,
// on a Wayland desktop, a sub-surface of a toplevel on the toolkit's connection (render/wayland.hpp).
// Everything here runs on the one thread the context is current on.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "quon_os/x11/x11.hpp"
#include "quon_render/render/gl.hpp"

struct wl_display;
struct wl_surface;

namespace quon_render::render::wayland {
class Subsurface;
}

namespace quon_render::render::gpu {

// What a surface answers when asked for the target of the next frame.
enum class Outcome : std::uint8_t { Success, Suboptimal, Timeout, Occluded, Outdated, Lost, Failed };

// The configuration a surface is made with, kept for making it again.
struct SurfaceConfig {
  std::uint32_t width = 1;  // pixels, at least 1
  std::uint32_t height = 1;
  GLenum format = GL_SRGB8_ALPHA8;  // colour is encoded as sRGB on write
  int swap_interval = 1;            // presentation waits for one vertical blank
  // Pixels per unit of the window system's surface coordinates: a Wayland window's scale (2 on an output of scale
  // 2, where width x height are twice the window's size), the sub-surface's buffer scale. Other surfaces ignore it.
  std::uint32_t scale = 1;
  bool operator==(const SurfaceConfig&) const = default;
};

// The default configuration for a surface of width x height pixels (each raised to at least 1).
SurfaceConfig default_config(std::uint32_t width, std::uint32_t height);

// Where a frame is drawn: a framebuffer of the current context, rows y-up as GL stores them.
struct Target {
  GLuint framebuffer = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool suboptimal = false;
  // Frames since the target's pixels were drawn: 1 when it holds the last frame presented, 2 the one before...;
  // 0 when its pixels are not known (a new surface, a window that keeps no back buffer).
  std::uint32_t age = 0;
};

// The EGL display and the OpenGL ES 3.0 context on it.
class Device {
 public:
  // On the surfaceless platform (no window system). Error: no EGL display or no context.
  static base::Result<std::shared_ptr<Device>> surfaceless();
  // On an Xlib connection (`x_display`, a Display*), with a configuration that can draw into its windows.
  static base::Result<std::shared_ptr<Device>> on_x11(void* x_display);
  // On a Wayland connection. The EGL display is the connection's one for the whole process: it stays initialised
  // when the device goes (another device on the same connection may still use it).
  static base::Result<std::shared_ptr<Device>> on_wayland(wl_display* display);

  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  EGLDisplay display() const { return display_; }
  EGLConfig config() const { return config_; }
  EGLContext context() const { return context_; }
  // Makes the context current on the calling thread, drawing into `surface` (EGL_NO_SURFACE: none).
  bool make_current(EGLSurface surface = EGL_NO_SURFACE) const;

  // The largest texture side the context takes (read when the context was first made current).
  GLint max_texture_size() const { return max_texture_size_; }
  bool has_gl_extension(std::string_view name) const;
  bool has_egl_extension(std::string_view name) const;
  // Names a GL object for debuggers (glObjectLabelKHR), when KHR_debug is offered.
  void label(GLenum kind, GLuint name, std::string_view text) const;

 private:
  Device() = default;
  static base::Result<std::shared_ptr<Device>> make(EGLDisplay display, EGLint surface_bits, bool terminate);

  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLConfig config_ = nullptr;
  EGLContext context_ = EGL_NO_CONTEXT;
  bool terminate_ = false;  // the display is this device's own
  GLint max_texture_size_ = 0;
  std::string gl_extensions_;
  std::string egl_extensions_;
  PFNGLOBJECTLABELKHRPROC object_label_ = nullptr;
};

// What GpuCtx asks of a surface.
class Surface {
 public:
  virtual ~Surface() = default;
  // Makes the surface (again) from a configuration; any earlier one is dropped.
  virtual base::Result<void> configure(const Device* device, const SurfaceConfig& config) = 0;
  // The target of the next frame, made current and bound; `out` is set only for Success and Suboptimal.
  virtual Outcome current(Target& out) = 0;
  // Shows the frame drawn into the last target. A failure shows up as Outdated at the next `current`.
  virtual void present() = 0;
};

// Offscreen: an sRGB texture attached to a framebuffer. Read back as top-down rows.
class OffscreenSurface final : public Surface {
 public:
  base::Result<void> configure(const Device* device, const SurfaceConfig& config) override;
  Outcome current(Target& out) override;
  void present() override;

  // The picture as RGBA bytes (as stored: sRGB-encoded), rows top to bottom, width * 4 bytes each.
  std::vector<std::uint8_t> read_rgba() const;
  GLuint texture() const { return texture_.get(); }
  GLuint framebuffer() const { return framebuffer_.get(); }

 private:
  const Device* device_ = nullptr;
  SurfaceConfig config_;
  gl::Texture texture_;
  gl::Framebuffer framebuffer_;
  bool drawn_ = false;  // a frame was presented since the texture was made
};

// A window of an X server, shown at (x, y) of its screen, borderless and above other windows; or a sub-surface of
// a Wayland toplevel.
class WindowSurface final : public Surface {
 public:
  // Opens its own connection to the X server `x_display` (":N"; empty: $DISPLAY) and the device on it. With
  // `srgb_surface` false the window surface is never asked for sRGB (the path of servers that do not offer it).
  static base::Result<std::unique_ptr<WindowSurface>> open(std::string_view x_display, int x, int y,
                                                           bool srgb_surface = true);
  // Draws into an existing window `window` (an XID) of the server `x_display`, over a connection of its own; the
  // window stays its owner's and is not destroyed with the surface.
  static base::Result<std::unique_ptr<WindowSurface>> attach(std::string_view x_display, unsigned long window,
                                                             bool srgb_surface = true);
  // Draws into a new sub-surface of the toplevel `parent` of the Wayland connection `display`, at (x, y) of it;
  // the toplevel stays its owner's.
  static base::Result<std::unique_ptr<WindowSurface>> attach_wayland(wl_display* display, wl_surface* parent, int32_t x,
                                                                     int32_t y, bool srgb_surface = true);
  ~WindowSurface() override;

  const std::shared_ptr<Device>& device() const { return device_; }
  // The X window (an XID); 0 on Wayland.
  unsigned long window() const { return window_; }
  // The surface is in sRGB colour space; without it frames are drawn offscreen and copied with one encode pass.
  bool srgb_surface() const { return srgb_; }

  base::Result<void> configure(const Device* device, const SurfaceConfig& config) override;
  Outcome current(Target& out) override;
  void present() override;

 private:
  WindowSurface() = default;
  void drop_surface();

  quon_os::x11::Connection x_;
  unsigned long window_ = 0;
  std::unique_ptr<wayland::Subsurface> wl_;  // on Wayland, in place of the X window
  std::shared_ptr<Device> device_;
  SurfaceConfig config_;
  EGLSurface surface_ = EGL_NO_SURFACE;
  bool srgb_ = false;
  bool broken_ = false;  // a make-current or swap failed
  bool owned_ = true;    // the window was made here and is destroyed with the surface
  bool staged_ = false;  // the staging target holds the last frame presented
  // Without an sRGB window surface: the frame's offscreen target and the pass that copies it.
  std::optional<OffscreenSurface> staging_;
  gl::Program encode_;
  gl::VertexArray vao_;
};

class GpuCtx {
 public:
  // Configures the surface once with `config`. Error: the surface could not be made.
  static base::Result<GpuCtx> make(std::shared_ptr<Device> device, std::unique_ptr<Surface> surface,
                                   SurfaceConfig config);
  // An offscreen context of width x height on a surfaceless display.
  static base::Result<GpuCtx> offscreen(std::uint32_t width, std::uint32_t height);
  // A context drawing into a new window of the X server `x_display` at (x, y), width x height.
  static base::Result<GpuCtx> window(std::string_view x_display, int x, int y, std::uint32_t width,
                                     std::uint32_t height);
  // A context drawing into the existing window `window` (an XID) of the X server `x_display`.
  static base::Result<GpuCtx> on_window(std::string_view x_display, unsigned long window, std::uint32_t width,
                                        std::uint32_t height);
  // A context drawing into a new sub-surface at (x, y) of the Wayland toplevel `parent`, width x height pixels at
  // `scale` pixels per unit of the toplevel (its window's scale). Its swaps do not wait for the compositor's frame
  // callbacks: a surface the compositor does not show gets none, and a swap waiting for one would hold the thread that
  // closing joins. The caller paces its frames.
  static base::Result<GpuCtx> on_wayland(wl_display* display, wl_surface* parent, int32_t x, int32_t y,
                                         std::uint32_t width, std::uint32_t height, std::uint32_t scale);

  // The next frame's target, current and bound, or none when this frame is skipped: "timeout", "occluded", or
  // "outdated" for every other failure (then the surface is made again from the stored configuration). A
  // reason other than the last one logged is written once as "[quon][gpu] sin cuadro: <reason>".
  std::optional<Target> acquire();
  void present() { surface_->present(); }
  // Makes the context current without a target (for work before the first frame).
  bool make_current() const { return device_ == nullptr || device_->make_current(); }
  // The window's scale changed (at least 1): the surface is made again with it, keeping its size in pixels (a
  // full-screen window keeps its output's mode). Nothing when the scale is the configured one. Error: the surface
  // could not be made (the next `acquire` tries again).
  base::Result<void> set_scale(std::uint32_t scale);

  const SurfaceConfig& config() const { return config_; }
  const Device* device() const { return device_.get(); }
  Surface& surface() { return *surface_; }
  const std::string& last_reason() const { return last_reason_; }

 private:
  GpuCtx() = default;

  // The device goes last: the surface's GL objects are deleted while its context still exists.
  std::shared_ptr<Device> device_;
  std::unique_ptr<Surface> surface_;
  std::string last_reason_;
  SurfaceConfig config_;
};

// A sampler clamped to the edge on every axis, linear when magnifying and `min_filter` when minifying, over every
// mipmap level; named `label` for debuggers. Made on the current context.
gl::Sampler make_sampler(const GpuCtx& gpu, GLenum min_filter, std::string_view label);

}  // namespace quon_render::render::gpu
