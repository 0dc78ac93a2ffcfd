/*
 * Moves monitors and switches modes through RandR by building the wanted state of each CRTC and
 * handing the set to apply, which touches only those that differ. arrange takes its positions from
 * arrange_layout, which needs no X server, and use_native picks a mode. Both call record before
 * changing anything; the first recorded configuration stays until restore takes it and puts it
 * back. The overloads without a Display share one connection under a mutex and reopen it when it
 * is lost.
 */
#include "quon_os/arrange_displays.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>

#include "quon_os/x11.hpp"

namespace quon_os::display {
namespace {

constexpr size_t MAX_ONLINE = 16;

// Owns the screen resources, read from the server's current state without probing the outputs
// again. r may be null, and pointers from mode_info point into it, so they must not outlive this
// object.
struct Res {
  XRRScreenResources* r = nullptr;
  explicit Res(Display* d) : r(XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d))) {}
  ~Res() {
    if (r) XRRFreeScreenResources(r);
  }
  Res(const Res&) = delete;
  Res& operator=(const Res&) = delete;
};

// One CRTC's state, with mode 0 meaning off. Equality leaves out width and height because mode and
// rotation already determine them.
struct CrtcState {
  RRCrtc crtc = 0;
  int x = 0, y = 0;
  RRMode mode = 0;
  Rotation rotation = RR_Rotate_0;
  std::vector<RROutput> outputs;
  unsigned width = 0, height = 0;
  friend bool operator==(const CrtcState& a, const CrtcState& b) {
    return a.crtc == b.crtc && a.x == b.x && a.y == b.y && a.mode == b.mode && a.rotation == b.rotation &&
           a.outputs == b.outputs;
  }
};

struct Config {
  int width = 0, height = 0, mm_width = 0, mm_height = 0;
  std::vector<CrtcState> crtcs;
};

CrtcState read_crtc(Display* d, XRRScreenResources* r, RRCrtc c) {
  CrtcState s;
  s.crtc = c;
  // When the server gives no information, the state keeps its defaults and reads as a CRTC that is
  // off.
  if (XRRCrtcInfo* i = XRRGetCrtcInfo(d, r, c)) {
    s.x = i->x;
    s.y = i->y;
    s.mode = i->mode;
    s.rotation = i->rotation;
    s.outputs.assign(i->outputs, i->outputs + i->noutput);
    s.width = i->width;
    s.height = i->height;
    XRRFreeCrtcInfo(i);
  }
  return s;
}

Config read_config(Display* d, XRRScreenResources* r) {
  Config c;
  // Xlib's DisplayWidth keeps the size the connection started with; the root window has the current one.
  Window root = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  XGetGeometry(d, DefaultRootWindow(d), &root, &x, &y, &w, &h, &border, &depth);
  c.width = int(w);
  c.height = int(h);
  // The physical size in the proportion the server started with.
  const int screen = DefaultScreen(d);
  // If the server started 1920 pixels and 508 mm wide and the root is now 3840 wide, this gives
  // 1016 mm. The floor of 1 keeps a tiny result from rounding to zero.
  c.mm_width = std::max(1, int(std::lround(double(DisplayWidthMM(d, screen)) * w / DisplayWidth(d, screen))));
  c.mm_height = std::max(1, int(std::lround(double(DisplayHeightMM(d, screen)) * h / DisplayHeight(d, screen))));
  for (int i = 0; i < r->ncrtc; ++i) c.crtcs.push_back(read_crtc(d, r, r->crtcs[i]));
  return c;
}

// The configuration found before our first change. Shared with the recording of the mode changes once those
// and these live together.
struct Recorded {
  std::mutex mu;
  std::optional<Config> config;
};

Recorded& recorded() {
  static auto* r = new Recorded;  // never destroyed
  return *r;
}

void record(Display* d, XRRScreenResources* r) {
  auto& rec = recorded();
  std::lock_guard lock(rec.mu);
  // Later calls keep the first snapshot, so several changes in a row are all undone by one
  // restore.
  if (!rec.config) rec.config = read_config(d, r);
}

bool set_crtc(Display* d, XRRScreenResources* r, const CrtcState& s) {
  const Status st = XRRSetCrtcConfig(d, r, s.crtc, CurrentTime, s.x, s.y, s.mode, s.rotation,
                                     const_cast<RROutput*>(s.outputs.data()), static_cast<int>(s.outputs.size()));
  return st == RRSetConfigSuccess;
}

