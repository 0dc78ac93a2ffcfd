/*
 * Builds the flat list of scene nodes for one window's chrome from its configuration and the
 * current view state. The entry point at the end derives the layout's inputs, computes the layout,
 * switches it to the fill form when asked, and then calls one helper per control in a fixed order.
 * The helpers append to a shared list, a parent before its children, and give children rectangles
 * relative to that parent. A control whose rectangle has zero width is skipped, so the layout
 * decides what exists while the mode, hover and presentation decide what is shown and how it
 * looks.
 */
#include "vorta/widgets/window_chrome_scene.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>

#include "base/num.hpp"

namespace vorta::widgets::window_chrome {
namespace {

using chrome_state::ChromeView;
using chrome_state::Mode;
using scene::NodeKind;
using scene::Panel;
using scene::SceneNode;

using scene::Color;

constexpr Color kIdle = scene::kWhite8;
constexpr Color kHover = scene::kWhite16;
constexpr Color kText = scene::kNearWhite;
constexpr Color kSecondary = scene::kNearWhite55;
constexpr Color kNone = scene::kNone;

scene::Rect rect(const Rect& r) { return {r.x, r.y, r.w, r.h}; }
// r relative to the origin of `parent`.
scene::Rect within(const Rect& r, const Rect& parent) { return {r.x - parent.x, r.y - parent.y, r.w, r.h}; }
// The whole area of a node w x h, as a child's rect.
scene::Rect whole(float w, float h) { return {0.0f, 0.0f, w, h}; }

std::string id_of(std::string_view base, std::string_view suffix) {
  std::string id;
  id.reserve(base.size() + suffix.size());
  id.append(base).append(suffix);
  return id;
}

std::string indexed(std::string_view prefix, std::size_t i, std::string_view suffix = {}) {
  std::string id;
  // Two extra characters cover an index below 100; a longer one merely makes the string grow.
  id.reserve(prefix.size() + 2 + suffix.size());
  id.append(prefix).append(std::to_string(i)).append(suffix);
  return id;
}

// Appends nodes; `hit` nodes are created hittable.
class Scene {
 public:
  explicit Scene(std::size_t reserve) { nodes_.reserve(reserve); }

  // The returned reference points into the vector, so it is good only until the list has to grow.
  // Callers finish setting opacity or glow before they add the next node; keep to that order when
  // adding nodes.
  SceneNode& add(std::string id, std::string_view parent, scene::Rect r, NodeKind kind, bool hit = false) {
    SceneNode& n = nodes_.emplace_back();
    n.id = std::move(id);
    n.parent = std::string(parent);
    n.kind = std::move(kind);
    n.rect = r;
    n.hittable = hit;
    return n;
  }

  // Empties the builder by moving the list out, so it must be the last call.
  std::vector<SceneNode> take() { return std::move(nodes_); }

