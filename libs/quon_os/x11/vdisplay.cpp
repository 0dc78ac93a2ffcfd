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

namespace quon_os::vdisplay {
namespace {

// Everything below is used with randr::config_mutex() held.
struct State {
  x11::Connection conn;
  std::map<uint32_t, RRMode> registry;  // our displays and their modes
};

State& state() {
  static auto* s = new State;  // never destroyed
  return *s;
}

Display* connection() {
  State& s = state();
  if (s.conn && x11::lost(s.conn.get())) {
    s.conn.reset();
    s.registry.clear();
  }
  if (!s.conn) {
    auto c = x11::open();
    if (c) s.conn = std::move(*c);
  }
  return s.conn.get();
}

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
  randr::delete_property(d, out, randr::VENDOR_PROPERTY);
  randr::delete_property(d, out, randr::NAME_PROPERTY);
  randr::delete_property(d, out, randr::PID_PROPERTY);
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

// Outputs marked by processes that have ended.
void reclaim_dead(Display* d) {
  auto r = randr::resources(d);
  if (!r) return;
  std::vector<RROutput> dead;
  for (int i = 0; i < r->noutput; ++i) {
    const RROutput out = r->outputs[i];
    if (!randr::marked(d, out)) continue;
    const auto pid = randr::int_property(d, out, randr::PID_PROPERTY);
    if (!pid || !alive(*pid)) dead.push_back(out);
  }
  for (RROutput out : dead) take_back(d, out);
}

bool candidate(Display* d, XRRScreenResources* r, RROutput out) {
  auto o = randr::output(d, r, out);
  if (!o || o->crtc != 0) return false;
  if (randr::property(d, out, "EDID") || randr::marked(d, out)) return false;
  return free_crtc(d, r, *o) != 0;
}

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
  const base::Unique<libxcvt_mode_info, ::free> cvt{
      libxcvt_gen_mode_info(int(width), int(height), float(hz), false, false)};
  if (!cvt) return 0;
  const base::Unique<XRRModeInfo, XRRFreeModeInfo> info{XRRAllocModeInfo(name.c_str(), static_cast<int>(name.size()))};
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

struct Slot {
  std::mutex mu;
  std::function<void()> fn;
  bool set = false;
};

Slot& on_reconfigure_slot() {
  static auto* s = new Slot;  // never destroyed: the notice thread calls it until the process ends
  return *s;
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
  if (!r) return std::nullopt;
  for (int i = 0; i < r->noutput; ++i) {
    const RROutput out = r->outputs[i];
    if (!candidate(d, r.get(), out)) continue;
    const RRMode mode = add_mode(d, r.get(), out, width, height, refresh);
    if (mode == 0) continue;
    randr::set_int_property(d, out, randr::VENDOR_PROPERTY, randr::OUR_VENDOR);
    randr::set_text_property(d, out, randr::NAME_PROPERTY, label);
    randr::set_int_property(d, out, randr::PID_PROPERTY, ::getpid());
    XSync(d, False);
    if (x11::take_error() != 0 || !show(d, out, mode)) {
      take_back(d, out);
      return std::nullopt;
    }
    state().registry[static_cast<uint32_t>(out)] = mode;
    return static_cast<uint32_t>(out);
  }
  return std::nullopt;
}

bool available() {
  std::lock_guard lock(randr::config_mutex());
  Display* d = connection();
  auto r = randr::resources(d);
  if (!r) return false;
  for (int i = 0; i < r->noutput; ++i)
    if (candidate(d, r.get(), r->outputs[i])) return true;
  return false;
}

bool set_mode(uint32_t id, uint32_t width, uint32_t height, bool, uint32_t refresh) {
  if (width == 0 || height == 0 || width > MAX_WIDTH || height > MAX_HEIGHT) return false;
  std::lock_guard lock(randr::config_mutex());
  auto it = state().registry.find(id);
  Display* d = connection();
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
  auto it = state().registry.find(id);
  if (it == state().registry.end()) return;
  state().registry.erase(it);
  Display* d = connection();
  if (d != nullptr) take_back(d, id);
}

bool install_reconfigure(std::function<void()> fn) {
  Slot& s = on_reconfigure_slot();
  {
    std::lock_guard lock(s.mu);
    if (s.set) return false;
    s.fn = std::move(fn);
    s.set = true;
  }
  display::on_reconfigure([](uint32_t) { reconfigured(); });
  return true;
}

void reconfigured() {
  Slot& s = on_reconfigure_slot();
  std::function<void()> f;
  {
    std::lock_guard lock(s.mu);
    f = s.fn;
  }
  if (f) f();
}

bool OsVirtual::can_add(uint32_t limit) { return display::list().size() < limit && available(); }

base::Result<quon_remote::platform::AddedDisplay> OsVirtual::add(uint32_t width, uint32_t height, uint8_t refresh,
                                                                 std::string_view name) {
  auto id = create(width, height, false, refresh, name);
  if (!id) return base::fail(base::ErrorKind::Unsupported, "el servidor X no creó el monitor virtual");
  return quon_remote::platform::AddedDisplay{*id, false};
}

void OsVirtual::remove(uint32_t display) { destroy(display); }

bool OsVirtual::set_mode(uint32_t display, uint32_t width, uint32_t height) {
  return vdisplay::set_mode(display, width, height, false, 0);
}

bool OsVirtual::arrange(std::span<const quon_remote::platform::PlacedDisplay>) { return false; }

}  // namespace quon_os::vdisplay