void set_screen_size(Display* d, int w, int h, const Config& now) {
  if (w == now.width && h == now.height) return;
  // Keep the physical size in proportion, so the reported resolution stays what it was.
  const int mmw = now.width > 0 ? std::max(1, int(std::lround(double(now.mm_width) * w / now.width))) : w;
  const int mmh = now.height > 0 ? std::max(1, int(std::lround(double(now.mm_height) * h / now.height))) : h;
  XRRSetScreenSize(d, DefaultRootWindow(d), w, h, mmw, mmh);
}

// Dot clock over pixels per frame: 148.5 MHz with totals of 2200 by 1125 gives 60 Hz. Interlacing
// halves the lines, so the result is the field rate; zero totals give 0 instead of dividing by
// zero.
double mode_rate(const XRRModeInfo& m) {
  double v = m.vTotal;
  if (m.modeFlags & RR_DoubleScan) v *= 2;
  if (m.modeFlags & RR_Interlace) v /= 2;
  return m.hTotal > 0 && v > 0 ? double(m.dotClock) / (double(m.hTotal) * v) : 0;
}

const XRRModeInfo* mode_info(XRRScreenResources* r, RRMode id) {
  for (int i = 0; i < r->nmode; ++i)
    if (r->modes[i].id == id) return &r->modes[i];
  return nullptr;
}

bool is_built_in(std::string_view name) {
  return name.starts_with("eDP") || name.starts_with("LVDS") || name.starts_with("DSI");
}

// Grows the screen to hold every CRTC as it will be, applies the changed CRTCs, then fits the screen to them.
// Under a server grab, so other clients never see a half-made arrangement.
bool apply(Display* d, XRRScreenResources* r, const std::vector<CrtcState>& want) {
  const Config now = read_config(d, r);
  int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  XRRGetScreenSizeRange(d, DefaultRootWindow(d), &min_w, &min_h, &max_w, &max_h);
  int need_w = 0, need_h = 0;
  for (const auto& c : want) {
    if (c.mode == 0) continue;
    need_w = std::max(need_w, c.x + int(c.width));
    need_h = std::max(need_h, c.y + int(c.height));
  }
  // Refused before the grab, so an arrangement too large for the server changes nothing.
  if (need_w > max_w || need_h > max_h) return false;
  need_w = std::max(need_w, min_w);
  need_h = std::max(need_h, min_h);

  bool ok = true;
  XGrabServer(d);
  // The screen must contain every active CRTC at each step. Going from 1920 to 3840 wide, it grows
  // before the second monitor moves out; going back, it stays 3840 until the monitors have moved
  // in.
  set_screen_size(d, std::max(need_w, now.width), std::max(need_h, now.height), now);
  for (const auto& c : want) {
    auto before =
        std::find_if(now.crtcs.begin(), now.crtcs.end(), [&](const CrtcState& s) { return s.crtc == c.crtc; });
    if (before != now.crtcs.end() && *before == c) continue;
    // set_crtc stands first so that it runs even after an earlier failure; one refused CRTC does
    // not stop the rest.
    ok = set_crtc(d, r, c) && ok;
  }
  Config grown = now;
  grown.width = std::max(need_w, now.width);
  grown.height = std::max(need_h, now.height);
  set_screen_size(d, need_w, need_h, grown);
  XUngrabServer(d);
  // X reports errors asynchronously. The round trip brings in those of the requests above before
  // take_error looks.
  XSync(d, False);
  return x11::take_error() == 0 && ok;
}

struct Shared {
  std::mutex mu;
  x11::Connection conn;
};

// Runs f with the mutex held throughout, so calls on the shared connection are serialized. A lost
// connection is replaced within the same call, and the Display overloads check for null in case
// opening failed.
template <class F>
auto with_shared(F f) {
  static auto* s = new Shared;  // never destroyed
  std::lock_guard lock(s->mu);
  if (s->conn && x11::lost(s->conn.get())) s->conn.reset();
  if (!s->conn) {
    if (auto c = x11::open()) s->conn = std::move(*c);
  }
  return f(s->conn.get());
}

}  // namespace