 private:
  std::vector<SceneNode> nodes_;
};

// An icon by name, or the caller's own path when one is given.
NodeKind icon_or_path(const std::string& path, const std::string& name, float size, Color color) {
  // A path given by the caller wins over the name and carries neither size nor colour from here.
  if (!path.empty()) return scene::Path{path};
  return NodeKind::icon(name, size, color);
}

// Moving counts as inactive although the user is acting, because that mode draws its own single
// bar and returns early.
bool is_active(Mode m) { return m != Mode::Idle && m != Mode::Moving; }

// A navigation button: its panel and its centred icon; nothing when its rectangle is absent.
void nav_button(Scene& out, const Rect& r, const Rect& bar, std::string_view id, std::string_view icon, bool enabled,
                bool hovered, float s) {
  // Written as a negated comparison so that a NaN width is rejected as well.
  if (!(r.w > 0.0f)) return;
  std::string button_id(id);
  // The button is hittable even when disabled; being disabled changes its opacity, not whether it
  // can be hit.
  SceneNode& b = out.add(button_id, "chrome.nav", within(r, bar),
                         Panel{1.0f, 0.5f * r.h, 0.0f, hovered ? kHover : kIdle, kNone}, true);
  b.opacity = enabled ? 1.0f : 0.35f;
  out.add(id_of(id, ".icon"), id, whole(r.w, r.h), NodeKind::icon(icon, 20.0f * s, hovered ? scene::kSelected : kText));
}

// The caller must have checked that c.nav_bar is set, since it is dereferenced at once, and that
// the bar has a width.
void navigation(Scene& out, const ChromeConfig& c, const ChromeView& v, const ChromeLayout& l, float s) {
  const NavBar& nb = *c.nav_bar;
  const Rect& bar = l.nav;
  out.add("chrome.nav", "", rect(bar), Panel{1.0f, bar.h / 2.0f, s, scene::kBlueGrey82, scene::kWhite14});
  // In address mode the back button keeps its place while there is nothing to go back to; it is
  // then dimmed and does not light up under the pointer.
  nav_button(out, l.back, bar, "chrome:nav.back", "chevron.backward", nb.can_back,
             v.hit == chrome_state::kHitBack && nb.can_back, s);
  // Passing true is right because the forward rectangle exists only when can_forward was set while
  // the layout was computed.
  nav_button(out, l.forward, bar, "chrome:nav.fwd", "chevron.forward", true, v.hit == chrome_state::kHitForward, s);

  const Rect& lr = l.label;
  // Ask the layout, not nb.show_address: the fill form clears the layout's flag and re-lays the
  // bar in label mode.
  if (l.flags && l.flags->address) {
    // An inactive address field has no fill even while hovered; an active one has a faint fill
    // that brightens on hover.
    const Color fill = !nb.address_active ? kNone : v.hit == chrome_state::kHitLabel ? kHover : scene::kWhite6;
    out.add("chrome:nav.url", "chrome.nav", within(lr, bar), Panel{1.0f, lr.h / 2.0f, 0.0f, fill, kNone}, true);
    out.add("chrome.nav.url.icon", "chrome:nav.url", {16.0f * s, (lr.h - 16.0f * s) / 2.0f, 16.0f * s, 16.0f * s},
            NodeKind::icon("globe", 16.0f * s, kSecondary));
    out.add("chrome.nav.url.label", "chrome:nav.url", {40.0f * s, 0.0f, lr.w - 56.0f * s, lr.h},
            NodeKind::text(nb.address, 16.0f * s, nb.address_active ? kText : kSecondary, scene::kAlignLeft));
  } else {
    out.add("chrome.nav.label", "chrome.nav", within(lr, bar), Panel{1.0f, lr.h / 2.0f, 0.0f, kNone, kNone});
    out.add("chrome.nav.label.icon", "chrome.nav.label", {12.0f * s, (lr.h - 18.0f * s) / 2.0f, 18.0f * s, 18.0f * s},
            icon_or_path(c.icon_path, c.icon, 18.0f * s, kText));
    // A negative or NaN measured width shows no text box.
    const float text_w = base::clamp(lr.w - 59.0f * s, 0.0f, base::fmax(0.0f, c.title_width));
    out.add("chrome.nav.label.text", "chrome.nav.label", {39.0f * s, 0.0f, text_w, lr.h},
            NodeKind::text(c.title, 15.0f * s, kText, scene::kAlignLeft));
  }

  for (std::size_t i = 0; i < 3 && i < c.badges.size(); ++i) {
    const Rect& r = l.badges[i];
    // The layout fills badges from index 0 without holes, so the first absent one ends the loop.
    if (!(r.w > 0.0f)) break;
    const ChromeBadge& b = c.badges[i];
    const bool hovered = v.hit == chrome_state::kHitBadge && v.hit_index == i;
    // A styled badge keeps its own colour as fill and does not react to hovering.
    const Color fill = b.styled ? b.colour : hovered ? kHover : kIdle;
    const std::string id = indexed("chrome:badge.", i);
    out.add(id, "chrome.nav", within(r, bar), Panel{1.0f, r.h / 2.0f, 0.0f, fill, kNone}, true);
    // Styled: light content, except near-black on amber. Unstyled: the badge's colour tints the
    // content on hover or when tint_icon is set, and it is near-white otherwise.
    const Color ct = b.styled ? (b.colour != scene::kAmber ? kText : scene::kNearBlack)
                              : (hovered || b.tint_icon ? b.colour : kText);
    if (!b.text.empty()) {
      if (b.styled && b.glitch) {
        // The offset is a whole number of pixels and at least one, so the coloured copies never
        // coincide with the main text: s = 0.5 gives 1, s = 2 gives 3. The copies are added before
        // the main text.
        const float d = base::fmax(1.0f, std::round(1.25f * s));
        SceneNode& cyan = out.add(id_of(id, ".text.cyan"), id, {-d, 0.0f, r.w, r.h},
                                  NodeKind::text(b.text, 19.0f * s, scene::kTeal, scene::kAlignCentre));
        cyan.opacity = 0.65f;
        SceneNode& red = out.add(id_of(id, ".text.red"), id, {d, 0.0f, r.w, r.h},
                                 NodeKind::text(b.text, 19.0f * s, scene::kCoral, scene::kAlignCentre));
        red.opacity = 0.65f;
      }
      out.add(id_of(id, ".text"), id, whole(r.w, r.h), NodeKind::text(b.text, 19.0f * s, ct, scene::kAlignCentre));
    } else {
      out.add(id_of(id, ".icon"), id, whole(r.w, r.h), NodeKind::icon(b.icon, 20.0f * s, ct));
    }
    if (b.styled && !b.corner_icon.empty()) {
      // The small icon overhangs the badge's top right corner by 0.3 of its own size, 4.2 s on
      // each side.
      out.add(id_of(id, ".corner"), id, {r.w - 0.7f * 14.0f * s, -0.3f * 14.0f * s, 14.0f * s, 14.0f * s},
              NodeKind::icon(b.corner_icon, 14.0f * s, kText));
    }
  }

  nav_button(out, l.reload, bar, "chrome:nav.reload", "arrow.clockwise", true, v.hit == chrome_state::kHitReload, s);
  // The pin looks hovered for as long as the chrome is pinned. Its rectangle is absent outside the
  // fill presentation, and then nothing is added.
  nav_button(out, l.pin, bar, "chrome:nav.pin", "pin.fill", true, v.hit == chrome_state::kHitPin || c.pinned, s);
}

// While the title is pressed, the close and more buttons fade and ignore hovering, and the title's
// icon changes to arrows. In the fill presentation the title is absent and the switches take its
// room.
void pill(Scene& out, const ChromeConfig& c, const ChromeView& v, const ChromeLayout& l, float s) {
  const bool pressed = v.mode == Mode::TitlePressed;
  const Rect& p = l.pill;
  out.add("chrome.pill", "", rect(p),
          Panel{1.0f, p.h / 2.0f, s, v.presentation == Presentation::Fill ? scene::kBlueGrey82 : scene::kPillFill,
                scene::kWhite14});

  const bool close_hovered = v.hit == chrome_state::kHitClose && !pressed;
  SceneNode& close = out.add("chrome:close", "chrome.pill", within(l.close, p),
                             Panel{1.0f, 20.0f * s, 0.0f, close_hovered ? kHover : kIdle, kNone}, true);
  close.opacity = pressed ? 0.3f : 1.0f;
  out.add("chrome.close.icon", "chrome:close", whole(l.close.w, l.close.h),
          NodeKind::icon("xmark", 17.0f * s, close_hovered ? scene::kDanger : kText));

  if (l.title.w > 0.0f) {
    const Color fill = pressed ? kText : v.hit == chrome_state::kHitTitle ? kHover : kIdle;
    // The pressed title uses the bright text colour at 0.22 alpha rather than one of the button
    // fills.
    out.add("chrome:title", "chrome.pill", within(l.title, p),
            Panel{pressed ? 0.22f : 1.0f, 20.0f * s, 0.0f, fill, kNone}, true);
    const scene::Rect icon_rect{20.0f * s, (40.0f * s - 18.0f * s) / 2.0f, 18.0f * s, 18.0f * s};
    out.add("chrome.title.icon", "chrome:title", icon_rect,
            pressed ? NodeKind::icon("arrow.up.and.down.and.arrow.left.and.right", 18.0f * s, kText)
                    : icon_or_path(c.icon_path, c.icon, 18.0f * s, kText));
    out.add("chrome.title.label", "chrome:title", {47.0f * s, 0.0f, c.title_width, 40.0f * s},
            NodeKind::text(c.title, 15.0f * s, kText, scene::kAlignLeft));
  }

  // The more button stays lit while its menu is open, wherever the pointer is.
  const bool lit = !pressed && (v.mode == Mode::MenuOpen || v.hit == chrome_state::kHitMore);
  SceneNode& more = out.add("chrome:more", "chrome.pill", within(l.more, p),
                            Panel{1.0f, 20.0f * s, 0.0f, lit ? kHover : kIdle, kNone}, true);
  more.opacity = pressed ? 0.3f : 1.0f;
  out.add("chrome.more.icon", "chrome:more", whole(l.more.w, l.more.h),
          NodeKind::icon("ellipsis", 17.0f * s, lit ? scene::kSelected : kText));

  if (l.switch_sep_x > 0.0f) {
    // switch_sep_x is the centre of the line in canvas pixels: subtracting s, half its 2 s width,
    // gives the left edge, and subtracting p.x makes it relative to the pill.
    out.add("chrome.switch.sep", "chrome.pill", {l.switch_sep_x - s - p.x, 0.15f * p.h, 2.0f * s, 0.7f * p.h},
            Panel{1.0f, s, 0.0f, scene::kWhite14, kNone});
  }

  // The layout holds at most 8 switch rectangles; further switches are not drawn.
  for (std::size_t i = 0; i < 8 && i < c.switches.size(); ++i) {
    const Rect& r = l.switches[i];
    if (!(r.w > 0.0f)) break;
    const ChromeSwitch& sw = c.switches[i];
    const bool hovered = v.hit == chrome_state::kHitSwitch && v.hit_index == i;
    const std::string id = indexed("chrome:switch.", i);
    out.add(id, "chrome.pill", within(r, p), Panel{1.0f, r.h / 2.0f, 0.0f, hovered ? kHover : kIdle, kNone}, true);
    out.add(id_of(id, ".icon"), id, whole(r.w, r.h), icon_or_path(sw.icon_path, sw.icon, 0.45f * r.w, kText));
    // The on state is a ring over the button rather than a fill, so it stays visible together with
    // the hover fill.
    if (sw.on) {
      out.add(id_of(id, ".ring"), id, whole(r.w, r.h), Panel{1.0f, r.h / 2.0f, 2.0f * s, kNone, scene::kAmber});
    }
  }
}

// Draws a quarter ring around each bottom corner of the window. Each side has its own hover state,
// progress and offset, and a side counts as grabbed when the mode says it is being resized.
void arcs(Scene& out, const ChromeView& v, float W, float H, float s) {
  // X scales with the window's width alone, not with s: 28 at W = 1920, 14 at W = 960.
  const float X = W / 1920.0f * 28.0f;
  const bool minimal = v.presentation == Presentation::Minimal;
  for (int side = 0; side < 2; ++side) {
    const bool left = side == 0;
    const chrome_state::Arc& a = left ? v.arc_left : v.arc_right;
    const bool grabbed = v.mode == (left ? Mode::ResizingLeft : Mode::ResizingRight);
    // In the minimal presentation an arc appears only while it is hovered or grabbed.
    if (minimal && !grabbed && !a.hovered) continue;
    const float thickness = grabbed || a.hovered ? 4.0f * s : 3.0f * s;
    // The centre lies X inside the corner in both directions, then moves by the arc's own dx and
    // dy.
    const float cx = (left ? 24.0f * s + X : 24.0f * s + W - X) + a.dx;
    const float cy = 130.0f * s + H - X + a.dy;
    // Progress pushes the ring outward: at W = 1920 and s = 1 the radius runs from 34 at progress
    // 0 to 36 at progress 1.
    const float radius = X + 6.0f * s + 2.0f * s * a.progress;
    // The node's square reaches a full thickness beyond the radius, which leaves room for the
    // stroke.
    const float half = radius + thickness;
    constexpr float kPi = std::numbers::pi_v<float>;
    scene::Arc arc;
    arc.radius = radius;
    // With y pointing down, 0 to pi/2 is the lower right quarter and pi/2 to pi the lower left
    // one.
    arc.start = left ? kPi / 2.0f : 0.0f;
    arc.end = left ? kPi : kPi / 2.0f;
    arc.thickness = thickness;
    arc.color = a.hovered && !grabbed ? scene::kSelected : kText;
    SceneNode& n =
        out.add(left ? "chrome.arcL" : "chrome.arcR", "", {cx - half, cy - half, 2.0f * half, 2.0f * half}, arc);
    // An arc that is not grabbed reaches full opacity at progress 0.625 and is transparent at 0; a
    // grabbed one ignores progress.
    n.opacity = grabbed ? 0.95f : base::clamp(1.6f * a.progress, 0.0f, 1.0f);
    n.glow = grabbed ? 12.0f * s : 0.0f;
  }
}

// Draws one row per menu item. The row height must equal the 46 s used by the layout, which also
// sized the panel for c.menu.size() rows; changing one of them alone would separate the drawn rows
// from the panel.
void menu(Scene& out, const ChromeConfig& c, const ChromeView& v, const ChromeLayout& l, float s) {
  out.add("chrome.menu", "", rect(l.menu), Panel{1.0f, 24.0f * s, s, scene::kBlueGrey82, scene::kWhite14});
  const float row_h = 46.0f * s;
  for (std::size_t i = 0; i < c.menu.size(); ++i) {
    const ChromeMenuItem& item = c.menu[i];
    const bool hovered = v.hit == chrome_state::kHitMenuRow && v.hit_index == i;
    // The hittable row has the colon form of the id, its parts the dotted form.
    const std::string id = indexed("chrome:menu.", i);
    const std::string prefix = indexed("chrome.menu.", i);
    out.add(id, "chrome.menu", {0.0f, static_cast<float>(i) * row_h, 268.0f * s, row_h},
            Panel{1.0f, 0.0f, 0.0f, hovered ? kHover : kNone, kNone}, true);
    out.add(id_of(prefix, ".label"), id, {16.0f * s, 0.0f, 178.0f * s, row_h},
            NodeKind::text(item.label, 14.5f * s, item.danger ? scene::kDanger : kText, scene::kAlignLeft));
    out.add(id_of(prefix, ".icon"), id, {234.0f * s, 14.0f * s, 18.0f * s, 18.0f * s},
            NodeKind::icon(item.icon, 18.0f * s, item.danger ? scene::kDanger : kSecondary));
    // An item without a toggle value gets no switch at all, whereas a value of false draws one in
    // the off position.
    if (item.toggle) {
      const bool on = *item.toggle;
      const std::string toggle = id_of(prefix, ".toggle");
      out.add(toggle, id, {184.0f * s, 11.5f * s, 38.0f * s, 23.0f * s},
              Panel{1.0f, 11.5f * s, 0.0f, on ? scene::kAmber : scene::kWhite14, kNone});
      // The knob keeps 2.5 s from the nearer end in both positions: 38 s - 18 s - 2.5 s = 17.5 s
      // when on.
      out.add(id_of(prefix, ".knob"), toggle, {on ? 17.5f * s : 2.5f * s, 2.5f * s, 18.0f * s, 18.0f * s},
              Panel{1.0f, 9.0f * s, 0.0f, kText, kNone});
    }
    if (!item.value.empty()) {
      // A 64 s box ending 8 s left of the toggle, or of the icon without one.
      const float right = (item.toggle ? 184.0f * s : 234.0f * s) - 8.0f * s;
      out.add(id_of(prefix, ".value"), id, {right - 64.0f * s, 0.0f, 64.0f * s, row_h},
              NodeKind::text(item.value, 13.5f * s, kSecondary, scene::kAlignRight));
    }
    // Separators are children of the menu, not of the row, so their y counts from the menu's top.
    // The last row has none.
    if (i + 1 < c.menu.size()) {
      out.add(id_of(prefix, ".sep"), "chrome.menu", {16.0f * s, static_cast<float>(i + 1) * row_h, 236.0f * s, s},
              Panel{1.0f, 0.0f, 0.0f, scene::kWhite14, kNone});
    }
  }
}

// The art of one option, as children of `option`, in a box aw x ah centred on (cx, cy).
void picker_art(Scene& out, const PickerOption& o, const std::string& option, float cx, float cy, float aw, float ah,
                float u) {
  const float p = o.art_param;
  if (o.art == 0) {
    // Stacked layers, spread by the depth p in [0, 1] (NaN: none).
    const float depth = base::fmin(base::fmax(p, 0.0f), 1.0f) * 5.0f * u;
    struct Layer {
      float shift;
      float alpha;
      Color fill;
    };
    constexpr Layer kLayers[3] = {
        {-1.0f, 0.55f, scene::kTeal}, {0.0f, 0.45f, scene::kNearWhite}, {1.0f, 1.0f, scene::kViolet}};
    for (std::size_t k = 0; k < 3; ++k) {
      const Layer& ly = kLayers[k];
      out.add(indexed(option + ".layer", k), option,
              {cx - 8.0f * u + ly.shift * depth, cy - 5.5f * u + ly.shift * depth / 2.0f, 16.0f * u, 11.0f * u},
              Panel{ly.alpha, 3.0f * u, 0.0f, ly.fill, kNone});
    }
    return;
  }
  if (o.art == 1) {
    // The parameter acts as a factor on 13 u, so the letter ranges from 6.5 u to 26 u.
    const float size = base::fmin(base::fmax(p, 0.5f), 2.0f) * 13.0f * u;  // NaN: the smallest
    out.add(id_of(option, ".art"), option, {cx - aw / 2.0f, cy - ah / 2.0f, aw, ah},
            NodeKind::text("A", size, kText, scene::kAlignCentre));
    return;
  }
  // The side of the square the outline must fit in, keeping 5 u free above and below.
  const float m0 = base::fmin(aw, ah - 10.0f * u);
  // p is width over height, and the longer side gets m0: with m0 = 34, p = 2 gives 34 x 17 and p =
  // 0.5 gives 17 x 34. The comparison is false for NaN, which falls through to the corner marks.
  if (p > 0.0f) {
    const float w = p >= 1.0f ? m0 : p * m0;
    const float h = p >= 1.0f ? m0 / p : m0;
    out.add(id_of(option, ".art"), option, {cx - w / 2.0f, cy - h / 2.0f, w, h},
            Panel{1.0f, 2.5f * u, 1.5f * u, kNone, kText});
    return;
  }
  // No ratio (zero, negative or NaN): four corner marks on a centred box.
  const float bw = m0;
  const float bh = 0.7f * m0;
  const float bx = cx - bw / 2.0f;
  const float by = cy - bh / 2.0f;
  const float len = 6.0f * u;
  const float th = 1.5f * u;
  const Panel mark{1.0f, 0.0f, 0.0f, kText, kNone};
  // k counts the corners: 0 top left, 1 top right, 2 bottom left, 3 bottom right. This loop adds
  // the horizontal strokes and the next one the vertical strokes, which meet in the corners.
  for (std::size_t k = 0; k < 4; ++k) {
    const bool right = k % 2 == 1;
    const bool bottom = k >= 2;
    out.add(indexed(option + ".art.h", k), option, {right ? bx + bw - len : bx, bottom ? by + bh - th : by, len, th},
            mark);
  }
  for (std::size_t k = 0; k < 4; ++k) {
    const bool right = k % 2 == 1;
    const bool bottom = k >= 2;
    out.add(indexed(option + ".art.v", k), option, {right ? bx + bw - th : bx, bottom ? by + bh - len : by, th, len},
            mark);
  }
}

// The option's panel: selected in the accent, hovered lighter, else bare.
Panel option_panel(const ChromePicker& pk, const ChromeView& v, std::size_t i, float radius, float selected_alpha,
                   float s) {
  // Selection is tested first, so hovering the selected option does not change its panel.
  if (i == pk.selected) return Panel{selected_alpha, radius, 1.5f * s, pk.accent, pk.accent};
  const bool hovered = v.hit == chrome_state::kHitPickerOption && v.hit_index == i;
  return Panel{1.0f, radius, 0.0f, hovered ? kHover : kNone, kNone};
}

// Draws either a vertical list with a heading, where descriptions stand in the rows, or a
// horizontal strip with one description box above it. l must come from the same picker, because
// its rectangles are matched to the options by index.
void picker(Scene& out, const ChromePicker& pk, const ChromeView& v, const ChromeLayout& l, float s) {
  const Rect& panel = l.picker;
  // Five is the size of the layout's option array.
  const std::size_t count = std::min<std::size_t>(pk.options.size(), 5);
  if (pk.kind != PickerKind::Strip) {
    out.add("chrome.picker", "", rect(panel), Panel{1.0f, 18.0f * s, s, scene::kBlueGrey82, scene::kWhite14});
    out.add("chrome.picker.title", "chrome.picker", {16.0f * s, 0.0f, 308.0f * s, 44.0f * s},
            NodeKind::text(pk.title, 14.0f * s, kSecondary, scene::kAlignLeft));
    for (std::size_t i = 0; i < count; ++i) {
      const Rect& r = l.options[i];
      if (!(r.w > 0.0f)) break;
      const PickerOption& o = pk.options[i];
      const bool selected = i == pk.selected;
      const std::string id = indexed("chrome:picker.", i);
      out.add(id, "chrome.picker", within(r, panel), option_panel(pk, v, i, 12.0f * s, 0.18f, s), true);
      // The art box starts 14 s from the row's left edge and is 34 s wide, hence a centre at 31 s;
      // the label begins at 60 s.
      picker_art(out, o, id, 14.0f * s + 17.0f * s, r.h / 2.0f, 34.0f * s, r.h, s);
      out.add(id_of(id, ".label"), id, {60.0f * s, 6.0f * s, 224.0f * s, 0.48f * 56.0f * s},
              NodeKind::text(o.label, 16.0f * s, selected ? pk.accent : kText, scene::kAlignLeft));
      if (!o.description.empty()) {
        out.add(id_of(id, ".desc"), id, {60.0f * s, 0.5f * 56.0f * s, 224.0f * s, 0.42f * 56.0f * s},
                NodeKind::text(o.description, 12.5f * s, kSecondary, scene::kAlignLeft));
      }
      if (selected) {
        // The check mark ends 14 s before the row's right edge. At s = 1 it starts at 295 in a row
        // 324 wide, clear of the label that ends at 284.
        out.add(id_of(id, ".check"), id, {r.w - 14.0f * s - 15.0f * s, (r.h - 15.0f * s) / 2.0f, 15.0f * s, 15.0f * s},
                NodeKind::icon("checkmark", 15.0f * s, pk.accent));
      }
    }
    return;
  }

  out.add("chrome.picker", "", rect(panel), Panel{1.0f, panel.h / 2.0f, s, scene::kBlueGrey82, scene::kWhite14});
  for (std::size_t i = 0; i < count; ++i) {
    const Rect& r = l.options[i];
    if (!(r.w > 0.0f)) break;
    const PickerOption& o = pk.options[i];
    const std::string id = indexed("chrome:picker.", i);
    out.add(id, "chrome.picker", within(r, panel), option_panel(pk, v, i, r.h / 2.0f, 0.28f, s), true);
    // The strip's art is 24 s wide from 14 s to 38 s, leaving 10 s before the label.
    picker_art(out, o, id, 26.0f * s, r.h / 2.0f, 24.0f * s, r.h, s);
    out.add(id_of(id, ".label"), id, {48.0f * s, 0.0f, 56.0f * s, 44.0f * s},
            NodeKind::text(o.label, 15.0f * s, kText, scene::kAlignLeft));
  }
  // The description of the hovered option, else of the selected one.
  const std::size_t shown = v.hit == chrome_state::kHitPickerOption ? v.hit_index : pk.selected;
  // An index past the options, hovered or selected, shows no description box instead of reading
  // outside the list.
  if (shown < pk.options.size()) {
    const Rect& d = l.desc;
    out.add("chrome.picker.desc", "", rect(d), Panel{1.0f, 17.0f * s, 0.0f, scene::kBlueGrey82, kNone});
    out.add("chrome.picker.desc.text", "chrome.picker.desc", {14.0f * s, 0.0f, d.w - 28.0f * s, d.h},
            NodeKind::text(pk.options[shown].description, 14.0f * s, kText, scene::kAlignCentre));
  }
}

// Layout and drawing both look pickers up through here, so with duplicates of a kind they agree on
// the first one. The pointer refers into the given vector; null means there is none.
const ChromePicker* first_of_kind(const std::vector<ChromePicker>& pickers, PickerKind kind) {
  for (const ChromePicker& p : pickers) {
    if (p.kind == kind) return &p;
  }
  return nullptr;
}

}  // namespace

// Mode and presentation are separate: the mode says what the user is doing, the presentation which
// style applies, and the conditions below combine the two. Nothing is kept between calls.
std::vector<SceneNode> window_chrome_scene(const ChromeConfig& c, const ChromeView& v, float W, float H, float s) {
  // The layout's inputs.
  std::optional<NavFlags> flags;
  float address_width = 0.0f;
  if (c.nav_bar) {
    const NavBar& nb = *c.nav_bar;
    // Back stays in the bar in address mode even when it cannot be used, while forward disappears
    // as soon as it cannot be used.
    flags = NavFlags{nb.show_back && (nb.show_address || nb.can_back), nb.show_forward && nb.can_forward,
                     nb.show_address, nb.show_reload};
    address_width = nb.address_width;
  }
  PickerSlots slots{};
  for (PickerKind k : {PickerKind::Strip, PickerKind::List, PickerKind::SecondList}) {
    if (const ChromePicker* p = first_of_kind(c.pickers, k))
      slots[slot_of(k)] = PickerSlot{p->options.size(), p->anchor, p->flag};
  }
  // v.picker counts only in the picker mode; in other modes the layout is told that nothing is
  // open.
  const auto open_slot = v.mode == Mode::PickerOpen ? std::optional(v.picker) : kNoPicker;
  ChromeLayout l = chrome_layout(flags, c.menu.size(), c.badges.size(), slots, open_slot, W, H, s, c.title_width,
                                 address_width, c.pill_offset);
  // The minimal presentation uses the normal layout and differs only in what is drawn.
  if (v.presentation == Presentation::Fill) l = l.into_fill(c.switches.size(), c.pin_allowed, c.title_width, s);

  // Room for the most this view can draw, so the list grows without moving: the handle, the navigation bar
  // (3 buttons and the pin, the label or address, 3 badges), the pill with its switches, the arcs, and the menu
  // or the picker.
  std::size_t room = 4 + 1 + 4 * 2 + 3 + 3 * 5 + 9 + 3 * std::min<std::size_t>(c.switches.size(), 8);
  if (v.mode == Mode::MenuOpen) room += 1 + 7 * c.menu.size();
  // One option can take 11 nodes: its panel, eight corner strokes, a label and a description. The
  // check mark occurs once and is covered by the 4.
  if (v.mode == Mode::PickerOpen) room += 4 + 5 * 11;
  Scene out(v.mode == Mode::Moving ? 1 : room);

  if (v.mode == Mode::Moving) {
    // Only the wide bar under the window that is being moved.
    const float bw = base::fmax(0.42f * W, 150.0f * s);
    const float centre = l.handle.y + l.handle.h / 2.0f;
    SceneNode& bar = out.add("chrome.handle", "", {(W - bw) / 2.0f + 24.0f * s, centre - 4.0f * s, bw, 8.0f * s},
                             Panel{1.0f, 4.0f * s, 0.0f, kText, kNone});
    bar.opacity = 0.92f;
    bar.glow = 14.0f * s;
    return out.take();
  }

  const bool active = is_active(v.mode);
  const bool fill = v.presentation == Presentation::Fill;
  const bool minimal = v.presentation == Presentation::Minimal;
  // Handle and pill exclude each other through this flag; when the pill is hidden or not expanded,
  // the handle can stand in for it.
  const bool pill_shown = !c.hide_pill && v.expanded && active;

  // 1. The handle, while the pill is not shown.
  if (!fill && !pill_shown && (!minimal || active)) {
    const Rect& h = l.handle;
    out.add("chrome.handle", "", rect(h), Panel{1.0f, 13.0f * s, s, scene::kPillFill, scene::kWhite14});
    SceneNode& dots =
        out.add("chrome.handle.dots", "chrome.handle", whole(h.w, h.h), NodeKind::icon("ellipsis", 16.0f * s, kText));
    dots.opacity = 0.85f;
  }

  // 2. The navigation bar; an open picker panel takes its place.
  const bool picker_panel = v.mode == Mode::PickerOpen && l.picker.w > 0.0f;
  // The fill presentation shows the bar on request or while pinned, the minimal one only in an
  // active mode.
  if (c.nav_bar && l.nav.w > 0.0f && !picker_panel && (!fill || v.nav || c.pinned) && (!minimal || active)) {
    navigation(out, c, v, l, s);
  }

  // 3. The pill.
  if (pill_shown) pill(out, c, v, l, s);

  // 4. The resize arcs.
  if (active && v.mode != Mode::TitlePressed && !fill) arcs(out, v, W, H, s);

  // 5. The menu.
  if (v.mode == Mode::MenuOpen && !c.menu.empty()) menu(out, c, v, l, s);

  // 6. The open picker.
  if (v.mode == Mode::PickerOpen && l.picker.w > 0.0f) {
    if (const ChromePicker* p = first_of_kind(c.pickers, v.picker)) picker(out, *p, v, l, s);
  }
  return out.take();
}

}  // namespace vorta::widgets::window_chrome
