/*
 * Sets up EGL and OpenGL ES and hands out one render target per frame. A Device owns the context;
 * a surface, either an off-screen texture or an X11 or Wayland window, owns what is drawn into;
 * GpuCtx pairs the two with a size. Each frame runs `acquire`, drawing, then `present`, and the
 * target's age tells the caller how much of an earlier picture it still holds. A surface that
 * fails answers Outdated, upon which `acquire` configures it again and skips that frame. A window
 * without sRGB output draws into a staging texture, which `present` copies over with an encoding
 * pass.
 */
#include "quon_render/render/gpu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/log.hpp"
#include "quon_render/render/shader.hpp"
#include "quon_render/render/wayland.hpp"

// Last: Xlib's macros (None, Status, Success, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "quon_os/x11/owners.hpp"
#undef Success  // Outcome::Success

namespace quon_render::render::gpu {
namespace {

// eglGetError reports the latest EGL call on this thread and resets the code, so this has to run
// before another EGL call is made.
std::string egl_error(std::string_view what) { return fmt::format("{} (EGL 0x{:04x})", what, eglGetError()); }

// Finds a whole word in a space-separated list, since one extension name may be the beginning of
// another. Looking for "EGL_KHR_image" in "EGL_KHR_image_base EGL_KHR_image", the hit at 0 ends
// before '_' and is passed over; the hit at 19 ends with the list and counts.
bool has_word(std::string_view list, std::string_view word) {
  std::size_t at = 0;
  while ((at = list.find(word, at)) != std::string_view::npos) {
    const bool starts = at == 0 || list[at - 1] == ' ';
    const std::size_t end = at + word.size();
    if (starts && (end == list.size() || list[end] == ' ')) return true;
    at = end;
  }
  return false;
}

// Copies an sRGB texture onto the window's (linear) framebuffer: the sampler decodes, this pass encodes again.
constexpr const char* kEncodeVs = R"(#version 300 es
out vec2 st;
void main() {
  vec2 c = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  st = c;
  gl_Position = vec4(2.0 * c - 1.0, 0.0, 1.0);
}
)";

// `step` picks the branch per channel: below 0.0031308 the linear part, from there on the power
// curve. Linear 0.5 becomes 1.055 * 0.749 - 0.055, about 0.735. Alpha is not encoded.
constexpr const char* kEncodeFs = R"(#version 300 es
precision highp float;
uniform sampler2D frame;
in vec2 st;
out vec4 colour;
vec3 encode(vec3 c) {
  return mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, step(0.0031308, c));
}
void main() {
  vec4 c = texture(frame, st);
  colour = vec4(encode(c.rgb), c.a);
}
)";

}  // namespace

// Zero sides become 1, because GL refuses texture storage without an area: 0 by 720 gives 1 by
// 720.
SurfaceConfig default_config(std::uint32_t width, std::uint32_t height) {
  SurfaceConfig c;
  c.width = std::max<std::uint32_t>(width, 1);
  c.height = std::max<std::uint32_t>(height, 1);
  return c;
}

// ---- Device

base::Result<std::shared_ptr<Device>> Device::surfaceless() {
  const EGLDisplay d = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (d == EGL_NO_DISPLAY)
    return base::fail(base::ErrorKind::Unsupported, egl_error("no hay pantalla EGL sin superficie"));
  // The surfaceless display is one per process: it stays initialised for other devices.
  return make(d, EGL_PBUFFER_BIT, false);
}

// The display is terminated with the device here. WindowSurface opens an X connection of its own
// for each device, so no other device shares this EGL display.
base::Result<std::shared_ptr<Device>> Device::on_x11(void* x_display) {
  const EGLDisplay d = eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, x_display, nullptr);
  if (d == EGL_NO_DISPLAY) return base::fail(base::ErrorKind::Unsupported, egl_error("no hay pantalla EGL en X11"));
  return make(d, EGL_WINDOW_BIT, true);
}

