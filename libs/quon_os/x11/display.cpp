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

// The CRTC the output drives, with the resources it was read from.
bool crtc_of(Display* d, uint32_t id, randr::ResourcesPtr& res, randr::CrtcPtr& crtc) {
  if (d == nullptr || id == 0) return false;
  res = randr::resources(d);
  const randr::OutputPtr out = randr::output(d, res.get(), id);
  if (!out || out->crtc == 0) return false;
  crtc = randr::crtc(d, res.get(), out->crtc);
  return crtc && crtc->mode != 0 && crtc->width > 0 && crtc->height > 0;
}

using randr::with_shared;

}  // namespace

std::optional<Bounds> bounds(Display* d, uint32_t id) {
  randr::ResourcesPtr res;
  randr::CrtcPtr crtc;
  if (!crtc_of(d, id, res, crtc)) return std::nullopt;
  return Bounds{crtc->x, crtc->y, crtc->width, crtc->height};
}

std::optional<Pixels> pixels(Display* d, uint32_t id) {
  randr::ResourcesPtr res;
  randr::CrtcPtr crtc;
  if (!crtc_of(d, id, res, crtc)) return std::nullopt;
  for (int i = 0; i < res->nmode; ++i) {
    const XRRModeInfo& m = res->modes[i];
    if (m.id != crtc->mode) continue;
    const bool turned = (crtc->rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
    return turned ? Pixels{m.height, m.width} : Pixels{m.width, m.height};
  }
  return std::nullopt;
}

uint32_t main_id(Display* d) {
  if (d == nullptr || x11::lost(d) || !has_randr(d)) return 0;
  RROutput primary = XRRGetOutputPrimary(d, DefaultRootWindow(d));
  if (primary != 0 && bounds(d, static_cast<uint32_t>(primary))) return static_cast<uint32_t>(primary);
  const randr::ResourcesPtr res = randr::resources(d);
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

std::optional<Bounds> bounds(uint32_t id) {
  return with_shared([&](Display* d) { return bounds(d, id); });
}

std::optional<Pixels> pixels(uint32_t id) {
  return with_shared([&](Display* d) { return pixels(d, id); });
}

uint32_t main_id() {
  return with_shared([](Display* d) { return main_id(d); });
}

namespace {

bool builtin_connector(const char* name) {
  const std::string_view n(name ? name : "");
  return n.starts_with("eDP") || n.starts_with("LVDS") || n.starts_with("DSI");
}

std::atomic<bool> g_display_changed{false};

// The output's active CRTC and current mode; false when it drives none.
struct Active {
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
  static constexpr uint8_t HEADER[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (edid.size() < 128 || !std::equal(HEADER, HEADER + 8, edid.begin())) return std::nullopt;
  for (size_t at = 54; at + 18 <= 126; at += 18) {
    const auto desc = edid.subspan(at, 18);
    // A display descriptor (not a timing) starts with a zero pixel clock; 0xFC is the monitor name.
    if (desc[0] != 0 || desc[1] != 0 || desc[3] != 0xFC) continue;
    std::string text;
    for (size_t i = 5; i < 18 && desc[i] != 0x0A; ++i)
      if (desc[i] >= 0x20 && desc[i] < 0x7F) text.push_back(static_cast<char>(desc[i]));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::optional<size_t> pick_mode(std::span<const ModeChoice> modes, double aspect, double current_refresh,
                                uint32_t want_width, uint32_t want_height) {
  if (want_width == 0 || want_height == 0) return std::nullopt;
  std::optional<size_t> best;
  double best_cost = 1e9;
  for (size_t i = 0; i < modes.size(); ++i) {
    const ModeChoice& m = modes[i];
    if (m.width == 0 || m.height == 0) continue;
    if (std::fabs((double(m.width) / m.height) / aspect - 1) > 0.02) continue;
    double cost = std::fabs(std::log(double(m.width) / want_width));
    if (m.pixel_width <= m.width) cost += 0.001;
    if (current_refresh > 0 && std::fabs(m.refresh - current_refresh) > 0.5) cost += 0.002;
    if (cost < best_cost) {
      best_cost = cost;
      best = i;
    }
  }
  return best;
}

std::vector<Pixels> offered_modes(std::span<const ModeChoice> modes, double aspect, size_t capacity) {
  std::vector<Pixels> out;
  for (bool scaled : {true, false}) {
    for (const ModeChoice& m : modes) {
      if (out.size() >= capacity) break;
      if (m.width == 0 || m.height == 0) continue;
      if (std::fabs((double(m.width) / m.height) / aspect - 1) > 0.02) continue;
      if ((m.pixel_width > m.width) != scaled) continue;
      const Pixels p{m.width, m.height};
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
    if (!out.empty()) break;
  }
  return out;
}

std::optional<std::string> name(Display* d, uint32_t id) {
  auto res = randr::resources(d);
  if (!randr::has_output(res.get(), id)) return std::nullopt;
  if (randr::marked(d, id)) {
    auto text = randr::property(d, id, randr::NAME_PROPERTY);
    if (text && !text->empty()) return std::string(text->begin(), text->end());
  }
  auto edid = randr::property(d, id, "EDID");
  if (!edid) return std::nullopt;
  return edid_name(*edid);
}

double refresh(Display* d, uint32_t id) {
  Active a;
  return active(d, id, a) ? randr::refresh_of(*a.mode) : 0;
}

bool is_ours(Display* d, uint32_t id) {
  auto res = randr::resources(d);
  return randr::has_output(res.get(), id) && randr::marked(d, id);
}

std::vector<DisplayInfo> list(Display* d) {
  std::vector<DisplayInfo> out;
  auto res = randr::resources(d);
  if (!res) return out;
  const uint32_t main = main_id(d);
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
    info.refresh = hz == 0 ? 60 : hz;
    info.x = c->x;
    info.y = c->y;
    info.width = c->width;
    info.height = c->height;
    info.is_main = info.id == main;
    info.is_builtin = builtin_connector(o->name);
    info.is_ours = randr::marked(d, id);
    auto n = name(d, info.id);
    info.name = n ? *n : info.is_builtin ? "Built-in Display" : fmt::format("Display {}", out.size() + 1);
    out.push_back(std::move(info));
  }
  return out;
}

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
  std::lock_guard lock(randr::config_mutex());
  Active a;
  if (!active(d, id, a)) return false;
  const auto all = choices(a);
  const auto pick = pick_mode(all, aspect_of(*a.mode), randr::refresh_of(*a.mode), width, height);
  if (!pick) return false;
  const RRMode mode = a.out->modes[*pick];
  const auto before = randr::active_crtcs(d, a.res.get());
  randr::record(d, before);
  if (mode == a.crtc->mode) return true;
  randr::CrtcSetting changed;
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
  if (!res) return;
  const auto rec = randr::take_recorded();
  if (!rec) return;
  g_display_changed = false;  // nothing is left to put back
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

void on_reconfigure(std::function<void(uint32_t)> fn) {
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
  XSync(d, False);
  r.started = base::try_spawn_named("quon-randr", [c = std::move(*conn), event_base]() mutable {
    Display* d = c.get();
    auto& r = reconfigure();
    while (!x11::lost(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (x11::lost(d)) break;
      uint32_t id = 0;
      if (e.type == event_base + RRScreenChangeNotify) {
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
        f = r.fn;
      }
      if (f) f(id);
    }
    std::lock_guard lock(r.mu);
    r.started = false;
  });
}

std::vector<DisplayInfo> list() {
  return with_shared([](Display* d) { return list(d); });
}

std::vector<uint32_t> external() {
  return with_shared([](Display* d) { return external(d); });
}

std::optional<std::string> name(uint32_t id) {
  return with_shared([&](Display* d) { return name(d, id); });
}

std::vector<quon_remote::msg::DisplayInfo> phone_displays() {
  std::vector<quon_remote::msg::DisplayInfo> out;
  for (const DisplayInfo& i : list()) {
    quon_remote::msg::DisplayInfo m;
    m.id = i.id;
    m.name = i.name;
    m.width = i.pixel_width;
    m.height = i.pixel_height;
    m.refresh_hz = static_cast<uint16_t>(i.refresh);
    m.is_virtual = i.is_ours ? 1 : 0;
    m.is_main = i.is_main;
    m.x = i.x;
    m.y = i.y;
    m.width_pt = base::round_to<uint32_t>(i.width);
    m.height_pt = base::round_to<uint32_t>(i.height);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<quon_remote::msg::DisplayMode> physical_modes(uint32_t id) {
  return with_shared([&](Display* d) {
    std::vector<quon_remote::msg::DisplayMode> out;
    if (is_ours(d, id)) return out;
    for (const Pixels& p : modes(d, id, 64)) out.push_back({p.width, p.height});
    return out;
  });
}

bool set_physical_mode(uint32_t id, uint32_t width, uint32_t height) {
  return with_shared([&](Display* d) {
    if (is_ours(d, id) || !set_mode(d, id, width, height)) return false;
    g_display_changed = true;
    return true;
  });
}

void restore_display_modes() {
  if (!g_display_changed.exchange(false)) return;
  with_shared([](Display* d) { restore_modes(d); });
}

bool display_changed() { return g_display_changed; }

}  // namespace quon_os::display
