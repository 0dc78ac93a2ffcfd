#include "quon_os/x11/capture_session.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "quon_os/keeper.hpp"
#include "quon_os/os_log.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/x11.hpp"

#include "quon_os/x11/capture_grab.hpp"  // includes Xlib: last
#include "quon_os/x11/owners.hpp"

namespace quon_os::capture {

using Clock = std::chrono::steady_clock;

bool wait_io(Capture::Shared& s, int x_fd, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd fds[2] = {{s.wake_fd.get(), POLLIN, 0}, {x_fd, POLLIN, 0}};
  const int n = ::poll(fds, x_fd >= 0 ? 2 : 1, static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60'000)));
  if (n > 0 && (fds[0].revents & POLLIN)) {
    s.drain_wake();
    return true;
  }
  return false;
}

namespace {

using capture_thread::diag;
using capture_thread::Ended;
using capture_thread::Wanted;
using capture_thread::wanted_of;
using Shared = Capture::Shared;

}  // namespace

void draw_cursor(uint8_t* pixels, uint32_t stride, uint32_t width, uint32_t height, const unsigned long* argb_pixels,
                 uint32_t cursor_width, uint32_t cursor_height, int64_t x, int64_t y) {
  for (int64_t row = 0; row < cursor_height; ++row) {
    const int64_t py = y + row;
    if (py < 0 || py >= height) continue;
    for (int64_t col = 0; col < cursor_width; ++col) {
      const int64_t px = x + col;
      if (px < 0 || px >= width) continue;
      // Each element holds one 32-bit ARGB value in an unsigned long.
      const auto argb = static_cast<uint32_t>(argb_pixels[row * cursor_width + col]);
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

namespace {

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
    // Owner: the damage object and the region made above, released while the connection lives.
    if (!x11::lost(d_)) {
      XDamageDestroy(d_, damage_);
      XFixesDestroyRegion(d_, region_);
      XSync(d_, False);
      x11::take_error();
    }
    drop_grabs();  // detached before the connection closes
    return ended;
  }

 private:
  Ended fail(std::string reason) { return Ended{s_.stopped.load(), std::move(reason)}; }

  void drop_grabs() {
    add_counts();
    picture_.reset();
    keeper_.reset();
    grabber_.reset();
  }

  // Adds what the grabs and the keeper did since the last call to the capture's counts.
  void add_counts() {
    const GrabCounts g = grabber_ ? grabber_->counts() : GrabCounts{};
    const KeeperCounts k = keeper_ ? keeper_->counts() : KeeperCounts{};
    std::lock_guard lock(s_.mu);
    s_.counts.grab_requests += g.requests - seen_grab_.requests;
    s_.counts.grabbed_bytes += g.bytes - seen_grab_.bytes;
    s_.counts.frames += k.frames - seen_keep_.frames;
    s_.counts.copied_bytes += k.copied_bytes - seen_keep_.copied_bytes;
    seen_grab_ = g;
    seen_keep_ = k;
  }

  bool find_display() {
    auto b = display::bounds(d_, s_.display);
    auto p = display::pixels(d_, s_.display);
    if (!b || !p) return false;
    if (b != bounds_) {
      drop_grabs();
      seen_grab_ = {};
      seen_keep_ = {};
      auto g = Grabber::create(d_, b->width, b->height);
      if (!g) return false;
      grabber_ = std::move(*g);
      Grabber* grabber = grabber_.get();
      // At the display's size the keeper holds the last frame as well: one buffer more.
      keeper_ = std::make_unique<Keeper>(kQueueDepth + 1,
                                         [grabber](uint32_t w, uint32_t h) { return grabber->make_buffer(w, h); });
      cursor_box_.reset();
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
    const x11::Freed<XRectangle> owned{XFixesFetchRegion(d_, region_, &n)};
    const XRectangle* rects = owned.get();
    for (int i = 0; i < n; ++i) {
      int64_t x = rects[i].x - int64_t{bounds_->x}, y = rects[i].y - int64_t{bounds_->y};
      int64_t w = rects[i].width, h = rects[i].height;
      if (clip(x, y, w, h, bounds_->width, bounds_->height)) pending_.add(rect_of(x, y, w, h));
    }
  }

  static damage::Rect rect_of(int64_t x, int64_t y, int64_t w, int64_t h) {
    auto u16 = [](int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535)); };
    return damage::Rect{u16(x), u16(y), u16(w), u16(h)};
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

  // Draws the pointer into `into` (a picture of the display's size) where it is now; adds its box to `written`.
  void draw_pointer(PixelBuffer& into, damage::Damage& written) {
    const x11::Freed<XFixesCursorImage> picture{XFixesGetCursorImage(d_)};
    if (!picture) return;
    int64_t x = int64_t{picture->x} - picture->xhot - bounds_->x;
    int64_t y = int64_t{picture->y} - picture->yhot - bounds_->y;
    draw_cursor(into.data(), into.stride(), into.width(), into.height(), picture->pixels, picture->width,
                picture->height, x, y);
    int64_t w = picture->width, h = picture->height;
    if (clip(x, y, w, h, bounds_->width, bounds_->height)) {
      cursor_box_ = rect_of(x, y, w, h);
      written.add(*cursor_box_);
    }
  }

  // One frame of what changed: grabbed into the buffer (display size) or the picture (smaller captures), the
  // pointer drawn over it, handed to the keeper. None when every buffer is held or the grab failed (`lost`
  // tells which).
  std::optional<Keeper::Frame> take(Size out, bool draw) {
    grab_failed_ = false;
    const bool direct = out.width == bounds_->width && out.height == bounds_->height;
    if (direct != direct_) {
      keeper_->reset();
      picture_.reset();
      cursor_box_.reset();
      direct_ = direct;
      full_ = true;
    }
    damage::Damage wanted = pending_;
    if (full_) wanted.add_all();
    // The pointer is drawn over the picture: where it was is grabbed again whenever it moves, changes, or a grab
    // would reach part of it (it would be drawn twice over the rest).
    if (cursor_box_) {
      const damage::Damage planned = grabber_->area(wanted);
      bool touched = planned.whole();
      for (const damage::Rect& r : planned.rects()) touched = touched || r.touches(*cursor_box_);
      if (pointer_dirty_ || touched || !draw) wanted.add(*cursor_box_);
    }
    std::shared_ptr<PixelBuffer> buffer;
    if (direct) {
      buffer = keeper_->next(out.width, out.height, wanted);
      if (!buffer) return std::nullopt;
    } else if (!picture_) {
      picture_ = grabber_->make_buffer(bounds_->width, bounds_->height);
      if (!picture_) return std::nullopt;
      keeper_->set_picture(picture_->data(), picture_->stride(), picture_->width(), picture_->height());
      wanted.add_all();
    }
    PixelBuffer& into = direct ? *buffer : *picture_;
    std::optional<damage::Damage> written = grabber_->grab(root_, bounds_->x, bounds_->y, wanted, into);
    grab_failed_ = !written;
    if (!written) {
      // The picture may hold part of the grab: all of it is grabbed again.
      full_ = true;
      return std::nullopt;
    }
    const bool redraw = !cursor_box_ || (wanted.whole() || written->whole()) ||
                        std::any_of(written->rects().begin(), written->rects().end(),
                                    [&](const damage::Rect& r) { return r.touches(*cursor_box_); });
    if (draw && inside_ && redraw) {
      cursor_box_.reset();
      draw_pointer(into, *written);
    } else if (redraw) {
      cursor_box_.reset();
    }
    if (direct) return keeper_->commit(std::move(buffer), *written);
    keeper_->changed(*written);
    return keeper_->deliver(out.width, out.height);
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
      // Nothing changed: nothing is grabbed, copied or handed on.
      if (!full_ && pending_.empty() && !pointer_dirty_) continue;

      std::optional<Keeper::Frame> frame = take(out, draw);
      add_counts();
      if (!frame) {
        if (x11::lost(d_)) return fail("se perdió la conexión con el servidor X");
        // Every buffer is still held, or the display changed under the grab (it is looked at again): what
        // changed waits for the next tick.
        if (grab_failed_) displays_changed_ = true;
        continue;
      }
      const auto grabbed = Clock::now();

      FrameInfo info;
      info.cursor = inside_;
      if (frame->changed.whole()) {
        info.rects.push_back(RectF{0, 0, double(out.width), double(out.height)});
      } else {
        for (const damage::Rect& r : frame->changed.rects())
          info.rects.push_back(RectF{double(r.x), double(r.y), double(r.w), double(r.h)});
      }
      info.history = frame->history;
      const auto since = first_notice_.value_or(last_tick);
      info.latency_us =
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(grabbed - since).count());
      pending_ = damage::Damage();
      first_notice_.reset();
      pointer_dirty_ = false;
      full_ = false;
      last_out = out;

      {
        std::lock_guard cb(s_.cb_mu);
        if (s_.stopped) return Ended{true, {}};
        s_.on_frame(std::move(frame->buffer), info);
      }
    }
    return Ended{true, {}};
  }

  Shared& s_;
  bool& reported_;
  x11::Connection conn_;  // declared first: the grabs detach from a connection still open
  Display* d_ = nullptr;
  Window root_ = 0;
  int damage_base_ = 0, fixes_base_ = 0, randr_base_ = 0;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  std::optional<display::Bounds> bounds_;
  Size native_{};
  std::unique_ptr<Grabber> grabber_;      // of the display's size
  std::unique_ptr<Keeper> keeper_;        // its buffers in the grabber's shared memory
  std::shared_ptr<PixelBuffer> picture_;  // smaller captures: the display at its own size, kept up to date
  GrabCounts seen_grab_;                  // counts already added to the capture's
  KeeperCounts seen_keep_;

  damage::Damage pending_;                  // display-local, grabbed by no frame yet
  std::optional<damage::Rect> cursor_box_;  // where the pointer is drawn in the last frame (or the picture)
  std::optional<Clock::time_point> first_notice_;
  bool direct_ = true;  // the capture has the display's size: frames are grabbed straight into their buffers
  bool grab_failed_ = false;
  bool damaged_ = false;
  bool full_ = true;  // the next frame grabs and reports the whole display
  bool pointer_dirty_ = false;
  bool picture_changed_ = true;
  bool displays_changed_ = false;
  bool inside_ = false;
  int px_ = std::numeric_limits<int>::min(), py_ = std::numeric_limits<int>::min();
};

}  // namespace

capture_thread::Ended run_session(Capture::Shared& s, bool& reported) { return Session(s, reported).run(); }

}  // namespace quon_os::capture
