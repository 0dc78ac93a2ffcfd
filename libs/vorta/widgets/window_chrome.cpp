/*
 * Turns the window size, the scale and the measured text widths into rectangles, in an order where
 * later ones build on earlier ones: the navigation bar, the pill with its buttons, the menu placed
 * from the pill's more button, then the open picker. A control that is not wanted keeps its zero
 * rectangle. The fill variant starts from a finished layout: it copies it, rewrites the copy, and
 * reads the old pill and menu positions from the untouched original.
 */
#include "vorta/widgets/window_chrome.hpp"

#include <algorithm>

#include "base/num.hpp"

namespace vorta::widgets::window_chrome {
namespace {

// x of a panel `width` wide opening from the more button: centred on a window too narrow for it, else at the
// more button, right-aligned with it when it would pass the window's right edge, and kept over the window.
float panel_x(float W, float width, float more_x, float s) {
  if (W <= width) return (W - width) / 2.0f + 24.0f * s;
  // At s = 1 with W = 800, width 268 and the more button at 700, 824 is less than 968, so the
  // panel ends at the button's right edge, 740, and starts at 472.
  const float x0 = W + 24.0f * s >= more_x + width ? more_x : more_x + 40.0f * s - width;
  return base::clamp_or_keep(x0, 24.0f * s, 24.0f * s + W - width);
}

float right_edge(const Rect& r) { return r.x + r.w; }

}  // namespace

ChromeLayout chrome_layout(const std::optional<NavFlags>& flags, std::uint64_t menu_rows, std::uint64_t badge_count,
                           const PickerSlots& pickers, std::optional<PickerKind> open_slot, float W, float H, float s,
                           float title_width, float address_width, float pill_offset) {
  ChromeLayout l;
  l.m = 24.0f * s;
  l.K = 130.0f * s;
  l.W = W;
  l.H = H;
  l.flags = flags;
  l.open_slot = open_slot;
  l.menu_row_height = 46.0f * s;
  l.corner_left = Point{24.0f * s, 130.0f * s + H};
  l.corner_right = Point{24.0f * s + W, 130.0f * s + H};

  // The layout has three badge rectangles, so badges past the third get none.
  const std::uint64_t nb = std::min<std::uint64_t>(badge_count, 3);
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& p = pickers[k];
    const std::uint64_t limit = k == slot_of(PickerKind::Strip) ? nb : menu_rows;
    // A picker with no options, or whose badge or row is not laid out, stays empty and cannot
    // open: a strip anchored at badge 3 is dropped even when five badges exist.
    if (p && p->option_count > 0 && p->anchor < limit) l.slots[k] = p;
  }

  // Navigation bar.
  if (flags && (flags->back || flags->forward || flags->address || flags->reload || badge_count > 0)) {
    const auto nbf = static_cast<float>(nb);
    const float slot = 44.0f * s + 6.0f * s;
    float n = flags->address
                  ? base::clamp_or_keep(address_width + 44.0f * s, base::fmin(0.62f * W, 320.0f * s), 0.62f * W)
                  : 59.0f * s + title_width;
    float r = 12.0f * s + n;
    if (flags->back) r = r + 50.0f * s;
    if (flags->forward) r = r + 50.0f * s;
    float t = 0.0f;
    if (flags->reload) {
      t = flags->address ? nbf * slot + r + 50.0f * s : nbf * slot + r + 44.0f * s;
    } else {
      t = nbf * slot + r;
      if (nb == 0) t = t - 6.0f * s;
    }
    if (!flags->address) {
      // A title bar wider than the window plus 24 s on each side takes the excess from its label,
      // which keeps at least 50 s. At s = 1, W = 600, t = 700 and n = 400 the excess is 52,
      // leaving t = 648 and n = 348. Both must shrink together, since the badges and reload are
      // placed from n.
      const float shrink = base::fmin(base::fmax(0.0f, n - 50.0f * s), base::fmax(0.0f, t - (W + 48.0f * s)));
      t = t - shrink;
      n = n - shrink;
    }
    l.nav = Rect{(W - t) / 2.0f + 24.0f * s, 66.0f * s, t, 56.0f * s};
    // x advances only past buttons that exist, so the label closes up to the left when back or
    // forward is absent.
    float x = l.nav.x + 6.0f * s;
    if (flags->back) {
      l.back = Rect{x, 72.0f * s, 44.0f * s, 44.0f * s};
      x = x + 50.0f * s;
    }
    if (flags->forward) {
      l.forward = Rect{x, 72.0f * s, 44.0f * s, 44.0f * s};
      x = x + 50.0f * s;
    }
    l.label = Rect{x, 72.0f * s, n, 44.0f * s};
    for (std::uint64_t i = 0; i < nb; ++i) {
      l.badges[i] = Rect{l.label.x + n + 6.0f * s + static_cast<float>(i) * 50.0f * s, 72.0f * s, 44.0f * s, 44.0f * s};
    }
    if (flags->reload) l.reload = Rect{l.label.x + n + 6.0f * s + nbf * 50.0f * s, 72.0f * s, 44.0f * s, 44.0f * s};
  }

