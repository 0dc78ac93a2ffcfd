#include "quon_os/x11/fullscreen.hpp"
#include "quon_os/x11/x11.hpp"

#include "quon_os/x11/owners.hpp"
#include "quon_os/x11/randr.hpp"  // Xlib: after the project headers

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace quon_os::randr {

ResourcesPtr resources(Display* d) {
  if (d == nullptr || x11::lost(d)) return nullptr;
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base)) return nullptr;
  return ResourcesPtr(XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d)));
}

OutputPtr output(Display* d, XRRScreenResources* r, RROutput id) {
  if (r == nullptr || !has_output(r, id)) return nullptr;
  OutputPtr o(XRRGetOutputInfo(d, r, id));
  x11::take_error();
  return o;
}

CrtcPtr crtc(Display* d, XRRScreenResources* r, RRCrtc id) {
  if (r == nullptr || id == 0) return nullptr;
  CrtcPtr c(XRRGetCrtcInfo(d, r, id));
  x11::take_error();
  return c;
}

bool has_output(const XRRScreenResources* r, RROutput id) {
  if (r == nullptr || id == 0) return false;
  for (int i = 0; i < r->noutput; ++i)
    if (r->outputs[i] == id) return true;
  return false;
}

const XRRModeInfo* mode_info(const XRRScreenResources* r, RRMode id) {
  if (r == nullptr || id == 0) return nullptr;
  for (int i = 0; i < r->nmode; ++i)
    if (r->modes[i].id == id) return &r->modes[i];
  return nullptr;
}

double refresh_of(const XRRModeInfo& m) {
  double total = double(m.hTotal) * double(m.vTotal);
  if (m.modeFlags & RR_DoubleScan) total *= 2;
  if (m.modeFlags & RR_Interlace) total /= 2;
  return total > 0 ? double(m.dotClock) / total : 0;
}

void mode_size(const XRRModeInfo& m, Rotation rotation, uint32_t& width, uint32_t& height) {
  const bool turned = (rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
  width = turned ? m.height : m.width;
  height = turned ? m.width : m.height;
}

std::optional<std::vector<uint8_t>> property(Display* d, RROutput id, const char* name) {
  const Atom atom = XInternAtom(d, name, True);
  if (atom == 0) return std::nullopt;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* raw = nullptr;
  // At most 64 KiB: an EDID with every extension block is far smaller.
  const int status =
      XRRGetOutputProperty(d, id, atom, 0, 16384, False, False, AnyPropertyType, &type, &format, &items, &after, &raw);
  x11::Freed<unsigned char> data(raw);
  x11::take_error();
  if (status != Success || type == 0) return std::nullopt;
  std::vector<uint8_t> out;
  if (format == 8) {
    out.assign(data.get(), data.get() + items);
  } else if (format == 32) {  // Xlib hands 32-bit items over as longs
    for (unsigned long i = 0; i < items; ++i) {
      const auto v = static_cast<uint32_t>(reinterpret_cast<const long*>(data.get())[i]);
      const auto* b = reinterpret_cast<const uint8_t*>(&v);
      out.insert(out.end(), b, b + 4);
    }
  } else if (format == 16) {
    for (unsigned long i = 0; i < items; ++i) {
      const auto v = static_cast<uint16_t>(reinterpret_cast<const short*>(data.get())[i]);
      const auto* b = reinterpret_cast<const uint8_t*>(&v);
      out.insert(out.end(), b, b + 2);
    }
  }
  return out;
}

std::optional<long> int_property(Display* d, RROutput id, const char* name) {
  auto bytes = property(d, id, name);
  if (!bytes || bytes->size() != 4) return std::nullopt;
  int32_t v = 0;
  std::memcpy(&v, bytes->data(), 4);
  return v;
}

void set_int_property(Display* d, RROutput id, const char* name, long value) {
  const Atom atom = XInternAtom(d, name, False);
  XRRChangeOutputProperty(d, id, atom, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
}

void set_text_property(Display* d, RROutput id, const char* name, const std::string& value) {
  const Atom atom = XInternAtom(d, name, False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XRRChangeOutputProperty(d, id, atom, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(value.data()),
                          static_cast<int>(value.size()));
}

void delete_property(Display* d, RROutput id, const char* name) {
  const Atom atom = XInternAtom(d, name, True);
  if (atom != 0) XRRDeleteOutputProperty(d, id, atom);
}

namespace {

// The pid in "QUONIX-<pid>-<serial>"; 0 when there is none.
long pid_in(std::string_view name) {
  name.remove_prefix(kMonitorPrefix.size());
  long pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '-') return 0;
  return pid;
}

Atom utf8_string(Display* d) { return XInternAtom(d, "UTF8_STRING", False); }

}  // namespace

std::vector<OurMonitor> our_monitors(Display* d) {
  std::vector<OurMonitor> out;
  if (d == nullptr || x11::lost(d)) return out;
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base)) return out;
  int n = 0;
  MonitorsPtr list(XRRGetMonitors(d, DefaultRootWindow(d), False, &n));
  x11::take_error();  // a server before RandR 1.5 has no monitors to list
  if (!list) return out;
  for (int i = 0; i < n; ++i) {
    const XRRMonitorInfo& m = list.get()[i];
    if (m.noutput != 0 || m.name == 0 || m.width <= 0 || m.height <= 0) continue;
    x11::Freed<char> name(XGetAtomName(d, m.name));
    x11::take_error();
    if (!name || !std::string_view(name.get()).starts_with(kMonitorPrefix)) continue;
    out.push_back(OurMonitor{monitor_id(m.name), m.name, pid_in(name.get()), m.x, m.y, static_cast<uint32_t>(m.width),
                             static_cast<uint32_t>(m.height)});
  }
  return out;
}

