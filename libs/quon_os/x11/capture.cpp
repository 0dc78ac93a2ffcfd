#include "quon_os/x11/capture.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "base/fatal.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "quon_os/os_log.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/shm_image.hpp"
#include "quon_os/x11/x11.hpp"

namespace quon_os::capture {

namespace pf = quon_remote::platform;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------------------
// Pixel buffers and their pool

PixelBuffer::PixelBuffer(uint32_t width, uint32_t height)
    : width_(width), height_(height), stride_(width * 4), bytes_(static_cast<size_t>(width) * height * 4) {}

bool PixelBuffer::read_rgb(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t* dst) const {
  if (uint64_t{x} + w > width_ || uint64_t{y} + h > height_ || dst == nullptr) return false;
  if (w == 0 || h == 0) return true;
  // libyuv's ARGB is B, G, R, A in memory and its RAW is R, G, B: the conversion wanted, with SIMD rows.
  const uint8_t* src = bytes_.data() + static_cast<size_t>(y) * stride_ + static_cast<size_t>(x) * 4;
  libyuv::ARGBToRAW(src, static_cast<int>(stride_), dst, static_cast<int>(w * 3), static_cast<int>(w),
                    static_cast<int>(h));
  return true;
}

struct BufferPool::State {
  std::mutex mu;
  size_t capacity = 0;
  size_t out = 0;
  std::vector<std::unique_ptr<PixelBuffer>> free;
};

BufferPool::BufferPool(size_t capacity) : state_(std::make_shared<State>()) { state_->capacity = capacity; }

std::shared_ptr<PixelBuffer> BufferPool::acquire(uint32_t width, uint32_t height) {
  std::unique_ptr<PixelBuffer> buf;
  {
    std::lock_guard lock(state_->mu);
    if (state_->out >= state_->capacity) return nullptr;
    std::erase_if(state_->free, [&](const auto& b) { return b->width() != width || b->height() != height; });
    if (!state_->free.empty()) {
      buf = std::move(state_->free.back());
      state_->free.pop_back();
    }
    ++state_->out;
  }
  if (!buf) buf = std::make_unique<PixelBuffer>(width, height);
  // The last owner's release puts the buffer back; the mutex orders its reads before our next writes.
  return std::shared_ptr<PixelBuffer>(buf.release(), [state = state_](PixelBuffer* b) {
    std::unique_ptr<PixelBuffer> back(b);
    std::lock_guard lock(state->mu);
    --state->out;
    if (state->free.size() < state->capacity) state->free.push_back(std::move(back));
  });
}

size_t BufferPool::held() const {
  std::lock_guard lock(state_->mu);
  return state_->out;
}

// ---------------------------------------------------------------------------------------------------------
// Start slot

void StartSlot::on_state(bool ok, std::string_view text) {
  std::string error = ok ? std::string() : base::utf8_lossy(text);
  {
    std::lock_guard lock(mu_);
    state_ = ok ? State::Started : State::Failed;
    error_ = std::move(error);
  }
  cv_.notify_all();
}

base::Result<void> StartSlot::wait_started(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  const auto deadline = Clock::now() + timeout;
  while (state_ == State::Pending) {
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && state_ == State::Pending)
      return base::fail(base::ErrorKind::Timeout, "la captura no contestó");
  }
  if (state_ == State::Started) return {};
  return base::fail(base::ErrorKind::Io, error_);
}

// ---------------------------------------------------------------------------------------------------------
// Sizes and the phone link's frames

Size fit(uint32_t want_width, uint32_t want_height, Size native) {
  if (want_width == 0 || want_height == 0) return native;
  if (native.width > 0 && (want_width > native.width || want_height > native.height)) return native;
  return Size{want_width, want_height};
}

void copy_scaled(const uint8_t* src, uint32_t stride, uint32_t width, uint32_t height, PixelBuffer& dst) {
  if (dst.width() == width && dst.height() == height) {
    libyuv::ARGBCopy(src, static_cast<int>(stride), dst.data(), static_cast<int>(dst.stride()), static_cast<int>(width),
                     static_cast<int>(height));
  } else {
    libyuv::ARGBScale(src, static_cast<int>(stride), static_cast<int>(width), static_cast<int>(height), dst.data(),
                      static_cast<int>(dst.stride()), static_cast<int>(dst.width()), static_cast<int>(dst.height()),
                      libyuv::kFilterBilinear);
  }
}

