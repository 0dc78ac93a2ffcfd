/*
 * Finds, moves and hides the pointer in terms of displays and fractions of them. The overloads
 * taking a connection do the X work on the caller's own; the others first ask whether the session
 * offers pointer control through X11, then use one kept connection under its mutex. That
 * connection has to stay open while the pointer is hidden, because the server ties the hiding to
 * the client that asked for it.
 */
#include "quon_os/x11/pointer.hpp"

#include <cmath>
#include <mutex>

#include "quon_os/session.hpp"
#include "quon_os/x11/x11.hpp"

#include "quon_os/x11/randr.hpp"  // Xlib: last

#include <X11/extensions/Xfixes.h>

namespace quon_os::pointer {
namespace {

// `hidden` describes what `conn` has asked for, so it goes back to false whenever a lost
// connection is dropped.
struct Kept {
  std::mutex mu;
  x11::Connection conn;
  bool hidden = false;
};

Kept& kept() {
  static auto* k = new Kept;  // never destroyed
  return *k;
}

// Runs f with the kept connection (reopened when lost), under its lock.
template <class F>
auto with_kept(F f) {
  // `f` runs even when no connection could be opened, so it has to cope with a null one. It must
  // not call back into anything that takes this lock, which is not recursive.
  auto& k = kept();
  std::lock_guard lock(k.mu);
  if (k.conn && x11::lost(k.conn.get())) {
    k.conn.reset();
    k.hidden = false;
  }
  if (!k.conn) {
    if (auto c = x11::open()) k.conn = std::move(*c);
  }
  return f(k);
}

}  // namespace

std::optional<std::pair<uint32_t, display::Bounds>> display_at(Display* d, int x, int y) {
  if (d == nullptr || x11::lost(d)) return std::nullopt;
  auto inside = [&](const display::Bounds& b) {
    // Right and bottom edges are exclusive: a display 1920 wide at 0 holds 1919, and 1920 falls to
    // its neighbour. The sums are 64-bit so that they cannot overflow.
    return x >= b.x && y >= b.y && int64_t(x) < int64_t(b.x) + b.width && int64_t(y) < int64_t(b.y) + b.height;
  };
  auto res = randr::resources(d);
  if (!res) return std::nullopt;
  // Outputs are tried before our own monitors and the first match wins, so of mirrored outputs the
  // earlier one is reported.
  for (int i = 0; i < res->noutput; ++i) {
    const auto id = static_cast<uint32_t>(res->outputs[i]);
    auto b = display::bounds(d, id);
    if (b && inside(*b)) return std::pair{id, *b};
  }
  for (const randr::OurMonitor& m : randr::our_monitors(d)) {
    const display::Bounds b{m.x, m.y, m.width, m.height};
    if (inside(b)) return std::pair{m.id, b};
  }
  return std::nullopt;
}

std::optional<On> on(Display* d) {
  if (d == nullptr || x11::lost(d)) return std::nullopt;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  auto at = display_at(d, rx, ry);
  // A zero size would make the divisions below meaningless.
  if (!at || at->second.width == 0 || at->second.height == 0) return std::nullopt;
  const auto& b = at->second;
  // Divides by the full size, the inverse of `warp`: pixel 960 of 1920 gives 0.5, and `warp` turns
  // 0.5 back into 960.
  return On{at->first, double(rx - b.x) / b.width, double(ry - b.y) / b.height};
}

bool warp(Display* d, uint32_t display, double x, double y) {
  auto b = display::bounds(d, display);
  if (!b) return false;
  const double px = b->x + x * b->width;
  const double py = b->y + y * b->height;
  // Must come before `lround`, whose result for NaN or infinity is unspecified.
  if (!std::isfinite(px) || !std::isfinite(py)) return false;
  XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, static_cast<int>(std::lround(px)),
               static_cast<int>(std::lround(py)));
  XSync(d, False);
  return x11::take_error() == 0;
}

std::optional<On> on() {
  if (!session::has(session::Backend::X11, session::Capability::Pointer)) return std::nullopt;
  return with_kept([](Kept& k) { return on(k.conn.get()); });
}

bool warp(uint32_t display, double x, double y) {
  if (!session::has(session::Backend::X11, session::Capability::Pointer)) return false;
  return with_kept([&](Kept& k) { return k.conn && warp(k.conn.get(), display, x, y); });
}

void visible(bool show) {
  if (!session::has(session::Backend::X11, session::Capability::Pointer)) return;
  // Does not go through `with_kept`, which would open a connection before the check of `hidden`.
  auto& k = kept();
  std::lock_guard lock(k.mu);
  if (k.conn && x11::lost(k.conn.get())) {
    k.conn.reset();
    k.hidden = false;
  }
  // A hidden pointer belongs to the connection that hid it: with none of ours there is nothing to show, and no
  // reason to connect (a server that is slow to take new clients would hold up whoever shows the pointer).
  if (k.hidden == !show) return;
  if (!k.conn) {
    if (auto c = x11::open()) k.conn = std::move(*c);
  }
  Display* d = k.conn.get();
  if (d == nullptr) return;
  // XFixes counts a client's hide requests, and each needs its own show. The early return above
  // keeps the two paired when the same value is asked for twice.
  if (show)
    XFixesShowCursor(d, DefaultRootWindow(d));
  else
    XFixesHideCursor(d, DefaultRootWindow(d));
  XFlush(d);
  k.hidden = !show;
}

}  // namespace quon_os::pointer