std::optional<OurMonitor> our_monitor(Display* d, uint32_t id) {
  if (!is_monitor_id(id)) return std::nullopt;
  for (const OurMonitor& m : our_monitors(d))
    if (m.id == id) return m;
  return std::nullopt;
}

std::optional<std::string> monitor_label(Display* d, uint32_t id) {
  if (d == nullptr || !is_monitor_id(id)) return std::nullopt;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* raw = nullptr;
  const int status = XGetWindowProperty(d, DefaultRootWindow(d), monitor_atom(id), 0, 1024, False, utf8_string(d),
                                        &type, &format, &items, &after, &raw);
  x11::Freed<unsigned char> data(raw);
  x11::take_error();
  if (status != Success || !data || format != 8 || items == 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data.get()), items);
}

void set_monitor_label(Display* d, uint32_t id, const std::string& label) {
  XChangeProperty(d, DefaultRootWindow(d), monitor_atom(id), utf8_string(d), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(label.data()), static_cast<int>(label.size()));
}

void delete_monitor_label(Display* d, uint32_t id) { XDeleteProperty(d, DefaultRootWindow(d), monitor_atom(id)); }

CrtcSetting monitor_setting(uint32_t id, int x, int y, uint32_t width, uint32_t height) {
  CrtcSetting s;
  s.monitor = monitor_atom(id);
  s.x = x;
  s.y = y;
  s.width = width;
  s.height = height;
  return s;
}

std::vector<CrtcSetting> active_crtcs(Display* d, XRRScreenResources* r) {
  std::vector<CrtcSetting> out;
  if (r == nullptr) return out;
  for (int i = 0; i < r->ncrtc; ++i) {
    auto c = crtc(d, r, r->crtcs[i]);
    if (!c || c->mode == 0) continue;
    CrtcSetting s;
    s.crtc = r->crtcs[i];
    s.mode = c->mode;
    s.x = c->x;
    s.y = c->y;
    s.width = c->width;
    s.height = c->height;
    s.rotation = c->rotation;
    s.outputs.assign(c->outputs, c->outputs + c->noutput);
    out.push_back(std::move(s));
  }
  for (const OurMonitor& m : our_monitors(d)) out.push_back(monitor_setting(m.id, m.x, m.y, m.width, m.height));
  return out;
}

