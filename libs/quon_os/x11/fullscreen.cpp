/*
 * Puts one window full screen on a chosen display and keeps a process-wide record of that window,
 * its display and the connection used. `enter_on_display` fills the record once the X server has
 * accepted its requests, `follow` reads it to place the window again, and `exit` clears it. All
 * three hold the record's mutex throughout. Requests reach the window manager as client messages
 * to the root window, and `XSync` comes before `take_error` so that a bad window shows up in the
 * same call.
 */
#include "quon_os/x11/fullscreen.hpp"

// Our headers before Xlib's, whose macros (None, Success) would break them.
#include "base/unique.hpp"
#include "quon_os/session.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace quon_os::fullscreen {
namespace {

// The action values EWMH defines for the first data slot of a _NET_WM_STATE message.
constexpr long kNetWmStateRemove = 0;
constexpr long kNetWmStateAdd = 1;

// A `window` of 0 means nothing is remembered; `display` has a meaning only while `window` is set.
struct Memory {
  std::mutex mu;
  std::string x_display;
  x11::Connection conn;
  Window window = 0;
  uint32_t display = 0;
};

Memory& memory() {
  static auto* m = new Memory;  // never destroyed
  return *m;
}

// Call with `m.mu` held. The connection is reused until it is lost or another server name is asked
// for; null when opening fails, and the next call tries again.
Display* connection(Memory& m, std::string_view x_display) {
  if (m.conn && (x11::lost(m.conn.get()) || m.x_display != x_display)) m.conn.reset();
  if (!m.conn) {
    if (auto c = x11::open(x_display)) {
      m.conn = std::move(*c);
      m.x_display = std::string(x_display);
    }
  }
  return m.conn.get();
}

// EWMH wants these requests sent to the root window with both substructure masks, or the window
// manager would not receive them. _NET_WM_FULLSCREEN_MONITORS carries its source in the fifth
// slot, set here, but _NET_WM_STATE carries it in the fourth, which is why its callers pass 1 as
// `e`.
void client_message(Display* d, Window w, Atom type, long a, long b, long c, long e) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = a;
  ev.xclient.data.l[1] = b;
  ev.xclient.data.l[2] = c;
  ev.xclient.data.l[3] = e;
  ev.xclient.data.l[4] = 1;  // source: an application
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

// The display's index among RandR's monitors, which is how window managers number Xinerama heads; −1 when
// none holds it.
int monitor_index(Display* d, uint32_t display) {
  int n = 0;
  // True asks for active monitors only. A monitor without outputs can match no id, so one of our
  // virtual displays gives −1.
  const base::Unique<XRRMonitorInfo, XRRFreeMonitors> mons{XRRGetMonitors(d, DefaultRootWindow(d), True, &n)};
  int found = -1;
  for (int i = 0; mons && i < n && found < 0; ++i)
    for (int o = 0; o < mons.get()[i].noutput; ++o)
      if (mons.get()[i].outputs[o] == display) found = i;
  return found;
}

// A client (the window manager) redirects the root's children.
bool managed(Display* d) {
  // `all_event_masks` joins the masks of all clients, so another program's selection is seen here
  // too.
  XWindowAttributes a{};
  return XGetWindowAttributes(d, DefaultRootWindow(d), &a) != 0 && (a.all_event_masks & SubstructureRedirectMask) != 0;
}

}  // namespace

bool enter_on_display(unsigned long window, uint32_t display, std::string_view x_display) {
  // On GNOME the window is a Wayland one, placed through GTK: EWMH would reach only Xwayland's own screen.
  if (window == 0 || !session::has(session::Backend::X11, session::Capability::Fullscreen)) return false;
  auto& m = memory();
  std::lock_guard lock(m.mu);
  Display* d = connection(m, x_display);
  if (d == nullptr) return false;
  auto b = display::bounds(d, display);
  if (!b || b->width == 0 || b->height == 0) return false;

  XMoveResizeWindow(d, window, b->x, b->y, b->width, b->height);
  const int head = monitor_index(d, display);
  // The four values are the monitors for the top, bottom, left and right edges; the same head in
  // each keeps the window on one monitor. Without an index this message is skipped and the state
  // request still goes out.
  if (head >= 0)
    client_message(d, window, XInternAtom(d, "_NET_WM_FULLSCREEN_MONITORS", False), head, head, head, head);
  client_message(d, window, XInternAtom(d, "_NET_WM_STATE", False), kNetWmStateAdd,
                 long(XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False)), 0, 1);
  XSync(d, False);
  if (x11::take_error() != 0) return false;  // no such window
  // Stored only after the error check, so a refused window does not replace the remembered one.
  m.window = window;
  m.display = display;
  std::printf("[quon] fullscreen: toggling on display %u (%.0f,%.0f %.0fx%.0f)\n", display, double(b->x), double(b->y),
              double(b->width), double(b->height));
  std::fflush(stdout);
  return true;
}

void follow() {
  auto& m = memory();
  std::lock_guard lock(m.mu);
  if (m.window == 0 || !m.conn || x11::lost(m.conn.get())) return;
  Display* d = m.conn.get();
  if (managed(d)) return;
  const auto b = display::bounds(d, m.display);
  if (!b || b->width == 0 || b->height == 0) return;
  XMoveResizeWindow(d, m.window, b->x, b->y, b->width, b->height);
  XSync(d, False);
  if (x11::take_error() != 0) m.window = 0;  // gone
}

void exit() {
  auto& m = memory();
  std::lock_guard lock(m.mu);
  // Forgotten before the connection is checked, so a lost server also leaves nothing remembered.
  const Window w = std::exchange(m.window, 0);
  if (w == 0 || !m.conn || x11::lost(m.conn.get())) return;
  Display* d = m.conn.get();
  client_message(d, w, XInternAtom(d, "_NET_WM_STATE", False), kNetWmStateRemove,
                 long(XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False)), 0, 1);
  XSync(d, False);
  x11::take_error();
}

}  // namespace quon_os::fullscreen
