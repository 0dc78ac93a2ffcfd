/*
 * Answers questions about the server's displays and changes their modes through RandR. Two kinds
 * of display share one id space: outputs that drive a CRTC, and this program's own monitors, which
 * have no mode and take their pixel size from their rectangle. Mode changes read the layout, work
 * out a new one and apply it under the shared configuration mutex, leaving a record that the
 * restore step takes. Change notices come from a separate thread with its own connection, which
 * passes the affected output's id, or 0, to one handler.
 */
#include "quon_os/x11/display.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/num.hpp"
#include "base/thread.hpp"
#include "quon_os/x11/randr.hpp"
#include "quon_os/x11/x11.hpp"

namespace quon_os::display {
namespace {

bool has_randr(Display* d) {
  int event_base = 0, error_base = 0;
  return XRRQueryExtension(d, &event_base, &error_base) != 0;
}

// The rectangle of the display: the CRTC its output drives, or one of our monitors; with its pixels.
std::optional<std::pair<Bounds, Pixels>> place_of(Display* d, uint32_t id) {
  if (d == nullptr || id == 0 || x11::lost(d) || !has_randr(d)) return std::nullopt;
  if (randr::is_monitor_id(id)) {
    auto m = randr::our_monitor(d, id);
    if (!m) return std::nullopt;
    return std::pair{Bounds{m->x, m->y, m->width, m->height}, Pixels{m->width, m->height}};
  }
  auto res = randr::resources(d);
  auto out = randr::output(d, res.get(), id);
  // An output without a CRTC may be connected but shows nothing, so it has no place.
  if (!out || out->crtc == 0) return std::nullopt;
  auto crtc = randr::crtc(d, res.get(), out->crtc);
  if (!crtc || crtc->mode == 0 || crtc->width == 0 || crtc->height == 0) return std::nullopt;
  const XRRModeInfo* m = randr::mode_info(res.get(), crtc->mode);
  if (m == nullptr) return std::nullopt;
  Pixels p;
  // The rectangle is the CRTC's share of the screen, the pixels those of the mode. With a scaling
  // transform they differ: a 3840x2160 mode can show a 1920x1080 area.
  randr::mode_size(*m, crtc->rotation, p.width, p.height);
  return std::pair{Bounds{crtc->x, crtc->y, crtc->width, crtc->height}, p};
}

using randr::with_shared;

}  // namespace

std::optional<Bounds> bounds(Display* d, uint32_t id) {
  auto p = place_of(d, id);
  if (!p) return std::nullopt;
  return p->first;
}

std::optional<Pixels> pixels(Display* d, uint32_t id) {
  auto p = place_of(d, id);
  if (!p) return std::nullopt;
  return p->second;
}

// Prefers the primary output, then one at the origin, then the first that is active; 0 when none
// is. The search goes through outputs, not our own monitors.
uint32_t main_id(Display* d) {
  if (d == nullptr || x11::lost(d) || !has_randr(d)) return 0;
  RROutput primary = XRRGetOutputPrimary(d, DefaultRootWindow(d));
  if (primary != 0 && bounds(d, static_cast<uint32_t>(primary))) return static_cast<uint32_t>(primary);
  auto res = randr::resources(d);
  if (!res) return 0;
  uint32_t first = 0;
  for (int i = 0; i < res->noutput; ++i) {
    auto id = static_cast<uint32_t>(res->outputs[i]);
    auto b = bounds(d, id);
    if (b && b->x == 0 && b->y == 0) return id;
    if (b && first == 0) first = id;
  }
  return first;
}

namespace {

bool builtin_connector(const char* name) {
  // A null name becomes an empty one and matches nothing; "eDP-1" is built in, "HDMI-1" is not.
  const std::string_view n(name ? name : "");
  return n.starts_with("eDP") || n.starts_with("LVDS") || n.starts_with("DSI");
}

// A monitor of ours scans nothing out: it is listed at the usual rate.
constexpr double kMonitorRefresh = 60;

// The output's active CRTC and current mode; false when it drives none.
struct Active {
  // `mode` points into this list, so it must stay alive as long as `mode` is used.
  randr::ResourcesPtr res;
  randr::OutputPtr out;
  randr::CrtcPtr crtc;
  const XRRModeInfo* mode = nullptr;
};

bool active(Display* d, uint32_t id, Active& a) {
  a.res = randr::resources(d);
  a.out = randr::output(d, a.res.get(), id);
  if (!a.out || a.out->crtc == 0) return false;
  a.crtc = randr::crtc(d, a.res.get(), a.out->crtc);
  if (!a.crtc || a.crtc->mode == 0) return false;
  a.mode = randr::mode_info(a.res.get(), a.crtc->mode);
  return a.mode != nullptr;
}

double aspect_of(const XRRModeInfo& m) { return double(m.width) / double(m.height == 0 ? 1 : m.height); }

std::vector<ModeChoice> choices(const Active& a) {
  std::vector<ModeChoice> out;
  for (int i = 0; i < a.out->nmode; ++i) {
    const XRRModeInfo* m = randr::mode_info(a.res.get(), a.out->modes[i]);
    if (m) out.push_back({m->width, m->height, m->width, randr::refresh_of(*m)});
  }
  return out;
}

}  // namespace

std::optional<std::string> edid_name(std::span<const uint8_t> edid) {
  static constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (edid.size() < 128 || !std::equal(kHeader, kHeader + 8, edid.begin())) return std::nullopt;
  // The base block has four 18-byte descriptors, at 54, 72, 90 and 108.
  for (size_t at = 54; at + 18 <= 126; at += 18) {
    const auto desc = edid.subspan(at, 18);
    // A display descriptor (not a timing) starts with a zero pixel clock; 0xFC is the monitor name.
    if (desc[0] != 0 || desc[1] != 0 || desc[3] != 0xFC) continue;
    std::string text;
    // The name has up to 13 characters, ends at a line feed and may be padded with spaces;
    // unprintable bytes are skipped. A name left empty sends the search on to the next descriptor.
    for (size_t i = 5; i < 18 && desc[i] != 0x0A; ++i)
      if (desc[i] >= 0x20 && desc[i] < 0x7F) text.push_back(static_cast<char>(desc[i]));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::optional<std::string> name(Display* d, uint32_t id) {
  if (randr::is_monitor_id(id)) return randr::our_monitor(d, id) ? randr::monitor_label(d, id) : std::nullopt;
  auto res = randr::resources(d);
  if (!randr::has_output(res.get(), id)) return std::nullopt;
  // Only a marked output is asked for our name property; without a usable one its EDID is tried,
  // as for other outputs.
  if (randr::marked(d, id)) {
    auto text = randr::property(d, id, randr::kNameProperty);
    if (text && !text->empty()) return std::string(text->begin(), text->end());
  }
  auto edid = randr::property(d, id, "EDID");
  if (!edid) return std::nullopt;
  return edid_name(*edid);
}

double refresh(Display* d, uint32_t id) {
  if (randr::is_monitor_id(id)) return randr::our_monitor(d, id) ? kMonitorRefresh : 0;
  Active a;
  return active(d, id, a) ? randr::refresh_of(*a.mode) : 0;
}

bool is_ours(Display* d, uint32_t id) {
  if (randr::is_monitor_id(id)) return randr::our_monitor(d, id).has_value();
  auto res = randr::resources(d);
  return randr::has_output(res.get(), id) && randr::marked(d, id);
}

std::vector<DisplayInfo> list(Display* d) {
  std::vector<DisplayInfo> out;
  auto res = randr::resources(d);
  if (!res) return out;
  const uint32_t main = main_id(d);
  // CRTCs already listed: outputs that mirror each other through one CRTC appear once, under the
  // first output found.
  std::vector<RRCrtc> seen;
  for (int i = 0; i < res->noutput && out.size() < 16; ++i) {
    const RROutput id = res->outputs[i];
    auto o = randr::output(d, res.get(), id);
    if (!o || o->crtc == 0 || std::find(seen.begin(), seen.end(), o->crtc) != seen.end()) continue;
    auto c = randr::crtc(d, res.get(), o->crtc);
    const XRRModeInfo* m = c ? randr::mode_info(res.get(), c->mode) : nullptr;
    if (!m) continue;
    seen.push_back(o->crtc);
    DisplayInfo info;
    info.id = static_cast<uint32_t>(id);
    randr::mode_size(*m, c->rotation, info.pixel_width, info.pixel_height);
    const auto hz = base::round_to<uint32_t>(randr::refresh_of(*m));
    // The rate is rounded, so 59.94 becomes 60; a mode whose timings give 0 is listed as 60 too.
    info.refresh = hz == 0 ? 60 : hz;
    info.x = c->x;
    info.y = c->y;
    info.width = c->width;
    info.height = c->height;
    info.is_main = info.id == main;
    info.is_builtin = builtin_connector(o->name);
    info.is_ours = randr::marked(d, id);
    auto n = name(d, info.id);
    // The number is the place in the list, not a fixed one: the third entry, if it has no name, is
    // "Display 3".
    info.name = n ? *n : info.is_builtin ? "Built-in Display" : fmt::format("Display {}", out.size() + 1);
    out.push_back(std::move(info));
  }
  for (const randr::OurMonitor& m : randr::our_monitors(d)) {
    if (out.size() >= 16) break;
    DisplayInfo info;
    info.id = m.id;
    info.pixel_width = m.width;
    info.pixel_height = m.height;
    info.refresh = static_cast<uint32_t>(kMonitorRefresh);
    info.x = m.x;
    info.y = m.y;
    info.width = m.width;
    info.height = m.height;
    info.is_ours = true;
    auto n = randr::monitor_label(d, m.id);
    info.name = n ? *n : fmt::format("Display {}", out.size() + 1);
    out.push_back(std::move(info));
  }
  return out;
}

// Active outputs that are neither built in nor ours. Outputs sharing a CRTC each appear, unlike in
// `list`.
std::vector<uint32_t> external(Display* d) {
  std::vector<uint32_t> out;
  auto res = randr::resources(d);
  if (!res) return out;
  size_t active_count = 0;
  for (int i = 0; i < res->noutput && active_count < 16; ++i) {
    auto o = randr::output(d, res.get(), res->outputs[i]);
    if (!o || o->crtc == 0) continue;
    auto c = randr::crtc(d, res.get(), o->crtc);
    if (!c || c->mode == 0) continue;
    ++active_count;
    if (builtin_connector(o->name) || randr::marked(d, res->outputs[i])) continue;
    out.push_back(static_cast<uint32_t>(res->outputs[i]));
  }
  return out;
}

std::vector<Pixels> modes(Display* d, uint32_t id, size_t capacity) {
  Active a;
  if (!active(d, id, a)) return {};
  const auto all = choices(a);
  return offered_modes(all, aspect_of(*a.mode), capacity);
}

bool set_mode(Display* d, uint32_t id, uint32_t width, uint32_t height) {
  // Held from reading the layout to applying it, so no other holder can change it in between and
  // have its change undone.
  std::lock_guard lock(randr::config_mutex());
  Active a;
  if (!active(d, id, a)) return false;
  const auto all = choices(a);
  const auto pick = pick_mode(all, aspect_of(*a.mode), randr::refresh_of(*a.mode), width, height);
  if (!pick) return false;
  const RRMode mode = a.out->modes[*pick];
  const auto before = randr::active_crtcs(d, a.res.get());
  // Recorded before anything changes; restore_modes later works from this record.
  randr::record(d, before);
  if (mode == a.crtc->mode) return true;
  randr::CrtcSetting changed;
  // Starts from the CRTC's present setting, so outputs and rotation are kept and only the mode and
  // its size are replaced.
  for (const auto& s : before)
    if (s.crtc == a.out->crtc) changed = s;
  changed.mode = mode;
  randr::mode_size(*randr::mode_info(a.res.get(), mode), changed.rotation, changed.width, changed.height);
  const auto after = randr::relayout(before, {{changed.crtc, changed}});
  return randr::apply(d, a.res.get(), before, after);
}

void restore_modes(Display* d) {
  std::lock_guard lock(randr::config_mutex());
  auto res = randr::resources(d);
  // Returns before taking the record, so an unreadable server leaves it for a later call.
  if (!res) return;
  const auto rec = randr::take_recorded();
  if (!rec) return;
  set_display_changed(false);  // nothing is left to put back
  const auto before = randr::active_crtcs(d, res.get());
  std::map<RRCrtc, randr::CrtcSetting> changed;
  for (const auto& s : *rec) {
    // Only a CRTC that still drives the outputs it drove, with a mode the server still has.
    auto now = std::find_if(before.begin(), before.end(), [&](const auto& b) { return b.crtc == s.crtc; });
    if (now == before.end() || now->outputs != s.outputs || !randr::mode_info(res.get(), s.mode)) continue;
    changed[s.crtc] = s;
  }
  const auto after = randr::relayout(before, changed);
  randr::apply(d, res.get(), before, after);
}

namespace {

struct Reconfigure {
  std::mutex mu;
  std::function<void(uint32_t)> fn;
  bool started = false;
};

Reconfigure& reconfigure() {
  static auto* r = new Reconfigure;  // never destroyed: its thread runs until the process ends
  return *r;
}

}  // namespace

// Replaces the handler on each call but keeps at most one thread running. When a step fails
// `started` stays false, so a later call tries again.
void on_randr_notice(std::function<void(uint32_t)> fn) {
  auto& r = reconfigure();
  std::lock_guard lock(r.mu);
  r.fn = std::move(fn);
  if (r.started) return;
  auto conn = x11::open();
  if (!conn) return;
  Display* d = conn->get();
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base)) return;
  XRRSelectInput(d, DefaultRootWindow(d), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  // Sends the selection and waits until the server has handled it, so changes after this point are
  // reported.
  XSync(d, False);
  r.started = base::try_spawn_named("quon-randr", [c = std::move(*conn), event_base]() mutable {
    Display* d = c.get();
    auto& r = reconfigure();
    while (!x11::lost(d)) {
      XEvent e;
      XNextEvent(d, &e);
      // Checked again because a connection lost while waiting can return without a usable event.
      if (x11::lost(d)) break;
      uint32_t id = 0;
      if (e.type == event_base + RRScreenChangeNotify) {
        // Xlib keeps its own copy of the screen size, which goes stale unless it is told of the
        // change.
        XRRUpdateConfiguration(&e);
      } else if (e.type == event_base + RRNotify) {
        const auto* n = reinterpret_cast<const XRRNotifyEvent*>(&e);
        if (n->subtype == RRNotify_OutputChange)
          id = static_cast<uint32_t>(reinterpret_cast<const XRROutputChangeNotifyEvent*>(&e)->output);
        else if (n->subtype != RRNotify_CrtcChange)
          continue;
      } else {
        continue;
      }
      std::function<void(uint32_t)> f;
      {
        std::lock_guard lock(r.mu);
        // Copied so that the handler runs without the lock and may itself call on_randr_notice;
        // one just replaced may still run once.
        f = r.fn;
      }
      if (f) f(id);
    }
    std::lock_guard lock(r.mu);
    // The thread does not reconnect; the next on_randr_notice call starts a new one.
    r.started = false;
  });
}

}  // namespace quon_os::display