namespace {

// Along one axis (x when `horizontal`, else y): where an entry starts and ends, and whether two entries share part
// of the other axis (rows for x, columns for y), so that one can touch the other along this one.
int64_t start_of(const CrtcSetting& s, bool horizontal) { return horizontal ? s.x : s.y; }
int64_t end_of(const CrtcSetting& s, bool horizontal) {
  return horizontal ? int64_t(s.x) + s.width : int64_t(s.y) + s.height;
}
bool share_span(const CrtcSetting& a, const CrtcSetting& b, bool horizontal) {
  return start_of(a, !horizontal) < end_of(b, !horizontal) && start_of(b, !horizontal) < end_of(a, !horizontal);
}

// How far each active entry moves along one axis. An entry follows a changed one when it lies after it on that
// axis (at or past its old end) and shares a span with it (as it was or as it is now), or with an entry before
// it that follows it: a row (column) of displays moves as one, the displays above (beside) it stay. It moves as
// far as the end of the nearest changed entry it follows moved.
std::vector<int64_t> shifts(const std::vector<CrtcSetting>& active, const std::map<unsigned long, CrtcSetting>& changed,
                            bool horizontal) {
  std::vector<size_t> order(active.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return start_of(active[a], horizontal) < start_of(active[b], horizontal);
  });
  std::vector<int64_t> moved(active.size(), 0), nearest(active.size(), INT64_MIN);
  for (const CrtcSetting& c : active) {
    auto it = changed.find(layout_key(c));
    if (it == changed.end()) continue;
    const CrtcSetting& n = it->second;
    const int64_t old_end = end_of(c, horizontal);
    const int64_t by = (shown(n) ? end_of(n, horizontal) : start_of(c, horizontal)) - old_end;
    std::vector<bool> follows(active.size(), false);
    for (size_t i : order) {
      const CrtcSetting& a = active[i];
      if (changed.contains(layout_key(a)) || start_of(a, horizontal) < old_end) continue;
      bool joined = share_span(a, c, horizontal) || (shown(n) && share_span(a, n, horizontal));
      for (size_t j = 0; j < active.size() && !joined; ++j)
        joined = follows[j] && end_of(active[j], horizontal) <= start_of(a, horizontal) &&
                 share_span(a, active[j], horizontal);
      if (!joined) continue;
      follows[i] = true;
      if (old_end > nearest[i]) {
        nearest[i] = old_end;
        moved[i] = by;
      }
    }
  }
  return moved;
}

}  // namespace

std::vector<CrtcSetting> relayout(const std::vector<CrtcSetting>& active,
                                  const std::map<unsigned long, CrtcSetting>& changed) {
  const auto dx = shifts(active, changed, true), dy = shifts(active, changed, false);
  std::vector<CrtcSetting> out;
  for (size_t i = 0; i < active.size(); ++i) {
    const CrtcSetting& a = active[i];
    auto it = changed.find(layout_key(a));
    if (it != changed.end()) {
      if (shown(it->second)) out.push_back(it->second);
      continue;
    }
    CrtcSetting s = a;
    s.x = static_cast<int>(a.x + dx[i]);
    s.y = static_cast<int>(a.y + dy[i]);
    out.push_back(std::move(s));
  }
  for (const auto& [key, s] : changed) {  // entries shown now
    const bool known = std::any_of(active.begin(), active.end(), [&](const auto& a) { return layout_key(a) == key; });
    if (!known && shown(s)) out.push_back(s);
  }
  return out;
}

namespace {

void extent(const std::vector<CrtcSetting>& l, int64_t& w, int64_t& h) {
  w = 0;
  h = 0;
  for (const auto& s : l) {
    if (!shown(s)) continue;
    w = std::max(w, int64_t(s.x) + s.width);
    h = std::max(h, int64_t(s.y) + s.height);
  }
}

bool same(const CrtcSetting& a, const CrtcSetting& b) {
  if (a.monitor != 0) return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
  return a.mode == b.mode && a.x == b.x && a.y == b.y && a.rotation == b.rotation && a.outputs == b.outputs;
}

// The CRTC that tracks the pointer for our monitors, under config_mutex.
std::optional<RRCrtc>& tracking_crtc() {
  static auto* c = new std::optional<RRCrtc>;  // never destroyed
  return *c;
}

// Panning that pans nothing: the CRTC's own rectangle, with a tracking area of its own. What this program sets.
bool tracks_only(const XRRPanning& p, const XRRCrtcInfo& c) {
  return p.width != 0 && p.height != 0 && p.left == unsigned(c.x) && p.top == unsigned(c.y) && p.width == c.width &&
         p.height == c.height && p.track_width != 0 && p.track_height != 0 &&
         (p.track_width != p.width || p.track_height != p.height || p.track_left != p.left || p.track_top != p.top);
}

void set_panning(Display* d, XRRScreenResources* r, RRCrtc crtc, XRRPanning p) {
  p.timestamp = CurrentTime;
  XRRSetPanning(d, r, crtc, &p);
  XSync(d, False);
  x11::take_error();  // a server without panning (Xvfb) refuses: the pointer then stays on the CRTCs
}

// Takes our pointer tracking off: from the CRTC that has it, and from any CRTC left with panning that pans
// nothing (by a process of ours that ended with monitors up).
void release_pointer(Display* d, XRRScreenResources* r) {
  for (int i = 0; i < r->ncrtc; ++i) {
    const RRCrtc id = r->crtcs[i];
    PanningPtr p(XRRGetPanning(d, r, id));
    x11::take_error();
    auto c = crtc(d, r, id);
    if (!p || !c) continue;
    if (tracking_crtc() == id || (c->mode != 0 && tracks_only(*p, *c))) set_panning(d, r, id, XRRPanning{});
  }
  tracking_crtc().reset();
}

// Lets the pointer over the whole screen of `width` x `height`, our monitors included: the X server keeps it on
// the CRTCs, or on the tracking area of one that pans. The first unrotated CRTC driving a mode gets one.
void track_pointer(Display* d, XRRScreenResources* r, int width, int height) {
  for (int i = 0; i < r->ncrtc; ++i) {
    const RRCrtc id = r->crtcs[i];
    auto c = crtc(d, r, id);
    if (!c || c->mode == 0 || c->rotation != RR_Rotate_0) continue;
    XRRPanning p{};
    p.left = unsigned(c->x);
    p.top = unsigned(c->y);
    p.width = c->width;
    p.height = c->height;
    p.track_width = unsigned(width);
    p.track_height = unsigned(height);
    set_panning(d, r, id, p);
    tracking_crtc() = id;
    return;
  }
}

}  // namespace