// The connection is the caller's, and EGL returns the same display for the same connection.
// Terminating it would also end it for other users in the process, so it is left initialised.
base::Result<std::shared_ptr<Device>> Device::on_wayland(wl_display* display) {
  const EGLDisplay d = eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR, display, nullptr);
  if (d == EGL_NO_DISPLAY) return base::fail(base::ErrorKind::Unsupported, egl_error("no hay pantalla EGL en Wayland"));
  return make(d, EGL_WINDOW_BIT, false);
}

base::Result<std::shared_ptr<Device>> Device::make(EGLDisplay display, EGLint surface_bits, bool terminate) {
  EGLint major = 0;
  EGLint minor = 0;
  if (eglInitialize(display, &major, &minor) != EGL_TRUE) {
    return base::fail(base::ErrorKind::Unsupported, egl_error("EGL no se pudo iniciar"));
  }
  // From here on the Device owns what has been made: an early return below drops `dev`, and its
  // destructor destroys the context if there is one and terminates the display if asked to.
  std::shared_ptr<Device> dev(new Device());
  dev->display_ = display;
  dev->terminate_ = terminate;
  if (major < 1 || (major == 1 && minor < 5)) {
    return base::fail(base::ErrorKind::Unsupported, fmt::format("EGL {}.{}: hace falta 1.5", major, minor));
  }
  const char* ext = eglQueryString(display, EGL_EXTENSIONS);
  dev->egl_extensions_ = ext != nullptr ? ext : "";
  // The bound API is state of the calling thread and decides which kind of context
  // eglCreateContext makes.
  if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) {
    return base::fail(base::ErrorKind::Unsupported, egl_error("EGL no ofrece OpenGL ES"));
  }
  // The sizes are minimums, not exact values. `surface_bits` asks for pbuffer or window support,
  // depending on where the device will draw.
  const EGLint want[] = {EGL_SURFACE_TYPE,
                         surface_bits,
                         EGL_RENDERABLE_TYPE,
                         EGL_OPENGL_ES3_BIT,
                         EGL_RED_SIZE,
                         8,
                         EGL_GREEN_SIZE,
                         8,
                         EGL_BLUE_SIZE,
                         8,
                         EGL_ALPHA_SIZE,
                         8,
                         EGL_NONE};
  EGLint count = 0;
  // EGL also reports success when no configuration matches, so the count has to be checked as
  // well.
  if (eglChooseConfig(display, want, &dev->config_, 1, &count) != EGL_TRUE || count < 1) {
    return base::fail(base::ErrorKind::Unsupported, egl_error("ninguna configuración EGL RGBA8 con OpenGL ES 3"));
  }
  const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0, EGL_NONE};
  dev->context_ = eglCreateContext(display, dev->config_, EGL_NO_CONTEXT, attrs);
  if (dev->context_ == EGL_NO_CONTEXT) {
    return base::fail(base::ErrorKind::Unsupported, egl_error("no se pudo crear el contexto OpenGL ES 3.0"));
  }
  // The glGet calls below need a current context, which is why it is activated already here and
  // stays current for the caller.
  if (!dev->make_current()) {
    return base::fail(base::ErrorKind::Unsupported, egl_error("el contexto OpenGL ES no se pudo activar"));
  }
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &dev->max_texture_size_);
  GLint n = 0;
  glGetIntegerv(GL_NUM_EXTENSIONS, &n);
  // ES 3 lists extensions one by one. They are joined with spaces to give the same form as EGL's
  // list, which `has_word` can search.
  for (GLint i = 0; i < n; ++i) {
    const auto* e = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
    if (e == nullptr) continue;
    dev->gl_extensions_ += e;
    dev->gl_extensions_ += ' ';
  }
  // Devices without this format are refused here, so code that holds a Device need not ask for it
  // again.
  if (!dev->has_gl_extension("GL_EXT_texture_format_BGRA8888")) {
    return base::fail(base::ErrorKind::Unsupported, "OpenGL ES sin GL_EXT_texture_format_BGRA8888");
  }
  if (dev->has_gl_extension("GL_KHR_debug")) {
    dev->object_label_ = reinterpret_cast<PFNGLOBJECTLABELKHRPROC>(eglGetProcAddress("glObjectLabelKHR"));
  }
  return dev;
}

