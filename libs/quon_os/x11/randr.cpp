#include "quon_os/x11/fullscreen.hpp"
#include "quon_os/x11/x11.hpp"

#include "quon_os/x11/owners.hpp"
#include "quon_os/x11/randr.hpp"  // Xlib: after the project headers

#include <algorithm>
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
  unsigned char* data = nullptr;
  // At most 64 KiB: an EDID with every extension block is far smaller.
  const int status =
      XRRGetOutputProperty(d, id, atom, 0, 16384, False, False, AnyPropertyType, &type, &format, &items, &after, &data);
  const x11::Freed<unsigned char> held{data};
  x11::take_error();
  if (status != Success || type == 0) return std::nullopt;
  std::vector<uint8_t> out;
  if (format == 8) {
    out.assign(data, data + items);
  } else if (format == 32) {  // Xlib hands 32-bit items over as longs
    for (unsigned long i = 0; i < items; ++i) {
      const auto v = static_cast<uint32_t>(reinterpret_cast<const long*>(data)[i]);
      const auto* b = reinterpret_cast<const uint8_t*>(&v);
      out.insert(out.end(), b, b + 4);
    }
  } else if (format == 16) {
    for (unsigned long i = 0; i < items; ++i) {
      const auto v = static_cast<uint16_t>(reinterpret_cast<const short*>(data)[i]);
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
  return out;
}

std::vector<CrtcSetting> relayout(const std::vector<CrtcSetting>& active,
                                  const std::map<RRCrtc, CrtcSetting>& changed) {
  // How far a CRTC whose left (top) edge is at `edge` moves: as far as the right (bottom) edge of the nearest
  // changed CRTC ending at or before it.
  auto shift = [&](int64_t edge, bool horizontal) {
    int64_t best_edge = INT64_MIN, moved = 0;
    for (const auto& a : active) {
      auto it = changed.find(a.crtc);
      if (it == changed.end()) continue;
      const int64_t old_end = horizontal ? int64_t(a.x) + a.width : int64_t(a.y) + a.height;
      if (old_end > edge || old_end <= best_edge) continue;
      const CrtcSetting& n = it->second;
      const int64_t new_end =
          n.mode == 0 ? (horizontal ? a.x : a.y) : (horizontal ? int64_t(n.x) + n.width : int64_t(n.y) + n.height);
      best_edge = old_end;
      moved = new_end - old_end;
    }
    return moved;
  };
  std::vector<CrtcSetting> out;
  for (const auto& a : active) {
    auto it = changed.find(a.crtc);
    if (it != changed.end()) {
      if (it->second.mode != 0) out.push_back(it->second);
      continue;
    }
    CrtcSetting s = a;
    s.x = static_cast<int>(a.x + shift(a.x, true));
    s.y = static_cast<int>(a.y + shift(a.y, false));
    out.push_back(std::move(s));
  }
  for (const auto& [id, s] : changed) {  // CRTCs switched on now
    const bool known = std::any_of(active.begin(), active.end(), [&](const auto& a) { return a.crtc == id; });
    if (!known && s.mode != 0) out.push_back(s);
  }
  return out;
}

namespace {

void extent(const std::vector<CrtcSetting>& l, int64_t& w, int64_t& h) {
  w = 0;
  h = 0;
  for (const auto& s : l) {
    w = std::max(w, int64_t(s.x) + s.width);
    h = std::max(h, int64_t(s.y) + s.height);
  }
}

bool same(const CrtcSetting& a, const CrtcSetting& b) {
  return a.mode == b.mode && a.x == b.x && a.y == b.y && a.rotation == b.rotation && a.outputs == b.outputs;
}

}  // namespace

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

  XGrabServer(d);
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
    const bool kept = std::any_of(after.begin(), after.end(), [&](const auto& a) { return a.crtc == b.crtc; });
    if (kept) continue;
    ok = XRRSetCrtcConfig(d, r, b.crtc, CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0) == Success;
  }
  for (const auto& a : after) {
    if (!ok) break;
    auto old = std::find_if(before.begin(), before.end(), [&](const auto& b) { return b.crtc == a.crtc; });
    if (old != before.end() && same(*old, a)) continue;
    auto outputs = a.outputs;
    ok = XRRSetCrtcConfig(d, r, a.crtc, CurrentTime, a.x, a.y, a.mode, a.rotation, outputs.data(),
                          static_cast<int>(outputs.size())) == Success;
  }
  XSync(d, False);
  ok = ok && x11::take_error() == 0;
  if (ok && (new_w != grow_w || new_h != grow_h)) {
    XRRSetScreenSize(d, root, int(new_w), int(new_h), mm(new_w, cur_w, cur_mm_w), mm(new_h, cur_h, cur_mm_h));
    XSync(d, False);
    ok = x11::take_error() == 0;
  }
  XUngrabServer(d);
  XSync(d, False);
  // Outputs that moved leave a full-screen window behind unless a window manager keeps it on its monitor.
  if (ok) fullscreen::follow();
  return ok;
}

std::mutex& config_mutex() {
  static auto* mu = new std::mutex;  // never destroyed
  return *mu;
}

bool marked(Display* d, RROutput id) { return int_property(d, id, VENDOR_PROPERTY) == OUR_VENDOR; }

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
    if (std::none_of(s.outputs.begin(), s.outputs.end(), [&](RROutput o) { return marked(d, o); })) rec->push_back(s);
}

std::optional<std::vector<CrtcSetting>> take_recorded() { return std::exchange(recorded(), std::nullopt); }

Shared& shared() {
  static auto* s = new Shared;  // never destroyed
  return *s;
}

}  // namespace quon_os::randr