// Works in coordinates with the anchor's top left corner at the origin, then shifts everything to
// be non-negative. Sums are 64-bit, so adding 32-bit offsets cannot overflow. An empty result
// means there is nothing to apply.
std::vector<Placement> arrange_layout(std::span<const Online> online, uint32_t main, std::span<const uint32_t> ids,
                                      std::span<const int32_t> xs, std::span<const int32_t> ys) {
  if (ids.empty() || ids.size() != xs.size() || ids.size() != ys.size()) return {};
  const auto list = online.first(std::min(online.size(), MAX_ONLINE));
  // The first built-in panel is the anchor; without one, the main monitor is. With neither in the
  // list there is no layout.
  auto anchor = std::find_if(list.begin(), list.end(), [](const Online& o) { return o.built_in; });
  if (anchor == list.end())
    anchor = std::find_if(list.begin(), list.end(), [&](const Online& o) { return o.id == main; });
  if (anchor == list.end()) return {};
  const auto aw = static_cast<int64_t>(anchor->bounds.width);
  const auto ah = static_cast<int64_t>(anchor->bounds.height);

  struct Pos {
    uint32_t id;
    int64_t x, y;
  };
  std::vector<Pos> pos;
  for (const auto& o : list) pos.push_back({o.id, o.bounds.x, o.bounds.y});
  auto at = [&](uint32_t id) { return std::find_if(pos.begin(), pos.end(), [&](const Pos& p) { return p.id == id; }); };
  at(anchor->id)->x = 0;
  at(anchor->id)->y = 0;
  int64_t left = 0;
  for (const auto& o : list) {
    if (o.id == anchor->id || o.built_in || o.ours) continue;
    const auto h = static_cast<int64_t>(o.bounds.height);
    // Other monitors queue up leftwards, touching the anchor near its bottom corner. With a
    // 1920x1080 anchor, a 2560x1440 monitor lands at x -2560, y 1080 - 1080 / 8 = 945, sharing 135
    // pixels of edge. A monitor placed through ids below still takes up its width in this row.
    left += o.bounds.width;
    *at(o.id) = {o.id, -left, ah - std::min(h, ah) / 8};
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    auto p = at(ids[i]);
    if (p == pos.end()) continue;  // not active: nothing to place
    // xs count from the anchor's horizontal middle and ys from its top: with a 1920 wide anchor,
    // -960 gives x 0. If an id is repeated, its last entry wins.
    p->x = aw / 2 + xs[i];
    p->y = ys[i];
  }
  int64_t min_x = std::numeric_limits<int64_t>::max(), min_y = min_x;
  for (const auto& p : pos) {
    min_x = std::min(min_x, p.x);
    min_y = std::min(min_y, p.y);
  }
  std::vector<Placement> out;
  for (const auto& p : pos) {
    // RandR positions cannot be negative. In the example above min_x is -2560, so the anchor moves
    // to x 2560 and the other monitor to x 0.
    const int64_t x = p.x - min_x, y = p.y - min_y;
    // One position out of range discards the whole layout, so a partial one is never applied.
    if (x > std::numeric_limits<int32_t>::max() || y > std::numeric_limits<int32_t>::max()) return {};
    out.push_back({p.id, static_cast<int32_t>(x), static_cast<int32_t>(y)});
  }
  return out;
}

std::vector<Online> online(Display* d) {
  std::vector<Online> out;
  if (d == nullptr || x11::lost(d)) return out;
  Res res(d);
  if (res.r == nullptr) return out;
  for (int i = 0; i < res.r->noutput && out.size() < MAX_ONLINE; ++i) {
    const auto id = static_cast<uint32_t>(res.r->outputs[i]);
    auto b = bounds(d, id);
    if (!b) continue;
    Online o{id, *b, false, false};
    if (XRROutputInfo* info = XRRGetOutputInfo(d, res.r, res.r->outputs[i])) {
      o.built_in = is_built_in(std::string_view(info->name, size_t(info->nameLen)));
      XRRFreeOutputInfo(info);
    }
    out.push_back(o);
  }
  return out;
}

bool arrange(Display* d, std::span<const uint32_t> ids, std::span<const int32_t> xs, std::span<const int32_t> ys) {
  if (d == nullptr || ids.empty() || ids.size() != xs.size() || ids.size() != ys.size() || x11::lost(d)) return false;
  const auto start = std::chrono::steady_clock::now();
  const auto layout = arrange_layout(online(d), main_id(d), ids, xs, ys);
  if (layout.empty()) return false;
  Res res(d);
  if (res.r == nullptr) return false;
  // Must come before apply, while the server still has the configuration to go back to.
  record(d, res.r);
  std::vector<CrtcState> want;
  for (int i = 0; i < res.r->ncrtc; ++i) {
    CrtcState s = read_crtc(d, res.r, res.r->crtcs[i]);
    for (const auto& p : layout)
      if (std::find(s.outputs.begin(), s.outputs.end(), RROutput(p.id)) != s.outputs.end()) {
        s.x = p.x;
        s.y = p.y;
      }
    want.push_back(s);
  }
  const bool ok = apply(d, res.r, want);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "[quon][arrange] %u monitores: %.0f ms\n", unsigned(ids.size()), ms);
  return ok;
}