// Owner: the context made on the display, and the display when this device initialised it.
Device::~Device() {
  if (display_ == EGL_NO_DISPLAY) return;
  if (context_ != EGL_NO_CONTEXT) {
    // EGL puts off destroying a context while it is current on a thread, so it is released first,
    // before the display may be terminated.
    if (eglGetCurrentContext() == context_) eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display_, context_);
  }
  if (terminate_) eglTerminate(display_);
}

// Does nothing when the context and draw surface are already the current ones, since
// eglMakeCurrent brings a flush. This makes it cheap enough to call at the start of each
// operation.
bool Device::make_current(EGLSurface surface) const {
  if (eglGetCurrentContext() == context_ && eglGetCurrentSurface(EGL_DRAW) == surface) return true;
  return eglMakeCurrent(display_, surface, surface, context_) == EGL_TRUE;
}

bool Device::has_gl_extension(std::string_view name) const { return has_word(gl_extensions_, name); }
bool Device::has_egl_extension(std::string_view name) const { return has_word(egl_extensions_, name); }

// The length is passed along, so `text` needs no terminating zero. Without GL_KHR_debug the
// pointer is null and labels are dropped silently.
void Device::label(GLenum kind, GLuint name, std::string_view text) const {
  if (object_label_ != nullptr && name != 0) {
    object_label_(kind, name, static_cast<GLsizei>(text.size()), text.data());
  }
}

// ---- OffscreenSurface

base::Result<void> OffscreenSurface::configure(const Device* device, const SurfaceConfig& config) {
  // A context already current keeps its draw surface (a window's staging target is made while it is current).
  if (device == nullptr || (eglGetCurrentContext() != device->context() && !device->make_current())) {
    return base::fail(base::ErrorKind::Unsupported, "el contexto OpenGL ES no se pudo activar");
  }
  device_ = device;
  config_ = config;
  // The new texture has undefined contents, so the next target must report age 0 and be drawn in
  // full.
  drawn_ = false;
  framebuffer_.reset();
  texture_.reset();
  GLuint t = 0;
  glGenTextures(1, &t);
  // The name goes to its owner at once, so it is deleted however the function ends.
  texture_.reset(t);
  glBindTexture(GL_TEXTURE_2D, t);
  glTexStorage2D(GL_TEXTURE_2D, 1, config.format, static_cast<GLsizei>(config.width),
                 static_cast<GLsizei>(config.height));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  device->label(GL_TEXTURE, t, "surface-tex");
  GLuint f = 0;
  glGenFramebuffers(1, &f);
  framebuffer_.reset(f);
  glBindFramebuffer(GL_FRAMEBUFFER, f);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t, 0);
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    // With both names gone, `current` answers Outdated instead of handing out an incomplete
    // target.
    framebuffer_.reset();
    texture_.reset();
    return base::fail(base::ErrorKind::Unsupported, fmt::format("el framebuffer no está completo (0x{:04x})", status));
  }
  return {};
}

// There is one texture and it keeps its pixels, so after the first `present` the target always
// holds the previous frame: age 1. Before that the age is 0, meaning unknown contents.
Outcome OffscreenSurface::current(Target& out) {
  if (device_ == nullptr || !framebuffer_ || !device_->make_current()) return Outcome::Outdated;
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_.get());
  glViewport(0, 0, static_cast<GLsizei>(config_.width), static_cast<GLsizei>(config_.height));
  out = Target{framebuffer_.get(), config_.width, config_.height, false, drawn_ ? 1u : 0u};
  return Outcome::Success;
}

void OffscreenSurface::present() {
  // Submits the commands without waiting for them. `read_rgba` needs no extra wait, since
  // glReadPixels finishes earlier drawing first.
  glFlush();
  drawn_ = true;
}

