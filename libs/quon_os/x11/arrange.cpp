#include "quon_os/x11/arrange.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "base/thread.hpp"
#include "quon_os/session.hpp"
#include "quon_os/x11/owners.hpp"
#include "quon_os/x11/x11.hpp"

namespace quon_os::arrange {

namespace {
static_assert(kControl == ControlMask && kAlt == Mod1Mask && kSuper == Mod4Mask, "an X modifier state is the tap's");
constexpr unsigned kChordMask = ControlMask | Mod1Mask;
// Modifiers that do not change the chord; every combination is grabbed.
constexpr unsigned kIgnored[] = {ShiftMask, LockMask, Mod2Mask};
// How often the pointer grab is tried again while another client holds the pointer.
constexpr int kRetryMs = 30;

struct Service {
  Tap tap;
  std::mutex start_mu;
  bool started = false;
  int wake_fd = -1;
  // The callers' connection for the live modifier state.
  std::mutex query_mu;
  x11::Connection query;
  // The event thread's. The grabs are taken through a second connection: X delivers no root-selected raw
  // events to the client that holds the grab.
  x11::Connection events;
  x11::Connection grabber;
  int xi_opcode = 0;
  KeyCode key_r = 0;
  std::atomic<bool> grabbed{false};  // the buttons and R
  bool pointer = false;              // the pointer grab is held (event thread only)
};

Service& service() {
  static auto* s = new Service;  // never destroyed: the event thread runs until the process ends
  return *s;
}

unsigned live_modifiers(Display* d) {
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return 0;
  return state.mods;
}

template <class F>
void each_variant(F f) {
  for (unsigned bits = 0; bits < 8; ++bits) {
    unsigned mods = kChordMask;
    for (int i = 0; i < 3; ++i)
      if (bits & (1u << i)) mods |= kIgnored[i];
    f(mods);
  }
}

// Takes or drops the chord's grabs. The pointer grab fails while another client holds the pointer: answers
// whether it is wanted and still not held, so that the caller tries again soon.
bool set_grabs(Service& s, bool want) {
  Display* d = s.grabber.get();
  const Window root = DefaultRootWindow(d);
  if (want && !s.grabbed) {
    each_variant([&](unsigned mods) {
      for (unsigned button : {1u, 3u})
        XGrabButton(d, button, mods, root, False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync, 0,
                    0);
      if (s.key_r) XGrabKey(d, s.key_r, mods, root, False, GrabModeAsync, GrabModeAsync);
    });
  }
  if (want && !s.pointer) {
    s.pointer = XGrabPointer(d, root, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                             GrabModeAsync, 0, 0, CurrentTime) == GrabSuccess;
  }
  if (!want && s.pointer) {
    XUngrabPointer(d, CurrentTime);
    s.pointer = false;
  }
  if (!want && s.grabbed) {
    each_variant([&](unsigned mods) {
      for (unsigned button : {1u, 3u}) XUngrabButton(d, button, mods, root);
      if (s.key_r) XUngrabKey(d, s.key_r, mods, root);
    });
  }
  XFlush(d);
  s.grabbed = want;
  return want && !s.pointer;
}

void handle_raw(Service& s, XIRawEvent* raw) {
  switch (raw->evtype) {
    case XI_RawKeyPress:
    case XI_RawKeyRelease:
      if (raw->evtype == XI_RawKeyPress && raw->detail == s.key_r) s.tap.on_key_r();
      s.tap.on_modifiers(live_modifiers(s.events.get()));
      break;
    case XI_RawButtonPress:
    case XI_RawButtonRelease:
      s.tap.on_button(raw->detail, raw->evtype == XI_RawButtonPress);
      break;
    case XI_RawMotion: {
      double v[2] = {0, 0};
      const double* values = raw->valuators.values;
      for (int i = 0, k = 0; i < raw->valuators.mask_len * 8 && i < 2; ++i)
        if (XIMaskIsSet(raw->valuators.mask, i)) v[i] = values[k++];
      s.tap.on_motion(v[0], v[1]);
      break;
    }
    default:
      break;
  }
}

void run(Service& s) {
  Display* d = s.events.get();
  Display* g = s.grabber.get();
  const int xfd = ConnectionNumber(d);
  bool retry = false;  // the chord is held but another client holds the pointer
  for (;;) {
    if (!XPending(d)) {
      pollfd fds[3] = {{xfd, POLLIN, 0}, {s.wake_fd, POLLIN, 0}, {ConnectionNumber(g), POLLIN, 0}};
      ::poll(fds, 3, retry ? kRetryMs : -1);
      if (fds[1].revents & POLLIN) {
        uint64_t n = 0;
        [[maybe_unused]] auto r = ::read(s.wake_fd, &n, sizeof n);
      }
    }
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != GenericEvent || ev.xcookie.extension != s.xi_opcode) continue;
      if (!XGetEventData(d, &ev.xcookie)) continue;
      const x11::EventData held{d, &ev.xcookie};
      handle_raw(s, static_cast<XIRawEvent*>(ev.xcookie.data));
    }
    while (XPending(g) > 0) {  // the grabbed keys: kept from others, read here and dropped
      XEvent ev;
      XNextEvent(g, &ev);
    }
    retry = set_grabs(s, s.tap.enabled() && s.tap.chord());
    x11::take_error();
    if (x11::lost(d) || x11::lost(g)) return;
  }
}

