#include "quon_os/display.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>
#include <mutex>

#include "quon_os/x11.hpp"

namespace quon_os::display {
namespace {

struct Resources {
  XRRScreenResources* r = nullptr;
  ~Resources() {
    if (r) XRRFreeScreenResources(r);
  }
};

struct Output {
  XRROutputInfo* o = nullptr;
  ~Output() {
    if (o) XRRFreeOutputInfo(o);
  }
};

struct Crtc {
  XRRCrtcInfo* c = nullptr;
  ~Crtc() {
    if (c) XRRFreeCrtcInfo(c);
  }
};

bool has_randr(Display* d) {
  int event_base = 0, error_base = 0;
  return XRRQueryExtension(d, &event_base, &error_base) != 0;
}

// The CRTC the output drives, with the resources it was read from.
bool crtc_of(Display* d, uint32_t id, Resources& res, Crtc& crtc) {
  if (d == nullptr || id == 0 || x11::lost(d) || !has_randr(d)) return false;
  res.r = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  if (res.r == nullptr) return false;
  bool known = false;
  for (int i = 0; i < res.r->noutput; ++i) known = known || res.r->outputs[i] == id;
  if (!known) return false;
  Output out;
  out.o = XRRGetOutputInfo(d, res.r, id);
  x11::take_error();
  if (out.o == nullptr || out.o->crtc == 0) return false;
  crtc.c = XRRGetCrtcInfo(d, res.r, out.o->crtc);
  return crtc.c != nullptr && crtc.c->mode != 0 && crtc.c->width > 0 && crtc.c->height > 0;
}

struct Shared {
  std::mutex mu;
  x11::Connection conn;
};

Shared& shared() {
  static auto* s = new Shared;  // never destroyed
  return *s;
}

template <class F>
auto with_shared(F f) -> decltype(f(static_cast<Display*>(nullptr))) {
  auto& s = shared();
  std::lock_guard lock(s.mu);
  if (s.conn && x11::lost(s.conn.get())) s.conn.reset();
  if (!s.conn) {
    auto c = x11::open();
    if (c) s.conn = std::move(*c);
  }
  return f(s.conn.get());
}

}  // namespace

std::optional<Bounds> bounds(Display* d, uint32_t id) {
  Resources res;
  Crtc crtc;
  if (!crtc_of(d, id, res, crtc)) return std::nullopt;
  return Bounds{crtc.c->x, crtc.c->y, crtc.c->width, crtc.c->height};
}

std::optional<Pixels> pixels(Display* d, uint32_t id) {
  Resources res;
  Crtc crtc;
  if (!crtc_of(d, id, res, crtc)) return std::nullopt;
  for (int i = 0; i < res.r->nmode; ++i) {
    const XRRModeInfo& m = res.r->modes[i];
    if (m.id != crtc.c->mode) continue;
    const bool turned = (crtc.c->rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
    return turned ? Pixels{m.height, m.width} : Pixels{m.width, m.height};
  }
  return std::nullopt;
}

uint32_t main_id(Display* d) {
  if (d == nullptr || x11::lost(d) || !has_randr(d)) return 0;
  RROutput primary = XRRGetOutputPrimary(d, DefaultRootWindow(d));
  if (primary != 0 && bounds(d, static_cast<uint32_t>(primary))) return static_cast<uint32_t>(primary);
  Resources res;
  res.r = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  if (res.r == nullptr) return 0;
  for (int i = 0; i < res.r->noutput; ++i) {
    auto id = static_cast<uint32_t>(res.r->outputs[i]);
    if (bounds(d, id)) return id;
  }
  return 0;
}

std::optional<Bounds> bounds(uint32_t id) {
  return with_shared([&](Display* d) { return bounds(d, id); });
}

std::optional<Pixels> pixels(uint32_t id) {
  return with_shared([&](Display* d) { return pixels(d, id); });
}

uint32_t main_id() {
  return with_shared([](Display* d) { return main_id(d); });
}

}  // namespace quon_os::display