// Returns the pixels top row first, 4 bytes each without padding, or an empty vector when there is
// no framebuffer or the context cannot be activated.
std::vector<std::uint8_t> OffscreenSurface::read_rgba() const {
  // Widened before multiplying, so that the byte counts are not worked out in 32 bits.
  const std::size_t row = std::size_t{config_.width} * 4;
  std::vector<std::uint8_t> gl_rows(row * config_.height);
  if (!framebuffer_ || device_ == nullptr || !device_->make_current()) return {};
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_.get());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, static_cast<GLsizei>(config_.width), static_cast<GLsizei>(config_.height), GL_RGBA,
               GL_UNSIGNED_BYTE, gl_rows.data());
  // GL stores the bottom row first.
  std::vector<std::uint8_t> out(gl_rows.size());
  // Turns the rows over: with a height of 3, output row 0 comes from GL row 2, row 1 from 1 and
  // row 2 from 0.
  for (std::uint32_t y = 0; y < config_.height; ++y) {
    std::memcpy(out.data() + y * row, gl_rows.data() + (config_.height - 1 - y) * row, row);
  }
  return out;
}

// ---- WindowSurface

base::Result<std::unique_ptr<WindowSurface>> WindowSurface::open(std::string_view x_display, int x, int y,
                                                                 bool srgb_surface) {
  auto conn = quon_os::x11::open(x_display);
  if (!conn) return std::unexpected(conn.error());
  Display* xd = conn->get();
  std::unique_ptr<WindowSurface> s(new WindowSurface());
  s->x_ = std::move(*conn);
  auto device = Device::on_x11(xd);
  if (!device) return std::unexpected(device.error());
  s->device_ = std::move(*device);
  // Without the extension `srgb_` is false and `configure` takes the staging path.
  s->srgb_ = srgb_surface && s->device_->has_egl_extension("EGL_KHR_gl_colorspace");
  // The window itself; its size follows the configuration.
  EGLint visual_id = 0;
  // The X window has to be created with the visual of the EGL configuration, or EGL cannot make a
  // surface for it.
  eglGetConfigAttrib(s->device_->display(), s->device_->config(), EGL_NATIVE_VISUAL_ID, &visual_id);
  XVisualInfo wanted{};
  wanted.visualid = static_cast<VisualID>(visual_id);
  int n = 0;
  const quon_os::x11::Freed<XVisualInfo> vi{XGetVisualInfo(xd, VisualIDMask, &wanted, &n)};
  if (!vi || n < 1) {
    return base::fail(base::ErrorKind::Unsupported, "el servidor X no tiene el visual de la configuración EGL");
  }
  const ::Window root = RootWindow(xd, vi->screen);
  XSetWindowAttributes wa{};
  // A window whose visual or depth differs from its parent's needs its own colormap and border
  // pixel; inheriting them makes X fail with BadMatch.
  wa.colormap = XCreateColormap(xd, root, vi->visual, AllocNone);
  // Keeps the window manager from placing or decorating the window, so x and y hold as given.
  wa.override_redirect = True;
  wa.background_pixel = 0;
  wa.border_pixel = 0;
  // X refuses windows of zero size, so it starts at 1 by 1 until `configure` resizes it.
  s->window_ = XCreateWindow(xd, root, x, y, 1, 1, 0, vi->depth, InputOutput, vi->visual,
                             CWColormap | CWOverrideRedirect | CWBackPixel | CWBorderPixel, &wa);
  XMapRaised(xd, s->window_);
  XSync(xd, False);
  return s;
}

// Draws into a window made elsewhere. With `owned_` false it is neither resized by `configure` nor
// destroyed with this object; its owner has to keep it alive meanwhile.
base::Result<std::unique_ptr<WindowSurface>> WindowSurface::attach(std::string_view x_display, unsigned long window,
                                                                   bool srgb_surface) {
  if (window == 0) return base::fail(base::ErrorKind::Invalid, "window handle");
  auto conn = quon_os::x11::open(x_display);
  if (!conn) return std::unexpected(conn.error());
  std::unique_ptr<WindowSurface> s(new WindowSurface());
  s->x_ = std::move(*conn);
  auto device = Device::on_x11(s->x_.get());
  if (!device) return std::unexpected(device.error());
  s->device_ = std::move(*device);
  s->srgb_ = srgb_surface && s->device_->has_egl_extension("EGL_KHR_gl_colorspace");
  s->window_ = window;
  s->owned_ = false;
  return s;
}