void wake(Service& s) {
  if (s.wake_fd < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(s.wake_fd, &one, sizeof one);
}

// Keys pressed while the tap was off (or before it started) sent it no event it followed: it takes the
// modifiers held right now, so that a chord already held counts without waiting for another key.
void take_live_modifiers(Service& s) {
  std::lock_guard lock(s.query_mu);
  if (s.query && !x11::lost(s.query.get())) s.tap.on_modifiers(live_modifiers(s.query.get()));
}

}  // namespace

bool start(std::string_view x_display) {
  if (!session::has(session::Backend::X11, session::Capability::ArrangeChord)) return false;
  auto& s = service();
  std::lock_guard lock(s.start_mu);
  if (s.started) {
    s.tap.set_enabled(true);
    take_live_modifiers(s);
    wake(s);
    return true;
  }
  auto events = x11::open(x_display);
  auto grabber = x11::open(x_display);
  auto query = x11::open(x_display);
  if (!events || !grabber || !query) return false;
  Display* d = events->get();
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return false;
  int major = 2, minor = 2;
  if (XIQueryVersion(d, &major, &minor) != Success) return false;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  for (int type : {XI_RawMotion, XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease})
    XISetMask(bits, type);
  XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  XSync(d, False);
  if (x11::take_error() != 0) return false;
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return false;
  s.xi_opcode = opcode;
  s.key_r = XKeysymToKeycode(d, XK_r);
  s.events = std::move(*events);
  s.grabber = std::move(*grabber);
  {
    std::lock_guard q(s.query_mu);
    s.query = std::move(*query);
  }
  s.wake_fd = fd;
  s.tap.set_enabled(true);
  take_live_modifiers(s);
  s.started = true;
  base::spawn_named("quon-arrange", [&s] { run(s); });
  return true;
}

void enable(bool on) {
  auto& s = service();
  s.tap.set_enabled(on);
  if (on) take_live_modifiers(s);
  wake(s);  // grabs follow
}

bool chord_held() {
  if (!session::has(session::Backend::X11, session::Capability::ArrangeChord)) return false;
  auto& s = service();
  std::lock_guard lock(s.query_mu);
  if (s.query && x11::lost(s.query.get())) s.query.reset();
  if (!s.query) {
    if (auto c = x11::open()) s.query = std::move(*c);
  }
  if (!s.query) return false;
  return is_chord(live_modifiers(s.query.get()));
}

Poll poll() {
  const bool live = chord_held();
  auto p = service().tap.poll(live);
  if (!p.chord && service().grabbed) wake(service());  // let go without a key event seen: ungrab
  return p;
}

}  // namespace quon_os::arrange
