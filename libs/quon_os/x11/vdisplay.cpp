#include "quon_os/x11/vdisplay.hpp"

#include <fmt/format.h>
#include <libxcvt/libxcvt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>

#include "base/handle.hpp"
#include "base/unique.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/x11.hpp"

#include "quon_os/x11/randr.hpp"  // Xlib: last

namespace quon_os::x11::vdisplay {
namespace {

// One of our monitors: what it shows again when switched back on.
struct Monitor {
  std::string label;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Everything below is used with randr::config_mutex() held.
struct State {
  x11::Connection conn;
  std::map<uint32_t, RRMode> registry;   // our outputs and their modes
  std::map<uint32_t, Monitor> monitors;  // our monitors, shown or switched off
  uint32_t serial = 0;                   // of our monitors' names
};

State& state() {
  static auto* s = new State;  // never destroyed
  return *s;
}

void reclaim_dead(Display* d);

// The kept connection; a new one first takes back what ended processes of ours left on the server.
Display* connection() {
  State& s = state();
  if (s.conn && x11::lost(s.conn.get())) {
    s.conn.reset();
    s.registry.clear();
    s.monitors.clear();
  }
  if (!s.conn) {
    auto c = x11::open();
    if (!c) return nullptr;
    s.conn = std::move(*c);
    reclaim_dead(s.conn.get());
  }
  return s.conn.get();
}

// What `available` makes room for: the glasses space's standard monitor.
constexpr uint32_t kStandardWidth = 1280;
constexpr uint32_t kStandardHeight = 720;

std::string mode_prefix(RROutput out) { return fmt::format("quon-{}-", out); }

bool alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// A CRTC that drives nothing and that the output can use.
RRCrtc free_crtc(Display* d, XRRScreenResources* r, const XRROutputInfo& o) {
  for (int i = 0; i < o.ncrtc; ++i) {
    auto c = randr::crtc(d, r, o.crtcs[i]);
    if (c && c->mode == 0 && c->noutput == 0) return o.crtcs[i];
  }
  return 0;
}

// The right edge of the active displays: where a display switched on goes.
int right_edge(const std::vector<randr::CrtcSetting>& active) {
  int64_t x = 0;
  for (const auto& s : active) x = std::max(x, int64_t(s.x) + s.width);
  return static_cast<int>(x);
}

// Switches the output's CRTC off (the others moving so nothing is left apart).
bool switch_off(Display* d, XRRScreenResources* r, RROutput out) {
  auto o = randr::output(d, r, out);
  if (!o || o->crtc == 0) return true;
  const auto before = randr::active_crtcs(d, r);
  randr::CrtcSetting off;
  off.crtc = o->crtc;
  return randr::apply(d, r, before, randr::relayout(before, {{o->crtc, off}}));
}

// Owner: a mode of ours on the server (found by its name's prefix): taken from the output and destroyed.
void forget_mode(Display* d, RROutput out, RRMode mode) {
  XRRDeleteOutputMode(d, out, mode);
  XSync(d, False);
  x11::take_error();
  XRRDestroyMode(d, mode);
  XSync(d, False);
  x11::take_error();
}

// Removes the modes we made for the output (only ones no CRTC shows).
void drop_modes(Display* d, XRRScreenResources* r, RROutput out) {
  const std::string prefix = mode_prefix(out);
  for (int i = 0; i < r->nmode; ++i) {
    const XRRModeInfo& m = r->modes[i];
    if (m.name == nullptr || std::string_view(m.name, m.nameLength).rfind(prefix, 0) != 0) continue;
    forget_mode(d, out, m.id);
  }
}

void unmark(Display* d, RROutput out) {
  randr::delete_property(d, out, randr::kVendorProperty);
  randr::delete_property(d, out, randr::kNameProperty);
  randr::delete_property(d, out, randr::kPidProperty);
  XSync(d, False);
  x11::take_error();
}

void take_back(Display* d, RROutput out) {
  auto r = randr::resources(d);
  if (!r) return;
  switch_off(d, r.get(), out);
  r = randr::resources(d);
  if (r) drop_modes(d, r.get(), out);
  unmark(d, out);
}

// Shows, resizes or (at a size of 0) removes one of our monitors, the displays beside it moving to keep
// touching it; a new one goes right of every active display. False, with nothing changed, when the screen
// cannot grow that far; false when the server refused.
bool place_monitor(Display* d, uint32_t id, uint32_t width, uint32_t height) {
  auto r = randr::resources(d);
  if (!r) return false;
  const auto before = randr::active_crtcs(d, r.get());
  auto it = std::find_if(before.begin(), before.end(), [&](const auto& s) { return randr::layout_key(s) == id; });
  randr::CrtcSetting s = it != before.end() ? *it : randr::monitor_setting(id, right_edge(before), 0, 0, 0);
  if (it == before.end() && (width == 0 || height == 0)) return true;  // not shown: nothing to remove
  s.width = width;
  s.height = height;
  return randr::apply(d, r.get(), before, randr::relayout(before, {{randr::layout_key(s), s}}));
}

// Monitors and outputs marked by processes that have ended.
void reclaim_dead(Display* d) {
  for (const randr::OurMonitor& m : randr::our_monitors(d)) {
    if (m.pid == ::getpid() || (m.pid != 0 && alive(m.pid))) continue;
    place_monitor(d, m.id, 0, 0);
    randr::delete_monitor_label(d, m.id);
  }
  auto r = randr::resources(d);
  if (!r) return;
  std::vector<RROutput> dead;
  for (int i = 0; i < r->noutput; ++i) {
    const RROutput out = r->outputs[i];
    if (!randr::marked(d, out)) continue;
    const auto pid = randr::int_property(d, out, randr::kPidProperty);
    if (!pid || !alive(*pid)) dead.push_back(out);
  }
  for (RROutput out : dead) take_back(d, out);
  XSync(d, False);
  x11::take_error();
}

bool candidate(Display* d, XRRScreenResources* r, RROutput out) {
  auto o = randr::output(d, r, out);
  if (!o || o->crtc != 0) return false;
  if (randr::property(d, out, "EDID") || randr::marked(d, out) || randr::non_desktop(d, out)) return false;
  return free_crtc(d, r, *o) != 0;
}

// Room for a display of width x height right of the active ones, within the server's largest screen.
bool room_for(Display* d, XRRScreenResources* r, uint32_t width, uint32_t height) {
  const auto max = randr::max_screen(d);
  if (!max) return false;
  return int64_t(right_edge(randr::active_crtcs(d, r))) + width <= max->first && int64_t(height) <= max->second;
}

// The server takes RandR 1.5 monitors.
bool has_monitors(Display* d) {
  int major = 0, minor = 0;
  return XRRQueryVersion(d, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
}

// A new monitor of ours, right of the active displays; none when there is no room or the server refused.
std::optional<uint32_t> create_monitor(Display* d, uint32_t width, uint32_t height, const std::string& label) {
  if (!has_monitors(d)) return std::nullopt;
  const std::string name = fmt::format("{}{}-{}", randr::kMonitorPrefix, ::getpid(), ++state().serial);
  const Atom atom = XInternAtom(d, name.c_str(), False);
  if (atom == 0) return std::nullopt;
  const uint32_t id = randr::monitor_id(atom);
  if (!place_monitor(d, id, width, height)) return std::nullopt;
  randr::set_monitor_label(d, id, label);
  XSync(d, False);
  x11::take_error();
  state().monitors[id] = Monitor{label, width, height};
  return id;
}

using CvtMode = base::Unique<libxcvt_mode_info, ::free>;
using ModeInfo = base::Unique<XRRModeInfo, XRRFreeModeInfo>;

// A CVT mode of ours for the output, added to it; 0 when the output takes no mode.
RRMode add_mode(Display* d, XRRScreenResources* r, RROutput out, uint32_t width, uint32_t height, uint32_t refresh) {
  const uint32_t hz = refresh == 0 ? 60 : refresh;
  const std::string name = fmt::format("{}{}x{}@{}", mode_prefix(out), width, height, hz);
  for (int i = 0; i < r->nmode; ++i) {
    const XRRModeInfo& m = r->modes[i];
    if (std::string_view(m.name, m.nameLength) == name) {
      auto o = randr::output(d, r, out);
      if (o && std::find(o->modes, o->modes + o->nmode, m.id) != o->modes + o->nmode) return m.id;
      XRRAddOutputMode(d, out, m.id);
      XSync(d, False);
      return x11::take_error() == 0 ? m.id : 0;
    }
  }
  const CvtMode cvt(libxcvt_gen_mode_info(int(width), int(height), float(hz), false, false));
  const ModeInfo info(XRRAllocModeInfo(name.c_str(), static_cast<int>(name.size())));
  if (!cvt || !info) return 0;
  info->width = cvt->hdisplay;
  info->height = cvt->vdisplay;
  info->dotClock = static_cast<unsigned long>(cvt->dot_clock) * 1000;
  info->hSyncStart = cvt->hsync_start;
  info->hSyncEnd = cvt->hsync_end;
  info->hTotal = cvt->htotal;
  info->vSyncStart = cvt->vsync_start;
  info->vSyncEnd = cvt->vsync_end;
  info->vTotal = cvt->vtotal;
  info->modeFlags = cvt->mode_flags;  // the same bits as RandR's sync flags
  const RRMode mode = XRRCreateMode(d, DefaultRootWindow(d), info.get());
  XSync(d, False);
  if (x11::take_error() != 0 || mode == 0) return 0;
  base::Handle<RRMode, XRRDestroyMode, Display*> made{d, mode};
  XRRAddOutputMode(d, out, mode);
  XSync(d, False);
  if (x11::take_error() != 0) {
    made.reset();
    XSync(d, False);
    x11::take_error();
    return 0;
  }
  return made.release();
}

// Shows `mode` on the output: on its CRTC when active, else on a free one right of the active displays.
bool show(Display* d, RROutput out, RRMode mode) {
  auto r = randr::resources(d);
  auto o = randr::output(d, r.get(), out);
  const XRRModeInfo* m = randr::mode_info(r.get(), mode);
  if (!o || !m) return false;
  const auto before = randr::active_crtcs(d, r.get());
  randr::CrtcSetting s;
  if (o->crtc != 0) {
    for (const auto& b : before)
      if (b.crtc == o->crtc) s = b;
  }
  if (s.crtc == 0) {
    s.crtc = free_crtc(d, r.get(), *o);
    if (s.crtc == 0) return false;
    s.x = right_edge(before);
    s.y = 0;
    s.outputs = {out};
  }
  s.mode = mode;
  randr::mode_size(*m, s.rotation, s.width, s.height);
  return randr::apply(d, r.get(), before, randr::relayout(before, {{s.crtc, s}}));
}

}  // namespace

std::optional<uint32_t> create(uint32_t width, uint32_t height, bool, uint32_t refresh, std::string_view name) {
  std::string label(name);
  std::erase(label, '\0');
  if (label.empty()) label = "Quonix Monitor";
  if (width == 0 || height == 0) return std::nullopt;
  std::lock_guard lock(randr::config_mutex());
  Display* d = connection();
  if (d == nullptr) return std::nullopt;
  reclaim_dead(d);
  auto r = randr::resources(d);
  if (!r || !room_for(d, r.get(), width, height)) return std::nullopt;  // no room: nothing is tried
  for (int i = 0; i < r->noutput; ++i) {
    const RROutput out = r->outputs[i];
    if (!candidate(d, r.get(), out)) continue;
    const RRMode mode = add_mode(d, r.get(), out, width, height, refresh);
    if (mode == 0) continue;
    randr::set_int_property(d, out, randr::kVendorProperty, randr::kOurVendor);
    randr::set_text_property(d, out, randr::kNameProperty, label);
    randr::set_int_property(d, out, randr::kPidProperty, ::getpid());
    XSync(d, False);
    if (x11::take_error() != 0 || !show(d, out, mode)) {
      take_back(d, out);  // a connector that refuses the mode: the next one, else a monitor
      r = randr::resources(d);
      if (!r) return std::nullopt;
      continue;
    }
    state().registry[static_cast<uint32_t>(out)] = mode;
    return static_cast<uint32_t>(out);
  }
  return create_monitor(d, width, height, label);
}

bool available() {
  std::lock_guard lock(randr::config_mutex());
  Display* d = connection();
  auto r = randr::resources(d);
  if (!r) return false;
  for (int i = 0; i < r->noutput; ++i)
    if (candidate(d, r.get(), r->outputs[i])) return true;
  return has_monitors(d) && room_for(d, r.get(), kStandardWidth, kStandardHeight);
}

bool set_mode(uint32_t id, uint32_t width, uint32_t height, bool, uint32_t refresh) {
  if (width == 0 || height == 0 || width > kMaxWidth || height > kMaxHeight) return false;
  std::lock_guard lock(randr::config_mutex());
  Display* d = connection();
  if (randr::is_monitor_id(id)) {
    auto m = state().monitors.find(id);
    if (m == state().monitors.end() || d == nullptr) return false;
    if (randr::our_monitor(d, id) && !place_monitor(d, id, width, height)) return false;  // off: kept for later
    m->second.width = width;
    m->second.height = height;
    return true;
  }
  auto it = state().registry.find(id);
  if (it == state().registry.end() || d == nullptr) return false;
  auto r = randr::resources(d);
  if (!r) return false;
  const RRMode old = it->second;
  const RRMode mode = add_mode(d, r.get(), id, width, height, refresh);
  if (mode == 0) return false;
  if (mode == old) return true;
  auto o = randr::output(d, r.get(), id);
  if (o && o->crtc != 0 && !show(d, id, mode)) {
    forget_mode(d, id, mode);
    return false;
  }
  forget_mode(d, id, old);
  it->second = mode;
  return true;
}

int ensure_mode(uint32_t id, uint32_t width, uint32_t height, bool) {
  std::lock_guard lock(randr::config_mutex());
  Display* d = connection();
  if (randr::is_monitor_id(id)) {
    const auto m = randr::our_monitor(d, id);
    if (!m || !state().monitors.contains(id) || width == 0 || height == 0) return 0;
    // Another client may also have shrunk the screen under it (xrandr sizes the screen to the CRTCs).
    Window root = 0;
    int gx = 0, gy = 0;
    unsigned sw = 0, sh = 0, border = 0, depth = 0;
    const bool inside = XGetGeometry(d, DefaultRootWindow(d), &root, &gx, &gy, &sw, &sh, &border, &depth) &&
                        int64_t(m->x) + m->width <= sw && int64_t(m->y) + m->height <= sh;
    if (m->width == width && m->height == height && inside) return 1;
    return place_monitor(d, id, width, height) ? 2 : 0;
  }
  auto r = randr::resources(d);
  auto o = randr::output(d, r.get(), id);
  if (!o || o->crtc == 0) return 0;
  auto c = randr::crtc(d, r.get(), o->crtc);
  const XRRModeInfo* cur = c ? randr::mode_info(r.get(), c->mode) : nullptr;
  if (!cur) return 0;
  if (cur->width == width && cur->height == height) return 1;
  for (int i = 0; i < o->nmode; ++i) {
    const XRRModeInfo* m = randr::mode_info(r.get(), o->modes[i]);
    if (m && m->width == width && m->height == height) return show(d, id, m->id) ? 2 : 0;
  }
  return 0;
}

bool enable(uint32_t id, bool on) {
  std::lock_guard lock(randr::config_mutex());
  Display* d = connection();
  if (randr::is_monitor_id(id)) {
    auto m = state().monitors.find(id);
    if (m == state().monitors.end() || d == nullptr) return false;
    const bool shown = randr::our_monitor(d, id).has_value();
    if (on == shown) return true;
    return on ? place_monitor(d, id, m->second.width, m->second.height) : place_monitor(d, id, 0, 0);
  }
  auto r = randr::resources(d);
  auto o = randr::output(d, r.get(), id);
  if (!o) return false;
  if (!on) return switch_off(d, r.get(), id);
  if (o->crtc != 0) return true;
  auto it = state().registry.find(id);
  RRMode mode = it != state().registry.end() ? it->second : 0;
  if (mode == 0 && o->nmode > 0) mode = o->modes[std::max(0, o->npreferred - 1)];
  return mode != 0 && show(d, id, mode);
}

void destroy(uint32_t id) {
  std::lock_guard lock(randr::config_mutex());
  if (randr::is_monitor_id(id)) {
    if (state().monitors.erase(id) == 0) return;
    Display* d = connection();
    if (d == nullptr) return;
    place_monitor(d, id, 0, 0);
    randr::delete_monitor_label(d, id);
    XSync(d, False);
    x11::take_error();
    return;
  }
  auto it = state().registry.find(id);
  if (it == state().registry.end()) return;
  state().registry.erase(it);
  Display* d = connection();
  if (d != nullptr) take_back(d, id);
}

void keep_tracking() {
  randr::with_shared([](Display* d) { randr::keep_pointer_tracking(d); });
}

}  // namespace quon_os::x11::vdisplay