base::Result<std::unique_ptr<WindowSurface>> WindowSurface::attach_wayland(wl_display* display, wl_surface* parent,
                                                                           int32_t x, int32_t y, bool srgb_surface) {
  if (display == nullptr || parent == nullptr) return base::fail(base::ErrorKind::Invalid, "window handle");
  std::unique_ptr<WindowSurface> s(new WindowSurface());
  auto device = Device::on_wayland(display);
  if (!device) return std::unexpected(device.error());
  s->device_ = std::move(*device);
  s->srgb_ = srgb_surface && s->device_->has_egl_extension("EGL_KHR_gl_colorspace");
  auto sub = wayland::Subsurface::make(display, parent, x, y, 1, 1, 1);
  if (!sub) return std::unexpected(sub.error());
  // A set `wl_` is what makes `configure` take the Wayland branch; `x_` and `window_` stay unused
  // on this path.
  s->wl_ = std::move(*sub);
  s->owned_ = false;
  return s;
}

// Owner: the window when it was made here.
WindowSurface::~WindowSurface() {
  // The order matters: GL objects are deleted while their context is current, then the EGL surface
  // goes while the device still has its display, then the native window beneath it. The X
  // connection is still open for XDestroyWindow.
  if (device_) device_->make_current(surface_);
  staging_.reset();
  encode_.reset();
  vao_.reset();
  drop_surface();
  device_.reset();
  wl_.reset();
  if (x_ && window_ != 0 && owned_) XDestroyWindow(x_.get(), window_);
}

