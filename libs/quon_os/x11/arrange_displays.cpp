/*
 * Changes display positions and modes on the X server in one pattern: take the shared
 * configuration mutex, read the active CRTCs, record them for a later restore, edit a copy and
 * give both versions to `randr::apply`. Requests that name nothing usable, or that need no change,
 * leave before the recording step.
 */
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
std::vector<Online> online(Display* d) {
  std::vector<Online> out;
  for (const DisplayInfo& i : list(d)) {
    const Bounds b{i.x, i.y, static_cast<uint32_t>(i.width), static_cast<uint32_t>(i.height)};
    out.push_back({i.id, b, i.is_builtin, i.is_ours});
  }
  return out;
}

bool arrange(Display* d, std::span<const uint32_t> ids, std::span<const int32_t> xs, std::span<const int32_t> ys,
             base::Clock& clock) {
  if (d == nullptr || ids.empty() || ids.size() != xs.size() || ids.size() != ys.size() || x11::lost(d)) return false;
  // Timed from before the lock, so the printed figure includes waiting for another configuration
  // change to finish.
  const uint64_t start = clock.now_ns();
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
      // A CRTC with a monitor is matched by its layout key, one without by any of its outputs, so
      // outputs sharing a CRTC move together. A CRTC that no placement names keeps its position.
      const bool named = s.monitor != 0
                             ? randr::layout_key(s) == p.id
                             : std::find(s.outputs.begin(), s.outputs.end(), RROutput(p.id)) != s.outputs.end();
      if (named) {
        s.x = p.x;
        s.y = p.y;
      }
    }
  const bool ok = randr::apply(d, res.get(), before, after);
  const double ms = static_cast<double>(clock.now_ns() - start) / 1e6;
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
  // The preferred modes are the first `npreferred` entries of the mode list. The count is held
  // between 0 and `nmode`, so 3 preferred out of 2 modes reads only 2.
  const std::vector<RRMode> preferred(out->modes, out->modes + std::max(0, std::min(out->npreferred, out->nmode)));
  auto cur = randr::crtc(d, res.get(), crtc);
  const XRRModeInfo* current = cur ? randr::mode_info(res.get(), cur->mode) : nullptr;
  if (current == nullptr) return false;
  const double target = refresh > 0 ? refresh : randr::refresh_of(*current);

  const XRRModeInfo* best = nullptr;
  for (RRMode id : preferred) {
    const XRRModeInfo* m = randr::mode_info(res.get(), id);
    if (m == nullptr) continue;
    // Width comes before rate: with 2560 wide at 60 Hz and 1920 wide at 144 Hz, a target of 144
    // still picks 2560. The rate only settles equal widths.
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
    // Strictly closer, so a tie keeps the mode already chosen. With a target of 120, a 120 Hz mode
    // (distance 0) replaces a preferred 60 Hz one (distance 60).
    if (std::fabs(randr::refresh_of(*m) - target) < std::fabs(randr::refresh_of(*best) - target)) best = m;
  }
  // The tolerance makes 59.94 and 60 Hz count as the same mode (0.06 apart), which avoids a
  // needless mode switch.
  if (current->width == best->width && current->height == best->height &&
      std::fabs(randr::refresh_of(*current) - randr::refresh_of(*best)) <= 0.5)
    return true;

  const auto before = randr::active_crtcs(d, res.get());
  randr::record(d, before);
  auto after = before;
  for (auto& s : after)
    if (s.crtc == crtc) {
      s.mode = best->id;
      // The size must follow the new mode under the rotation the CRTC keeps; its position stays as
      // it was.
      randr::mode_size(*best, s.rotation, s.width, s.height);
    }
  return randr::apply(d, res.get(), before, after);
}

void restore(Display* d) {
  if (d == nullptr || x11::lost(d)) return;
  restore_modes(d);
}

}  // namespace quon_os::display