std::optional<std::pair<int, int>> max_screen(Display* d) {
  int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  if (d == nullptr || !XRRGetScreenSizeRange(d, DefaultRootWindow(d), &min_w, &min_h, &max_w, &max_h))
    return std::nullopt;
  return std::pair{max_w, max_h};
}

bool apply(Display* d, XRRScreenResources* r, const std::vector<CrtcSetting>& before,
           const std::vector<CrtcSetting>& after) {
  if (d == nullptr || r == nullptr) return false;
  const Window root = DefaultRootWindow(d);
  int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  if (!XRRGetScreenSizeRange(d, root, &min_w, &min_h, &max_w, &max_h)) return false;
  int64_t new_w = 0, new_h = 0;
  extent(after, new_w, new_h);
  for (const auto& s : after)
    if (s.x < 0 || s.y < 0) return false;
  if (new_w > max_w || new_h > max_h) return false;
  new_w = std::max<int64_t>(new_w, min_w);
  new_h = std::max<int64_t>(new_h, min_h);
  const int screen = DefaultScreen(d);
  // Xlib's idea of the screen size is only as fresh as the notices this connection read: ask the server.
  Window root_back = 0;
  int gx = 0, gy = 0;
  unsigned gw = 0, gh = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, root, &root_back, &gx, &gy, &gw, &gh, &border, &depth)) return false;
  const int cur_w = static_cast<int>(gw), cur_h = static_cast<int>(gh);
  // The millimetres keep the density Xlib knows.
  const int cur_mm_w = DisplayWidthMM(d, screen) * cur_w / std::max(1, DisplayWidth(d, screen));
  const int cur_mm_h = DisplayHeightMM(d, screen) * cur_h / std::max(1, DisplayHeight(d, screen));
  auto mm = [](int64_t px, int cur_px, int cur_mm) {
    return cur_px > 0 && cur_mm > 0 ? int(px * cur_mm / cur_px) : int(px * 254 / 960);  // 96 dpi otherwise
  };
  auto key_in = [](const std::vector<CrtcSetting>& l, const CrtcSetting& s) {
    return std::find_if(l.begin(), l.end(),
                        [&](const CrtcSetting& x) { return layout_key(x) == layout_key(s) && shown(x); });
  };

  XGrabServer(d);
  // The server widens a panning CRTC's area with the screen: our tracking goes first, and comes back last.
  release_pointer(d, r);
  bool ok = true;
  const int64_t grow_w = std::max<int64_t>(cur_w, new_w), grow_h = std::max<int64_t>(cur_h, new_h);
  if (grow_w != cur_w || grow_h != cur_h) {
    XRRSetScreenSize(d, root, int(grow_w), int(grow_h), mm(grow_w, cur_w, cur_mm_w), mm(grow_h, cur_h, cur_mm_h));
    XSync(d, False);
    ok = x11::take_error() == 0;
  }
  // Switch off first what goes away, then set the rest.
  for (const auto& b : before) {
    if (!ok) break;
    if (!shown(b) || key_in(after, b) != after.end()) continue;
    if (b.monitor != 0) {
      XRRDeleteMonitor(d, root, b.monitor);
    } else {
      ok = XRRSetCrtcConfig(d, r, b.crtc, CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0) == Success;
    }
  }
  for (const auto& a : after) {
    if (!ok) break;
    if (!shown(a)) continue;
    auto old = key_in(before, a);
    if (old != before.end() && same(*old, a)) continue;
    if (a.monitor != 0) {
      XRRMonitorInfo m{};
      m.name = a.monitor;
      m.x = a.x;
      m.y = a.y;
      m.width = static_cast<int>(a.width);
      m.height = static_cast<int>(a.height);
      m.mwidth = mm(a.width, cur_w, cur_mm_w);
      m.mheight = mm(a.height, cur_h, cur_mm_h);
      if (old != before.end()) XRRDeleteMonitor(d, root, a.monitor);  // the server takes no second one of a name
      XRRSetMonitor(d, root, &m);
      continue;
    }
    auto outputs = a.outputs;
    ok = XRRSetCrtcConfig(d, r, a.crtc, CurrentTime, a.x, a.y, a.mode, a.rotation, outputs.data(),
                          static_cast<int>(outputs.size())) == Success;
  }
  XSync(d, False);
  ok = x11::take_error() == 0 && ok;
  if (ok && (new_w != grow_w || new_h != grow_h)) {
    XRRSetScreenSize(d, root, int(new_w), int(new_h), mm(new_w, cur_w, cur_mm_w), mm(new_h, cur_h, cur_mm_h));
    XSync(d, False);
    ok = x11::take_error() == 0;
  } else if (!ok && (grow_w != cur_w || grow_h != cur_h)) {
    // A refused step: the screen goes back to its size where what is still shown allows it.
    XRRSetScreenSize(d, root, cur_w, cur_h, mm(cur_w, cur_w, cur_mm_w), mm(cur_h, cur_h, cur_mm_h));
    XSync(d, False);
    x11::take_error();
  }
  if (!our_monitors(d).empty()) {
    unsigned w = 0, h = 0;
    if (XGetGeometry(d, root, &root_back, &gx, &gy, &w, &h, &border, &depth)) {
      if (ResourcesPtr now = resources(d)) track_pointer(d, now.get(), int(w), int(h));
    }
  }
  XUngrabServer(d);
  XSync(d, False);
  // Outputs that moved leave a full-screen window behind unless a window manager keeps it on its monitor.
  if (ok) fullscreen::follow();
  return ok;
}