// Owner: the window's EGL surface.
void WindowSurface::drop_surface() {
  if (surface_ == EGL_NO_SURFACE) return;
  // A surface that is still current would only be marked for deletion and keep hold of the native
  // window, which can carry just one EGL surface at a time.
  if (eglGetCurrentSurface(EGL_DRAW) == surface_) {
    eglMakeCurrent(device_->display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  eglDestroySurface(device_->display(), surface_);
  surface_ = EGL_NO_SURFACE;
}

// Also serves as recovery after a failure: it clears `broken_` and builds the surface anew. The
// device argument is ignored in favour of the window's own `device_`.
base::Result<void> WindowSurface::configure(const Device*, const SurfaceConfig& config) {
  config_ = config;
  broken_ = false;
  staged_ = false;
  drop_surface();
  ::Window w = window_;
  // EGL takes a pointer to the X window, and the EGL window itself on Wayland.
  void* native = &w;
  if (wl_) {
    wl_->resize(config.width, config.height, config.scale);
    native = wl_->egl_window();
  } else {
    Display* xd = x_.get();
    if (owned_) XResizeWindow(xd, window_, config.width, config.height);
    // Waits until the server has handled the resize, so that EGL finds the window at its new size.
    XSync(xd, False);
  }
  if (srgb_) {
    const EGLAttrib attrs[] = {EGL_GL_COLORSPACE, EGL_GL_COLORSPACE_SRGB, EGL_NONE};
    surface_ = eglCreatePlatformWindowSurface(device_->display(), device_->config(), native, attrs);
    // The failure is remembered, so later calls go straight to the plain surface and the staging
    // path.
    if (surface_ == EGL_NO_SURFACE) srgb_ = false;
  }
  if (surface_ == EGL_NO_SURFACE)
    surface_ = eglCreatePlatformWindowSurface(device_->display(), device_->config(), native, nullptr);
  if (surface_ == EGL_NO_SURFACE) {
    return base::fail(base::ErrorKind::Unsupported, egl_error("no se pudo crear la superficie de la ventana"));
  }
  if (!device_->make_current(surface_)) {
    return base::fail(base::ErrorKind::Unsupported, egl_error("la superficie de la ventana no se pudo activar"));
  }
  // The interval applies to the surface that is current, so this has to follow `make_current`.
  eglSwapInterval(device_->display(), config.swap_interval);
  if (srgb_) {
    staging_.reset();
    return {};
  }
  // Without an sRGB window: draw offscreen in sRGB, copy with one encode pass at present.
  staging_.emplace();
  if (auto r = staging_->configure(device_.get(), config); !r) return r;
  // The program and vertex array do not depend on the size, so they are built once and kept
  // through later configurations.
  if (!encode_) {
    auto p = shader::program({&kEncodeVs, 1}, {&kEncodeFs, 1}, "de copia");
    if (!p) return std::unexpected(p.error());
    device_->label(GL_PROGRAM_KHR, p->get(), "encode-pass");
    encode_ = std::move(*p);
    GLuint v = 0;
    glGenVertexArrays(1, &v);
    vao_.reset(v);
  }
  return {};
}

Outcome WindowSurface::current(Target& out) {
  // Outdated makes `GpuCtx::acquire` call `configure`, which is how a broken window gets back to
  // drawing.
  if (broken_ || surface_ == EGL_NO_SURFACE || !device_->make_current(surface_)) return Outcome::Outdated;
  // Framebuffer 0 is the window's own back buffer.
  const GLuint target = staging_ ? staging_->framebuffer() : 0;
  // The staging target keeps its pixels; a window's back buffer tells its age where EGL_EXT_buffer_age is offered.
  EGLint age = 0;
  if (staging_) {
    age = staged_ ? 1 : 0;
  } else if (!device_->has_egl_extension("EGL_EXT_buffer_age") ||
             eglQuerySurface(device_->display(), surface_, EGL_BUFFER_AGE_EXT, &age) != EGL_TRUE || age < 0) {
    // Age 0 stands for unknown contents and has the compositor draw the whole target, which is
    // right wherever the age cannot be learned.
    age = 0;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, target);
  glViewport(0, 0, static_cast<GLsizei>(config_.width), static_cast<GLsizei>(config_.height));
  out = Target{target, config_.width, config_.height, false, static_cast<std::uint32_t>(age)};
  return Outcome::Success;
}

void WindowSurface::present() {
  if (surface_ == EGL_NO_SURFACE) return;
  if (!device_->make_current(surface_)) {
    broken_ = true;
    return;
  }
  if (staging_) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(0, 0, static_cast<GLsizei>(config_.width), static_cast<GLsizei>(config_.height));
    // With blending left on, the copy would mix with whatever the back buffer held instead of
    // replacing it.
    glDisable(GL_BLEND);
    glUseProgram(encode_.get());
    glBindVertexArray(vao_.get());
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, staging_->texture());
    // With no sampler object bound, the linear filters set on the staging texture itself apply.
    glBindSampler(0, 0);
    // No vertex data is read: ids 0 to 3 give (0,0), (1,0), (0,1) and (1,1), which the shader
    // stretches to the corners of the viewport from -1 to 1.
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    staged_ = true;
  }
  // A failed swap is only noted; the next `current` reports it.
  if (eglSwapBuffers(device_->display(), surface_) != EGL_TRUE) broken_ = true;
}

// ---- GpuCtx

base::Result<GpuCtx> GpuCtx::make(std::shared_ptr<Device> device, std::unique_ptr<Surface> surface,
                                  SurfaceConfig config) {
  config.width = std::max<std::uint32_t>(config.width, 1);
  config.height = std::max<std::uint32_t>(config.height, 1);
  // Configured before the context is put together, so a GpuCtx obtained from here has a surface
  // that was configured once with success. On failure the surface is destroyed with the argument.
  if (auto r = surface->configure(device.get(), config); !r) return std::unexpected(r.error());
  GpuCtx g;
  g.device_ = std::move(device);
  g.surface_ = std::move(surface);
  g.config_ = config;
  return g;
}