  // Handle and pill, centred on the line c under the window.
  const float c = H + 130.0f * s + 44.0f * s + pill_offset;
  l.handle = Rect{(W - 72.0f * s) / 2.0f + 24.0f * s, c - 13.0f * s, 72.0f * s, 26.0f * s};
  const float tw = title_width + 67.0f * s;
  // The 104 s are two 40 s buttons and four gaps of 6 s.
  const float pw = tw + 104.0f * s;
  l.pill = Rect{(W - pw) / 2.0f + 24.0f * s, c - 26.0f * s, pw, 52.0f * s};
  l.close = Rect{l.pill.x + 6.0f * s, l.pill.y + 6.0f * s, 40.0f * s, 40.0f * s};
  l.title = Rect{l.pill.x + 52.0f * s, l.pill.y + 6.0f * s, tw, 40.0f * s};
  l.more = Rect{l.title.x + tw + 6.0f * s, l.pill.y + 6.0f * s, 40.0f * s, 40.0f * s};

  // Menu, opening upward from the pill.
  const float menu_h = static_cast<float>(menu_rows) * 46.0f * s;
  // The menu is laid out whether or not it is open, because the list pickers take their position
  // from it.
  l.menu = Rect{panel_x(W, 268.0f * s, l.more.x, s), l.pill.y - 8.0f * s - menu_h, 268.0f * s, menu_h};

  // The open picker.
  if (open_slot && l.slots[slot_of(*open_slot)]) {
    const PickerSlot& p = *l.slots[slot_of(*open_slot)];
    const std::uint64_t count = std::min<std::uint64_t>(p.option_count, 5);
    const auto nf = static_cast<float>(count);
    if (*open_slot == PickerKind::Strip) {
      // Cells are 112 s wide with 4 s between them and 6 s at each end: three cells at s = 1 give
      // 336 + 12 + 8 = 356.
      const float width = nf * 112.0f * s + 12.0f * s + (nf - 1.0f) * 4.0f * s;
      const float x = (W - width) / 2.0f + 24.0f * s;
      l.picker = Rect{x, 66.0f * s, width, 56.0f * s};
      for (std::uint64_t i = 0; i < count; ++i) {
        l.options[i] = Rect{x + 6.0f * s + static_cast<float>(i) * 116.0f * s, 72.0f * s, 112.0f * s, 44.0f * s};
      }
      l.desc = Rect{x, 24.0f * s, width, 34.0f * s};
    } else {
      const float x = panel_x(W, 340.0f * s, l.more.x, s);
      // A 44 s heading, 60 s per option and 8 s at the bottom. At s = 1, three options need 232;
      // beside a six-row menu, 276 high, a list anchored at row 3 starts 44 below the menu's top
      // instead of 138.
      const float height = 44.0f * s + nf * 60.0f * s + 8.0f * s;
      // The anchor row's top, pushed up so that the list does not end below the menu.
      const float y = base::fmin(l.menu.y + static_cast<float>(p.anchor) * 46.0f * s,
                                 l.menu.y + static_cast<float>(menu_rows) * 46.0f * s - height);
      l.picker = Rect{x, y, 340.0f * s, height};
      for (std::uint64_t i = 0; i < count; ++i) {
        l.options[i] = Rect{x + 8.0f * s, y + 44.0f * s + static_cast<float>(i) * 60.0f * s, 324.0f * s, 56.0f * s};
      }
    }
  }
  return l;
}