void keep_pointer_tracking(Display* d) {
  std::lock_guard lock(config_mutex());
  const auto id = tracking_crtc();
  if (!id || d == nullptr || x11::lost(d)) return;
  ResourcesPtr r = resources(d);
  if (!r) return;
  PanningPtr p(XRRGetPanning(d, r.get(), *id));
  x11::take_error();
  auto c = crtc(d, r.get(), *id);
  if (!p || !c) return;
  // Xlib's idea of the screen size is only as fresh as the notices this connection read: ask the server.
  Window root = 0;
  int gx = 0, gy = 0;
  unsigned gw = 0, gh = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, DefaultRootWindow(d), &root, &gx, &gy, &gw, &gh, &border, &depth)) return;
  const int w = static_cast<int>(gw), h = static_cast<int>(gh);
  // Another client's change of the screen size widened the panning area (the CRTC would pan): put it back. The
  // CRTC then reports the widened area as its own size: its mode tells the size it shows.
  const XRRModeInfo* m = mode_info(r.get(), c->mode);
  uint32_t mw = 0, mh = 0;
  if (m != nullptr) mode_size(*m, c->rotation, mw, mh);
  if (m == nullptr || !tracks_only(*p, *c) || p->width != mw || p->height != mh || p->track_width != unsigned(w) ||
      p->track_height != unsigned(h)) {
    XGrabServer(d);
    release_pointer(d, r.get());
    if (!our_monitors(d).empty()) track_pointer(d, r.get(), w, h);
    XUngrabServer(d);
    XSync(d, False);
  }
}

std::mutex& config_mutex() {
  static auto* mu = new std::mutex;  // never destroyed
  return *mu;
}

bool marked(Display* d, RROutput id) { return int_property(d, id, kVendorProperty) == kOurVendor; }

bool non_desktop(Display* d, RROutput id) { return int_property(d, id, "non-desktop").value_or(0) != 0; }

namespace {

std::optional<std::vector<CrtcSetting>>& recorded() {
  static auto* r = new std::optional<std::vector<CrtcSetting>>;  // never destroyed; under config_mutex
  return *r;
}

}  // namespace

void record(Display* d, const std::vector<CrtcSetting>& active) {
  auto& rec = recorded();
  if (rec) return;
  rec.emplace();
  for (const auto& s : active)
    if (s.monitor == 0 && std::none_of(s.outputs.begin(), s.outputs.end(), [&](RROutput o) { return marked(d, o); }))
      rec->push_back(s);
}

std::optional<std::vector<CrtcSetting>> take_recorded() { return std::exchange(recorded(), std::nullopt); }

Shared& shared() {
  static auto* s = new Shared;  // never destroyed
  return *s;
}

}  // namespace quon_os::randr