std::vector<RectF> scale_rects(std::span<const RectF> rects, double fx, double fy) {
  std::vector<RectF> out;
  if (rects.size() > MAX_RECTS) return out;
  out.reserve(rects.size());
  for (const RectF& r : rects) out.push_back(RectF{r.x * fx, r.y * fy, r.w * fx, r.h * fy});
  return out;
}

namespace {

// One axis of adapt_frame: [start, end) in requested pixels, or an empty span.
std::pair<uint32_t, uint32_t> scale_span(double pos, double len, float scale, uint32_t limit) {
  const float p0 = static_cast<float>(std::trunc(std::clamp(pos, 0.0, 65535.0)));
  const float lr = static_cast<float>(std::clamp(std::ceil(len), 0.0, 65535.0));
  const float left = std::max(std::floor(p0 * scale), 0.0f);
  const float right = std::ceil((p0 + lr) * scale);
  const double extent = std::min(std::max(double{right} - double{left}, 0.0), 65535.0);
  const uint32_t start = static_cast<uint32_t>(std::min(double{left}, 65535.0));
  const uint32_t end = std::min(start + static_cast<uint32_t>(extent), limit);
  return {start, end};
}

}  // namespace

std::optional<pf::CapturedFrame> adapt_frame(std::shared_ptr<const PixelBuffer> buffer, const FrameInfo& info,
                                             uint16_t width, uint16_t height) {
  if (!buffer) return std::nullopt;
  const float sx = static_cast<float>(width) / static_cast<float>(std::max<uint32_t>(buffer->width(), 1));
  const float sy = static_cast<float>(height) / static_cast<float>(std::max<uint32_t>(buffer->height(), 1));
  pf::CapturedFrame frame;
  bool any_positive = false;
  for (const RectF& r : info.rects) {
    if (!(r.w > 0) || !(r.h > 0)) continue;
    any_positive = true;
    auto [x, x_end] = scale_span(r.x, r.w, sx, width);
    auto [y, y_end] = scale_span(r.y, r.h, sy, height);
    if (x_end > x && y_end > y) {
      frame.dirty.push_back(quon_remote::region::Rect{static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                                                      static_cast<uint16_t>(x_end - x),
                                                      static_cast<uint16_t>(y_end - y)});
    }
  }
  if (any_positive && frame.dirty.empty()) return std::nullopt;
  frame.image = std::make_shared<OsFrame>(std::move(buffer));
  frame.age_us = info.latency_us;
  frame.cursor = info.cursor;
  return frame;
}

uint16_t OsFrame::width() const { return static_cast<uint16_t>(std::min<uint32_t>(buffer_->width(), 65535)); }
uint16_t OsFrame::height() const { return static_cast<uint16_t>(std::min<uint32_t>(buffer_->height(), 65535)); }

std::vector<uint8_t> OsFrame::read_rgb(quon_remote::region::Rect r) const {
  if (r.empty()) return {};
  std::vector<uint8_t> out(static_cast<size_t>(r.w) * r.h * 3);
  if (!buffer_->read_rgb(r.x, r.y, r.w, r.h, out.data())) return {};
  return out;
}

std::any OsFrame::as_any() const { return this; }

// ---------------------------------------------------------------------------------------------------------
// The capture thread

namespace {

std::atomic<size_t> g_live{0};

// A diagnostic line at a level number (2 Warn, 3 Info).
void diag(int level, std::string_view text) { os_log::write(level, fmt::format("[quon-capture] {}", text)); }

}  // namespace

size_t live_threads() { return g_live.load(); }

struct Capture::Shared {
  uint32_t display = 0;
  Options options;  // width, height and fps under `mu`
  FrameHandler on_frame;
  StateHandler on_state;
  StartSlot slot;

  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  std::thread::id thread;

