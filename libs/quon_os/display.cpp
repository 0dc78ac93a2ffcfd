/*
 * Routes display queries and changes to one of two backends, chosen by asking the session:
 * Mutter's functions, or the X11 overloads run on the connection that with_shared passes in. Three
 * calculations ahead of these wrappers touch no desktop and work only on their arguments. The
 * phone functions build on the same two backends and turn their results into messages. One atomic
 * flag ties a successful mode change to the later restore, which restore_display_modes skips while
 * the flag is down.
 */
#include "quon_os/display.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "base/num.hpp"
#include "quon_os/mutter/displays.hpp"
#include "quon_os/session.hpp"
#include "quon_os/x11/arrange_displays.hpp"
#include "quon_os/x11/display.hpp"

#include "quon_os/x11/randr.hpp"  // Xlib: last

namespace quon_os::display {
namespace {

constexpr size_t kMaxOnline = 16;

std::atomic<bool> g_display_changed{false};

bool mutter() { return session::is_mutter(); }

using randr::with_shared;

}  // namespace

std::optional<size_t> pick_mode(std::span<const ModeChoice> modes, double aspect, double current_refresh,
                                uint32_t want_width, uint32_t want_height) {
  if (want_width == 0 || want_height == 0) return std::nullopt;
  std::optional<size_t> best;
  double best_cost = 1e9;
  for (size_t i = 0; i < modes.size(); ++i) {
    const ModeChoice& m = modes[i];
    if (m.width == 0 || m.height == 0) continue;
    // The error is relative, so the tolerance is the same at every size: against 16:9, 1366x768 is
    // off by about 0.05 % and passes, while 1280x800 is off by 10 % and is dropped.
    if (std::fabs((double(m.width) / m.height) / aspect - 1) > 0.02) continue;
    double cost = std::fabs(std::log(double(m.width) / want_width));
    // The penalties only settle near ties: for a wanted width of 1920, an unscaled 1920 mode at
    // another rate costs 0.003, far below the 0.405 of a 1280 one.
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
      // Pixels carries no rate, so 1920x1080 at 60 and at 144 Hz becomes one entry.
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
    if (!out.empty()) break;
  }
  return out;
}

std::vector<Placement> arrange_layout(std::span<const Online> online, uint32_t main, std::span<const uint32_t> ids,
                                      std::span<const int32_t> xs, std::span<const int32_t> ys) {
  if (ids.empty() || ids.size() != xs.size() || ids.size() != ys.size()) return {};
  // Displays past the sixteenth get no placement and can't serve as the anchor.
  const auto list = online.first(std::min(online.size(), kMaxOnline));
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
  // 64-bit places let the sums below go negative or past 32 bits without wrapping.
  for (const auto& o : list) pos.push_back({o.id, o.bounds.x, o.bounds.y});
  auto at = [&](uint32_t id) { return std::find_if(pos.begin(), pos.end(), [&](const Pos& p) { return p.id == id; }); };
  at(anchor->id)->x = 0;
  at(anchor->id)->y = 0;
  int64_t left = 0;
  for (const auto& o : list) {
    if (o.id == anchor->id || o.built_in || o.ours) continue;
    const auto h = static_cast<int64_t>(o.bounds.height);
    // With a 1920x1080 anchor, a 2560x1440 display lands at (-2560, 945) and a 1280x720 one after
    // it at (-3840, 990).
    left += o.bounds.width;
    *at(o.id) = {o.id, -left, ah - std::min(h, ah) / 8};
  }
  // Runs after the row on the left, so a given id overrides the place it got there, even the
  // anchor's; an id listed twice takes its last pair.
  for (size_t i = 0; i < ids.size(); ++i) {
    auto p = at(ids[i]);
    if (p == pos.end()) continue;  // not active: nothing to place
    p->x = aw / 2 + xs[i];
    p->y = ys[i];
  }
  // There is at least the anchor, so both minimums end as real coordinates. A least x of -3840
  // moves an anchor at 0 to 3840.
  int64_t min_x = std::numeric_limits<int64_t>::max(), min_y = min_x;
  for (const auto& p : pos) {
    min_x = std::min(min_x, p.x);
    min_y = std::min(min_y, p.y);
  }
  std::vector<Placement> out;
  for (const auto& p : pos) {
    const int64_t x = p.x - min_x, y = p.y - min_y;
    // Both differences are zero or more, so only the upper limit needs a check; one display out of
    // range drops the whole layout.
    if (x > std::numeric_limits<int32_t>::max() || y > std::numeric_limits<int32_t>::max()) return {};
    out.push_back({p.id, static_cast<int32_t>(x), static_cast<int32_t>(y)});
  }
  return out;
}

std::optional<Bounds> bounds(uint32_t id) {
  if (mutter()) return mutter::displays::bounds(id);
  // The added Display* argument picks the X11 overload, so this doesn't call itself.
  return with_shared([&](Display* d) { return bounds(d, id); });
}

std::optional<Pixels> pixels(uint32_t id) {
  if (mutter()) return mutter::displays::pixels(id);
  return with_shared([&](Display* d) { return pixels(d, id); });
}

uint32_t main_id() {
  if (mutter()) return mutter::displays::main_id();
  return with_shared([](Display* d) { return main_id(d); });
}

std::vector<DisplayInfo> list() {
  if (mutter()) return mutter::displays::list();
  return with_shared([](Display* d) { return list(d); });
}

std::vector<uint32_t> external() {
  if (mutter()) return mutter::displays::external();
  return with_shared([](Display* d) { return external(d); });
}

std::optional<std::string> name(uint32_t id) {
  if (mutter()) return mutter::displays::name(id);
  return with_shared([&](Display* d) { return name(d, id); });
}

double refresh(uint32_t id) {
  if (mutter()) return mutter::displays::refresh(id);
  return with_shared([&](Display* d) { return refresh(d, id); });
}

void on_reconfigure(std::function<void(uint32_t)> fn) {
  if (mutter()) return mutter::displays::on_reconfigure(std::move(fn));
  on_randr_notice(std::move(fn));
}

std::vector<quon_remote::msg::DisplayInfo> phone_displays() {
  std::vector<quon_remote::msg::DisplayInfo> out;
  for (const DisplayInfo& i : list()) {
    quon_remote::msg::DisplayInfo m;
    m.id = i.id;
    m.name = i.name;
    // Width and height go out in pixels, width_pt and height_pt in points: 3840 and 1920 for a
    // display at scale 2.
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
  std::vector<Pixels> modes;
  if (mutter()) {
    if (!mutter::displays::is_ours(id)) modes = mutter::displays::modes(id, 64);
  } else {
    // The display:: prefix is needed because the local vector hides the function of the same name.
    modes = with_shared([&](Display* d) { return is_ours(d, id) ? std::vector<Pixels>{} : display::modes(d, id, 64); });
  }
  std::vector<quon_remote::msg::DisplayMode> out;
  for (const Pixels& p : modes) out.push_back({p.width, p.height});
  return out;
}

bool set_physical_mode(uint32_t id, uint32_t width, uint32_t height) {
  bool ok = false;
  if (mutter()) {
    ok = !mutter::displays::is_ours(id) && mutter::displays::set_mode(id, width, height);
  } else {
    ok = with_shared([&](Display* d) { return !is_ours(d, id) && set_mode(d, id, width, height); });
  }
  if (ok) g_display_changed = true;
  return ok;
}

void restore_display_modes() {
  // Reading and clearing in one atomic step lets only one of two simultaneous callers go on to
  // restore.
  if (!g_display_changed.exchange(false)) return;
  restore();
}

bool display_changed() { return g_display_changed; }

void set_display_changed(bool changed) { g_display_changed = changed; }

bool arrange(std::span<const uint32_t> ids, std::span<const int32_t> xs, std::span<const int32_t> ys,
             base::Clock& clock) {
  if (mutter()) return mutter::displays::arrange(ids, xs, ys, clock);
  return with_shared([&](Display* d) { return arrange(d, ids, xs, ys, clock); });
}

bool use_native(uint32_t display, double refresh) {
  if (mutter()) return mutter::displays::use_native(display, refresh);
  return with_shared([&](Display* d) { return use_native(d, display, refresh); });
}

void restore() {
  if (mutter()) {
    mutter::displays::restore();
    // Lowered here so that a later restore_display_modes doesn't restore again.
    g_display_changed = false;
    return;
  }
  with_shared([](Display* d) { restore(d); });
}

}  // namespace quon_os::display
