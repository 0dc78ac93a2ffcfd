#include "quon_os/x11/arrange_displays.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "quon_os/x11/x11.hpp"

#include "quon_os/x11/randr.hpp"  // Xlib: last

namespace quon_os::display {
namespace {

constexpr size_t MAX_ONLINE = 16;

}  // namespace

std::vector<Placement> arrange_layout(std::span<const Online> online, uint32_t main, std::span<const uint32_t> ids,
                                      std::span<const int32_t> xs, std::span<const int32_t> ys) {
  if (ids.empty() || ids.size() != xs.size() || ids.size() != ys.size()) return {};
  const auto list = online.first(std::min(online.size(), MAX_ONLINE));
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
    left += o.bounds.width;
    *at(o.id) = {o.id, -left, ah - std::min(h, ah) / 8};
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    auto p = at(ids[i]);
    if (p == pos.end()) continue;  // not active: nothing to place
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
    const int64_t x = p.x - min_x, y = p.y - min_y;
    if (x > std::numeric_limits<int32_t>::max() || y > std::numeric_limits<int32_t>::max()) return {};
    out.push_back({p.id, static_cast<int32_t>(x), static_cast<int32_t>(y)});
  }
  return out;
}

std::vector<Online> online(Display* d) {
  std::vector<Online> out;
  for (const DisplayInfo& i : list(d)) {
    const Bounds b{i.x, i.y, static_cast<uint32_t>(i.width), static_cast<uint32_t>(i.height)};
    out.push_back({i.id, b, i.is_builtin, i.is_ours});
  }
  return out;
}

bool arrange(Display* d, std::span<const uint32_t> ids, std::span<const int32_t> xs, std::span<const int32_t> ys) {
  if (d == nullptr || ids.empty() || ids.size() != xs.size() || ids.size() != ys.size() || x11::lost(d)) return false;
  const auto start = std::chrono::steady_clock::now();
  std::lock_guard lock(randr::config_mutex());
  const auto layout = arrange_layout(online(d), main_id(d), ids, xs, ys);
  if (layout.empty()) return false;
  auto res = randr::resources(d);
  if (!res) return false;
  const auto before = randr::active_crtcs(d, res.get());
  randr::record(d, before);
  auto after = before;
  for (auto& s : after)
    for (const auto& p : layout) {
      const bool named = s.monitor != 0
                             ? randr::layout_key(s) == p.id
                             : std::find(s.outputs.begin(), s.outputs.end(), RROutput(p.id)) != s.outputs.end();
      if (named) {
        s.x = p.x;
        s.y = p.y;
      }
    }
  const bool ok = randr::apply(d, res.get(), before, after);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "[quon][arrange] %u monitores: %.0f ms\n", unsigned(ids.size()), ms);
  return ok;
}

bool use_native(Display* d, uint32_t display, double refresh) {
  if (d == nullptr || x11::lost(d)) return false;
  std::lock_guard lock(randr::config_mutex());
  auto res = randr::resources(d);
  auto out = randr::output(d, res.get(), display);
  if (!out || out->crtc == 0) return false;
  const RRCrtc crtc = out->crtc;
  const std::vector<RRMode> preferred(out->modes, out->modes + std::max(0, std::min(out->npreferred, out->nmode)));
  auto cur = randr::crtc(d, res.get(), crtc);
  const XRRModeInfo* current = cur ? randr::mode_info(res.get(), cur->mode) : nullptr;
  if (current == nullptr) return false;
  const double target = refresh > 0 ? refresh : randr::refresh_of(*current);

  const XRRModeInfo* best = nullptr;
  for (RRMode id : preferred) {
    const XRRModeInfo* m = randr::mode_info(res.get(), id);
    if (m == nullptr) continue;
    if (best == nullptr || m->width > best->width ||
        (m->width == best->width &&
         std::fabs(randr::refresh_of(*m) - target) < std::fabs(randr::refresh_of(*best) - target)))
      best = m;
  }
  if (best == nullptr) return false;
  // The EDID usually marks one timing as preferred; the other rates of the native size are plain modes, and
  // keeping the refresh (a 120 Hz panel held at 60 Hz to save power) must be able to pick them.
  for (int i = 0; i < out->nmode; ++i) {
    const XRRModeInfo* m = randr::mode_info(res.get(), out->modes[i]);
    if (m == nullptr || m->width != best->width || m->height != best->height) continue;
    if (std::fabs(randr::refresh_of(*m) - target) < std::fabs(randr::refresh_of(*best) - target)) best = m;
  }
  if (current->width == best->width && current->height == best->height &&
      std::fabs(randr::refresh_of(*current) - randr::refresh_of(*best)) <= 0.5)
    return true;

  const auto before = randr::active_crtcs(d, res.get());
  randr::record(d, before);
  auto after = before;
  for (auto& s : after)
    if (s.crtc == crtc) {
      s.mode = best->id;
      randr::mode_size(*best, s.rotation, s.width, s.height);
    }
  return randr::apply(d, res.get(), before, after);
}

void restore(Display* d) {
  if (d == nullptr || x11::lost(d)) return;
  restore_modes(d);
}

bool arrange(std::span<const uint32_t> ids, std::span<const int32_t> xs, std::span<const int32_t> ys) {
  return randr::with_shared([&](Display* d) { return arrange(d, ids, xs, ys); });
}

bool use_native(uint32_t display, double refresh) {
  return randr::with_shared([&](Display* d) { return use_native(d, display, refresh); });
}

void restore() {
  randr::with_shared([](Display* d) { restore(d); });
}

}  // namespace quon_os::display