  std::mutex cb_mu;  // held while a handler runs; stop takes it to wait for one in progress
  std::atomic<bool> stopped{false};
  int wake_fd = -1;

  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() const {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  void drain_wake() const {
    uint64_t v;
    [[maybe_unused]] auto n = ::read(wake_fd, &v, sizeof v);
  }
};

namespace {

using Shared = Capture::Shared;

// Why a session ended.
struct Ended {
  bool stopped = false;
  std::string reason;  // when not stopped
};

struct Wanted {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 1;
};

Wanted wanted_of(Shared& s) {
  std::lock_guard lock(s.mu);
  return Wanted{s.options.width, s.options.height, std::max<uint32_t>(s.options.fps, 1)};
}

// Waits until `deadline`, the wake descriptor or X input; answers true when woken (stop or configure).
bool wait_io(Shared& s, int x_fd, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd fds[2] = {{s.wake_fd, POLLIN, 0}, {x_fd, POLLIN, 0}};
  const int n = ::poll(fds, x_fd >= 0 ? 2 : 1, static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60'000)));
  if (n > 0 && (fds[0].revents & POLLIN)) {
    s.drain_wake();
    return true;
  }
  return false;
}

// Premultiplied ARGB pointer picture over BGRA pixels; (x, y) is the picture's top-left corner in the image.
void draw_cursor(uint8_t* pixels, uint32_t stride, uint32_t width, uint32_t height, const XFixesCursorImage& img,
                 int64_t x, int64_t y) {
  for (int64_t row = 0; row < img.height; ++row) {
    const int64_t py = y + row;
    if (py < 0 || py >= height) continue;
    for (int64_t col = 0; col < img.width; ++col) {
      const int64_t px = x + col;
      if (px < 0 || px >= width) continue;
      // Each element holds one 32-bit ARGB value in an unsigned long.
      const auto argb = static_cast<uint32_t>(img.pixels[row * img.width + col]);
      const uint32_t a = argb >> 24;
      if (a == 0) continue;
      uint8_t* d = pixels + static_cast<size_t>(py) * stride + static_cast<size_t>(px) * 4;
      const uint32_t keep = 255 - a;
      d[0] = static_cast<uint8_t>(std::min<uint32_t>(255, (argb & 0xFF) + (d[0] * keep + 127) / 255));
      d[1] = static_cast<uint8_t>(std::min<uint32_t>(255, ((argb >> 8) & 0xFF) + (d[1] * keep + 127) / 255));
      d[2] = static_cast<uint8_t>(std::min<uint32_t>(255, ((argb >> 16) & 0xFF) + (d[2] * keep + 127) / 255));
      d[3] = 255;
    }
  }
}

struct CursorPicture {
  XFixesCursorImage* img = nullptr;
  ~CursorPicture() {
    if (img) XFree(img);
  }
};

// Display-local rectangle clipped to w x h; false when nothing is left.
bool clip(int64_t& x, int64_t& y, int64_t& w, int64_t& h, int64_t width, int64_t height) {
  int64_t x1 = std::clamp<int64_t>(x + w, 0, width), y1 = std::clamp<int64_t>(y + h, 0, height);
  x = std::clamp<int64_t>(x, 0, width);
  y = std::clamp<int64_t>(y, 0, height);
  w = x1 - x;
  h = y1 - y;
  return w > 0 && h > 0;
}

class Session {
 public:
  Session(Shared& s, bool& reported) : s_(s), reported_(reported) {}

  Ended run() {
    auto conn = x11::open(s_.options.x_display);
    if (!conn) return fail(conn.error().message);
    conn_ = std::move(*conn);
    d_ = conn_.get();
    root_ = DefaultRootWindow(d_);
    int err = 0, shm_major = 0, shm_minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(d_, &shm_major, &shm_minor, &pixmaps)) return fail("el servidor X no tiene MIT-SHM");
    if (!XDamageQueryExtension(d_, &damage_base_, &err)) return fail("el servidor X no tiene DAMAGE");
    if (!XFixesQueryExtension(d_, &fixes_base_, &err)) return fail("el servidor X no tiene XFIXES");
    if (!XRRQueryExtension(d_, &randr_base_, &err)) return fail("el servidor X no tiene RANDR");
    if (!find_display()) return fail("ese monitor no está");

    damage_ = XDamageCreate(d_, root_, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(d_, nullptr, 0);
    XFixesSelectCursorInput(d_, root_, XFixesDisplayCursorNotifyMask);
    XRRSelectInput(d_, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    XSync(d_, False);
    if (x11::take_error() != 0 || x11::lost(d_)) return fail("el servidor X rechazó la captura");

    auto ended = loop();
    if (!x11::lost(d_)) {
      XDamageDestroy(d_, damage_);
      XFixesDestroyRegion(d_, region_);
      XSync(d_, False);
      x11::take_error();
    }
    image_.reset();  // detached before the connection closes
    return ended;
  }

 private:
  Ended fail(std::string reason) { return Ended{s_.stopped.load(), std::move(reason)}; }

  bool find_display() {
    auto b = display::bounds(d_, s_.display);
    auto p = display::pixels(d_, s_.display);
    if (!b || !p) return false;
    if (b != bounds_) {
      image_.reset();
      auto img = shm_image::ShmImage::create(d_, b->width, b->height);
      if (!img) return false;
      image_ = std::move(*img);
      full_ = true;
    }
    bounds_ = b;
    native_ = Size{p->width, p->height};
    return true;
  }

  // Reads the X events that arrived: damage, pointer picture and display changes.
  void read_events() {
    while (!x11::lost(d_) && XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == damage_base_ + XDamageNotify) {
        if (!first_notice_) first_notice_ = Clock::now();
        damaged_ = true;
      } else if (ev.type == fixes_base_ + XFixesCursorNotify) {
        picture_changed_ = true;
      } else if (ev.type == randr_base_ + RRScreenChangeNotify || ev.type == randr_base_ + RRNotify) {
        XRRUpdateConfiguration(&ev);
        displays_changed_ = true;
      }
    }
  }

  // Gathers the damage since the last fetch as display-local rectangles.
  void fetch_damage() {
    if (!damaged_) return;
    damaged_ = false;
    XDamageSubtract(d_, damage_, None, region_);
    int n = 0;
    XRectangle* rects = XFixesFetchRegion(d_, region_, &n);
    for (int i = 0; i < n; ++i) {
      int64_t x = rects[i].x - int64_t{bounds_->x}, y = rects[i].y - int64_t{bounds_->y};
      int64_t w = rects[i].width, h = rects[i].height;
      if (clip(x, y, w, h, bounds_->width, bounds_->height)) add_rect(x, y, w, h);
    }
    if (rects) XFree(rects);
  }

  void add_rect(int64_t x, int64_t y, int64_t w, int64_t h) {
    if (pending_.size() > MAX_RECTS) return;  // already too many: the frame reports none
    pending_.push_back(RectF{double(x), double(y), double(w), double(h)});
  }

  // Looks at the pointer; true when the frame must show a change of it.
  bool pointer_moved(bool draw) {
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d_, root_, &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return false;
    const bool inside = rx >= bounds_->x && ry >= bounds_->y && rx < int64_t{bounds_->x} + bounds_->width &&
                        ry < int64_t{bounds_->y} + bounds_->height;
    bool changed = inside != inside_;
    if (draw && (inside || inside_) && (rx != px_ || ry != py_ || picture_changed_)) changed = true;
    picture_changed_ = false;
    inside_ = inside;
    px_ = rx;
    py_ = ry;
    return changed;
  }

  void report(bool ok, const std::string& text) {
    std::lock_guard cb(s_.cb_mu);
    if (s_.stopped) return;
    reported_ = true;
    s_.slot.on_state(ok, text);
    if (s_.on_state) s_.on_state(ok, text);
  }

  Ended loop() {
    if (!reported_) report(true, "");
    {
      const Wanted w = wanted_of(s_);
      const Size size = fit(w.width, w.height, native_);
      diag(3, fmt::format("capturando el monitor {} ({}x{})", s_.display, size.width, size.height));
    }
    const int x_fd = ConnectionNumber(d_);
    auto last_tick = Clock::now() - std::chrono::hours(1);
    Size last_out{};
    std::optional<std::pair<int64_t, int64_t>> drawn_box_origin;
    int64_t drawn_w = 0, drawn_h = 0;

    while (!s_.stopped) {
      Wanted want = wanted_of(s_);
      auto deadline = last_tick + std::chrono::nanoseconds(1'000'000'000 / want.fps);
      for (;;) {
        read_events();
        if (s_.stopped) return Ended{true, {}};
        if (x11::lost(d_)) return fail("se perdió la conexión con el servidor X");
        if (Clock::now() >= deadline) break;
        XFlush(d_);
        if (wait_io(s_, x_fd, deadline)) {
          want = wanted_of(s_);
          deadline = last_tick + std::chrono::nanoseconds(1'000'000'000 / want.fps);
        }
      }
      last_tick = Clock::now();

      if (displays_changed_) {
        displays_changed_ = false;
        if (!find_display()) return fail("ese monitor no está");
      }
      const Size out = fit(want.width, want.height, native_);
      if (out.width == 0 || out.height == 0) continue;
      if (out != last_out) full_ = true;

      fetch_damage();
      const bool draw = s_.options.show_cursor;
      if (pointer_moved(draw)) {
        pointer_dirty_ = true;
        if (!first_notice_) first_notice_ = Clock::now();
      }
      if (!full_ && pending_.empty() && !pointer_dirty_) continue;

      auto buffer = pool_.acquire(out.width, out.height);
      if (!buffer) continue;  // every buffer is still held: keep what changed for the next tick

      if (!image_->grab(root_, bounds_->x, bounds_->y)) {
        if (x11::lost(d_)) return fail("se perdió la conexión con el servidor X");
        displays_changed_ = true;  // the display changed under us; look again at the next tick
        continue;
      }
      // The pointer: drawn into the grab, its old and new places reported as changed.
      if (draw) {
        if (drawn_box_origin) add_rect(drawn_box_origin->first, drawn_box_origin->second, drawn_w, drawn_h);
        drawn_box_origin.reset();
        if (inside_) {
          CursorPicture pic;
          pic.img = XFixesGetCursorImage(d_);
          if (pic.img != nullptr) {
            int64_t x = int64_t{pic.img->x} - pic.img->xhot - bounds_->x;
            int64_t y = int64_t{pic.img->y} - pic.img->yhot - bounds_->y;
            draw_cursor(image_->data(), image_->stride(), image_->width(), image_->height(), *pic.img, x, y);
            int64_t w = pic.img->width, h = pic.img->height;
            if (clip(x, y, w, h, bounds_->width, bounds_->height)) {
              add_rect(x, y, w, h);
              drawn_box_origin = std::pair{x, y};
              drawn_w = w;
              drawn_h = h;
            }
          }
        }
      }
      const uint32_t sw = image_->width(), sh = image_->height();
      copy_scaled(image_->data(), image_->stride(), sw, sh, *buffer);
      const auto grabbed = Clock::now();

      FrameInfo info;
      info.cursor = inside_;
      const double fx = double(out.width) / sw, fy = double(out.height) / sh;
      if (full_) {
        info.rects.push_back(RectF{0, 0, double(out.width), double(out.height)});
      } else {
        info.rects = scale_rects(pending_, fx, fy);
      }
      const auto since = first_notice_.value_or(last_tick);
      info.latency_us =
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(grabbed - since).count());
      pending_.clear();
      first_notice_.reset();
      pointer_dirty_ = false;
      full_ = false;
      last_out = out;

      {
        std::lock_guard cb(s_.cb_mu);
        if (s_.stopped) return Ended{true, {}};
        s_.on_frame(std::move(buffer), info);
      }
    }
    return Ended{true, {}};
  }

  Shared& s_;
  bool& reported_;
  x11::Connection conn_;  // declared before image_: the image detaches from a connection still open
  Display* d_ = nullptr;
  Window root_ = 0;
  int damage_base_ = 0, fixes_base_ = 0, randr_base_ = 0;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  std::optional<display::Bounds> bounds_;
  Size native_{};
  std::unique_ptr<shm_image::ShmImage> image_;
  BufferPool pool_{QUEUE_DEPTH};

  std::vector<RectF> pending_;  // display-local, since the last delivered frame
  std::optional<Clock::time_point> first_notice_;
  bool damaged_ = false;
  bool full_ = true;  // the next frame reports the whole display
  bool pointer_dirty_ = false;
  bool picture_changed_ = true;
  bool displays_changed_ = false;
  bool inside_ = false;
  int px_ = std::numeric_limits<int>::min(), py_ = std::numeric_limits<int>::min();
};

void run(std::shared_ptr<Shared> s) {
  {
    std::lock_guard lock(s->mu);
    s->thread = std::this_thread::get_id();
  }
  bool reported = false;
  while (!s->stopped) {
    Ended ended = Session(*s, reported).run();
    if (ended.stopped || s->stopped) break;
    if (!reported) {
      // The first start failed: tell the starter, do not retry.
      diag(2, fmt::format("monitor {}: {}", s->display, ended.reason));
      std::lock_guard cb(s->cb_mu);
      if (!s->stopped) {
        s->slot.on_state(false, ended.reason);
        if (s->on_state) s->on_state(false, ended.reason);
      }
      break;
    }
    diag(2, fmt::format("monitor {} no se reanudó ({}): se reintenta", s->display, ended.reason));
    const auto until = Clock::now() + s->options.retry;
    while (!s->stopped && Clock::now() < until) wait_io(*s, -1, until);
  }
  {
    std::lock_guard lock(s->mu);
    s->done = true;
  }
  s->done_cv.notify_all();
  g_live.fetch_sub(1);
}

}  // namespace

std::unique_ptr<Capture> start(uint32_t display, Options options, FrameHandler on_frame, StateHandler on_state) {
  x11::init();
  auto s = std::make_shared<Shared>();
  s->display = display;
  options.fps = std::max<uint32_t>(options.fps, 1);
  s->options = std::move(options);
  s->on_frame = std::move(on_frame);
  s->on_state = std::move(on_state);
  s->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_fd < 0) base::fatal("eventfd de la captura");
  g_live.fetch_add(1);
  base::spawn_named("com.quonix.capture", [s] { run(s); });
  return std::unique_ptr<Capture>(new Capture(s));
}

Capture::~Capture() {
  Shared& s = *shared_;
  bool on_own_thread;
  {
    std::lock_guard lock(s.mu);
    on_own_thread = s.thread == std::this_thread::get_id();
  }
  if (on_own_thread) {
    // Called from one of this capture's handlers: the thread ends once the handler returns.
    s.stopped = true;
    s.wake();
    return;
  }
  {
    std::lock_guard cb(s.cb_mu);  // a handler in progress finishes first
    s.stopped = true;
  }
  s.wake();
  // The thread leaves at its next look at `stopped`; one stuck on an unanswering server is left to end alone
  // (it holds its own reference to the shared state and calls nothing more).
  std::unique_lock lock(s.mu);
  s.done_cv.wait_for(lock, std::chrono::seconds(2), [&] { return s.done; });
}

void Capture::configure(uint32_t width, uint32_t height, uint32_t fps) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->options.width = width;
    shared_->options.height = height;
    shared_->options.fps = std::max<uint32_t>(fps, 1);
  }
  shared_->wake();
}

base::Result<void> Capture::wait_started(std::chrono::nanoseconds timeout) {
  return shared_->slot.wait_started(timeout);
}

base::Result<pf::Guard> start_capture(uint32_t display, pf::CaptureOptions options, pf::FrameCallback on_frame,
                                      std::string x_display) {
  const uint16_t w = options.width, h = options.height;
  Options o;
  o.width = w;
  o.height = h;
  o.fps = options.fps;
  o.show_cursor = options.show_cursor;
  o.x_display = std::move(x_display);
  auto handler = [cb = std::move(on_frame), w, h](std::shared_ptr<const PixelBuffer> buffer, const FrameInfo& info) {
    if (auto frame = adapt_frame(std::move(buffer), info, w, h)) cb(*frame);
  };
  auto cap = start(display, std::move(o), std::move(handler));
  if (auto r = cap->wait_started(START_TIMEOUT); !r) return std::unexpected(r.error());
  return pf::Guard([cap = std::move(cap)]() mutable { cap.reset(); });
}

}  // namespace quon_os::capture