ChromeLayout ChromeLayout::into_fill(std::uint64_t switch_count, bool pin_allowed, float title_width, float s) const {
  ChromeLayout l = *this;
  l.presentation = Presentation::Fill;

  // The pill, re-centred on the old one, carries the switches, then close and more.
  const std::uint64_t k = std::min<std::uint64_t>(switch_count, 8);
  const auto kf = static_cast<float>(k);
  // Switches are 56 s wide and 8 s apart, followed by a 30 s gap before the close button: three at
  // s = 1 take 16 + 168 + 30 = 214. Without switches the gap goes too.
  const float strip = k == 0 ? 0.0f : (kf - 1.0f) * 8.0f * s + kf * 56.0f * s + 30.0f * s;
  const float pw = 40.0f * s + 40.0f * s + 12.0f * s + strip + 8.0f * s;
  const float cx = pill.x + pill.w / 2.0f;
  const float cy = pill.y + pill.h / 2.0f;
  l.pill = Rect{cx - pw / 2.0f, cy - 34.0f * s, pw, 68.0f * s};
  const float u = l.pill.x + 6.0f * s;
  l.switches = {};
  for (std::uint64_t i = 0; i < k; ++i) {
    l.switches[i] = Rect{u + static_cast<float>(i) * 64.0f * s, cy - 28.0f * s, 56.0f * s, 56.0f * s};
  }
  // The middle of the 30 s gap after the last switch.
  l.switch_sep_x = k > 0 ? u + strip - 15.0f * s : 0.0f;
  l.close = Rect{u + strip, cy - 20.0f * s, 40.0f * s, 40.0f * s};
  l.more = Rect{u + strip + 48.0f * s, cy - 20.0f * s, 40.0f * s, 40.0f * s};
  l.title = Rect{};

  // The menu follows the new more button; an open list picker of kind 1 moves with it.
  l.menu.x = panel_x(W, 268.0f * s, l.more.x, s);
  l.menu.y = l.pill.y - 8.0f * s - l.menu.h;
  // Unqualified menu is the original's, so dy is how far the taller pill pushed the menu up.
  const float dy = l.menu.y - menu.y;
  if (open_slot == PickerKind::List && l.picker.w > 0.0f) {
    l.picker.y = l.picker.y + dy;
    for (Rect& o : l.options) {
      // Absent options must stay all zero, so only present ones move.
      if (o.w > 0.0f) o.y = o.y + dy;
    }
  }

  // The navigation bar, once: label mode, an optional pin, the row re-centred.
  if (has_nav() && !nav_filled) {
    if (l.flags) l.flags->address = false;
    const float lw = title_width + 59.0f * s;
    // Where a bar holding just the label would start if centred on the window; the final bar is
    // measured against it.
    const float bar_x = 24.0f * s + (W - (12.0f * s + lw)) / 2.0f;
    l.label = Rect{bar_x + 6.0f * s, 72.0f * s, lw, 44.0f * s};
    float right = right_edge(l.label);
    for (const Rect* r : {&l.forward, &l.back, &l.reload, &l.badges[0], &l.badges[1], &l.badges[2]}) {
      if (r->w > 0.0f) right = base::fmax(right, right_edge(*r));
    }
    if (pin_allowed) l.pin = Rect{right + 6.0f * s, 72.0f * s, 44.0f * s, 44.0f * s};
    float span = 6.0f * s + right;
    if (pin_allowed) span = span + 50.0f * s;
    span = span - bar_x;
    const float e = 12.0f * s + lw;
    // Half of the extra width goes to the left, which keeps the bar centred: at s = 1, a span of
    // 312 against e = 212 shifts everything by -50.
    const float shift = -(span - e) / 2.0f;
    for (Rect* r : {&l.back, &l.forward, &l.label, &l.badges[0], &l.badges[1], &l.badges[2], &l.reload, &l.pin}) {
      if (r->w > 0.0f) r->x = r->x + shift;
    }
    l.nav = Rect{bar_x + shift, 66.0f * s, span, 56.0f * s};
    // Guards against a second call, which would shift the already shifted buttons again.
    l.nav_filled = true;
  }
  return l;
}

}  // namespace vorta::widgets::window_chrome