bool use_native(Display* d, uint32_t display, double refresh) {
  if (d == nullptr || x11::lost(d)) return false;
  Res res(d);
  if (res.r == nullptr) return false;
  XRROutputInfo* out = XRRGetOutputInfo(d, res.r, display);
  // Discards the error an unknown output id raises, so that apply does not later count it as its
  // own failure.
  x11::take_error();
  if (out == nullptr) return false;
  const RRCrtc crtc = out->crtc;
  // RandR lists an output's preferred modes first; the count is clamped to the modes present.
  std::vector<RRMode> preferred(out->modes, out->modes + std::max(0, std::min(out->npreferred, out->nmode)));
  XRRFreeOutputInfo(out);
  if (crtc == 0) return false;
  CrtcState cur = read_crtc(d, res.r, crtc);
  const XRRModeInfo* current = mode_info(res.r, cur.mode);
  if (current == nullptr) return false;
  const double target = refresh > 0 ? refresh : mode_rate(*current);

  const XRRModeInfo* best = nullptr;
  for (RRMode id : preferred) {
    const XRRModeInfo* m = mode_info(res.r, id);
    if (m == nullptr) continue;
    // The widest mode wins, and refresh only decides between equal widths. With a target of 120,
    // 3840 at 60 beats both 3840 at 30 and 2560 at 120.
    if (best == nullptr || m->width > best->width ||
        (m->width == best->width && std::fabs(mode_rate(*m) - target) < std::fabs(mode_rate(*best) - target)))
      best = m;
  }
  if (best == nullptr) return false;
  // Rates within half a hertz count as equal, so 59.94 against 60 causes no mode switch and
  // records nothing.
  if (current->width == best->width && current->height == best->height &&
      std::fabs(mode_rate(*current) - mode_rate(*best)) <= 0.5)
    return true;

  record(d, res.r);
  std::vector<CrtcState> want;
  for (int i = 0; i < res.r->ncrtc; ++i) {
    CrtcState s = read_crtc(d, res.r, res.r->crtcs[i]);
    if (s.crtc == crtc) {
      s.mode = best->id;
      // A quarter turn swaps the sides: a 3840x2160 mode occupies 2160x3840. apply sizes the
      // screen from these values.
      const bool turned = (s.rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
      s.width = turned ? best->height : best->width;
      s.height = turned ? best->width : best->height;
    }
    want.push_back(s);
  }
  return apply(d, res.r, want);
}

void restore(Display* d) {
  if (d == nullptr || x11::lost(d)) return;
  std::optional<Config> saved;
  {
    auto& rec = recorded();
    std::lock_guard lock(rec.mu);
    // Taking the snapshot out makes a second restore do nothing, and lets the next change record
    // afresh.
    saved = std::exchange(rec.config, std::nullopt);
  }
  if (!saved) return;
  Res res(d);
  if (res.r == nullptr) return;
  const Config now = read_config(d, res.r);
  auto saved_of = [&](RRCrtc c) -> const CrtcState* {
    for (const auto& s : saved->crtcs)
      if (s.crtc == c) return &s;
    return nullptr;
  };
  XGrabServer(d);
  // Every CRTC that differs goes off first, so the saved screen size always fits what stays on.
  for (const auto& c : now.crtcs) {
    const CrtcState* s = saved_of(c.crtc);
    if (c.mode != 0 && (s == nullptr || !(*s == c))) {
      CrtcState off = c;
      // Switching a CRTC off takes mode 0 together with an empty output list.
      off.mode = 0;
      off.outputs.clear();
      off.x = off.y = 0;
      set_crtc(d, res.r, off);
    }
  }
  if (saved->width != now.width || saved->height != now.height)
    XRRSetScreenSize(d, DefaultRootWindow(d), saved->width, saved->height, saved->mm_width, saved->mm_height);
  XSync(d, False);
  // Read again because set_crtc passes on the configuration timestamp held in the resources, and
  // the server refuses an outdated one.
  Res after(d);
  for (const auto& s : saved->crtcs) {
    auto c = std::find_if(now.crtcs.begin(), now.crtcs.end(), [&](const CrtcState& n) { return n.crtc == s.crtc; });
    // Compares with the state from before the switch-off, so exactly the CRTCs that differed are
    // set again.
    if (s.mode != 0 && (c == now.crtcs.end() || !(*c == s)) && after.r) set_crtc(d, after.r, s);
  }
  XUngrabServer(d);
  XSync(d, False);
  // Drops any errors from the restore, so the next call on this connection does not mistake them
  // for its own.
  x11::take_error();
}

bool arrange(std::span<const uint32_t> ids, std::span<const int32_t> xs, std::span<const int32_t> ys) {
  return with_shared([&](Display* d) { return arrange(d, ids, xs, ys); });
}

bool use_native(uint32_t display, double refresh) {
  return with_shared([&](Display* d) { return use_native(d, display, refresh); });
}

void restore() {
  with_shared([](Display* d) {
    restore(d);
    return 0;
  });
}

}  // namespace quon_os::display