base::Result<GpuCtx> GpuCtx::offscreen(std::uint32_t width, std::uint32_t height) {
  auto device = Device::surfaceless();
  if (!device) return std::unexpected(device.error());
  return make(std::move(*device), std::make_unique<OffscreenSurface>(), default_config(width, height));
}

base::Result<GpuCtx> GpuCtx::on_window(std::string_view x_display, unsigned long window, std::uint32_t width,
                                       std::uint32_t height) {
  auto surface = WindowSurface::attach(x_display, window);
  if (!surface) return std::unexpected(surface.error());
  // Read in a statement of its own: the order in which arguments are evaluated is unspecified, so
  // beside the move of the surface it might be read from an empty pointer.
  std::shared_ptr<Device> device = (*surface)->device();
  return make(std::move(device), std::move(*surface), default_config(width, height));
}

base::Result<GpuCtx> GpuCtx::on_wayland(wl_display* display, wl_surface* parent, int32_t x, int32_t y,
                                        std::uint32_t width, std::uint32_t height, std::uint32_t scale) {
  auto surface = WindowSurface::attach_wayland(display, parent, x, y);
  if (!surface) return std::unexpected(surface.error());
  std::shared_ptr<Device> device = (*surface)->device();
  SurfaceConfig config = default_config(width, height);
  // With interval 0 eglSwapBuffers does not wait for the compositor's next frame, so presenting
  // does not hold up the calling thread for it.
  config.swap_interval = 0;
  config.scale = std::max<std::uint32_t>(scale, 1);
  return make(std::move(device), std::move(*surface), config);
}

base::Result<GpuCtx> GpuCtx::window(std::string_view x_display, int x, int y, std::uint32_t width,
                                    std::uint32_t height) {
  auto surface = WindowSurface::open(x_display, x, y);
  if (!surface) return std::unexpected(surface.error());
  std::shared_ptr<Device> device = (*surface)->device();
  return make(std::move(device), std::move(*surface), default_config(width, height));
}

base::Result<void> GpuCtx::set_scale(std::uint32_t scale) {
  scale = std::max<std::uint32_t>(scale, 1);
  if (scale == config_.scale) return {};
  // Stored before configuring, so if that fails, a later `acquire` that finds the surface outdated
  // tries again with the new scale.
  config_.scale = scale;
  return surface_->configure(device_.get(), config_);
}

std::optional<Target> GpuCtx::acquire() {
  Target t;
  const Outcome o = surface_->current(t);
  if (o == Outcome::Success || o == Outcome::Suboptimal) {
    t.suboptimal = o == Outcome::Suboptimal;
    return t;
  }
  std::string_view reason;
  if (o == Outcome::Timeout) {
    reason = "timeout";
  } else if (o == Outcome::Occluded) {
    reason = "occluded";
  } else {
    // Made again from the stored configuration; this frame is skipped all the same.
    (void)surface_->configure(device_.get(), config_);
    reason = "outdated";
  }
  // Logged only when the reason differs from the last one logged, or a hidden window would write a
  // line every frame.
  if (reason != last_reason_) {
    base::eprintln("[quon][gpu] sin cuadro: {}", reason);
    last_reason_ = reason;
  }
  return std::nullopt;
}

// Needs the context current. A bound sampler overrides the texture's own filter and wrap settings;
// clamping keeps linear filtering at an edge from mixing in texels of the opposite side.
gl::Sampler make_sampler(const GpuCtx& gpu, GLenum min_filter, std::string_view label) {
  GLuint s = 0;
  glGenSamplers(1, &s);
  gl::Sampler sampler(s);
  glSamplerParameteri(s, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(s, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(s, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(min_filter));
  glSamplerParameterf(s, GL_TEXTURE_MIN_LOD, 0.0f);
  // 32 lies above the last mip level of a texture of supported size, so the whole chain stays
  // usable when `min_filter` is a mipmap filter.
  glSamplerParameterf(s, GL_TEXTURE_MAX_LOD, 32.0f);
  if (const Device* d = gpu.device()) d->label(GL_SAMPLER_KHR, s, label);
  return sampler;
}

}  // namespace quon_render::render::gpu
