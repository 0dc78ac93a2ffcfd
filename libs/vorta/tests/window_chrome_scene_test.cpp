/*
 * Builds the scene nodes of a window's chrome from a configuration and a view state, then looks
 * nodes up by id and compares their places, colours and opacity. The tests start from full_config
 * and view_in, change the few fields they are about, and call window_chrome_scene again for each
 * state. Root rectangles are in canvas pixels, where the window's corner lies at (48, 260), that
 * is 24 s and 130 s; child rectangles are relative to their parent. Expected sizes are written for
 * scale 2 unless a test passes another one, so 80 stands for 40 s.
 */
#include "vorta/widgets/window_chrome_scene.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "vorta/testing/scene_print.hpp"

namespace {

using namespace vorta::widgets::window_chrome;
using vorta::chrome_state::ChromeView;
using vorta::chrome_state::Mode;
namespace scene = vorta::scene;
using scene::SceneNode;

// A window 1200 x 675 at scale 2 (every size below is a sum of halves, hence exact).
constexpr float kW = 1200;
constexpr float kH = 675;
constexpr float kS = 2;

// Everything a chrome can hold: a label-mode navigation bar with back, forward and reload, a styled glitch
// badge and a plain tinted one, a four-row menu (a value row, a toggle row with a value, a danger row), a strip
// picker under badge 1, a list picker beside row 2, two switches and the pin.
ChromeConfig full_config() {
  ChromeConfig c;
  c.title = "Docs";
  c.icon = "note.text";
  c.title_width = 120;
  // Each row holds a label, an icon, a value text, a number, the danger flag and an optional
  // toggle. The toggle has three states: nullopt draws none, while true and false both draw one.
  c.menu = {
      {"Centrar", "dot.viewfinder", "", 80, false, std::nullopt},
      {"Zoom", "magnifyingglass", "125 %", 60, false, std::nullopt},
      {"Teatro", "tv", "16:9", 70, false, true},
      {"Cerrar", "xmark", "", 60, true, std::nullopt},
  };
  // Badge 0 shows text and has both the glitch and the styled flag; badge 1 shows only an icon and
  // is tinted. Between them they reach the two ways a badge is drawn.
  c.badges = {
      {"", "REC", "record.circle", false, true, true, scene::kCoral},
      {"sparkle", "", "", true, false, false, scene::kTeal},
  };
  ChromePicker strip;
  strip.title = "Capas";
  // The last number is the depth of the layer drawing, from 0 (stacked) to 1 (fully spread). The
  // third option has no description and is the selected one, which the strip test relies on.
  strip.options = {{"Una", "Una capa", 0, 0}, {"Dos", "Dos capas", 0, 0.5f}, {"Tres", "", 0, 1}};
  strip.kind = PickerKind::Strip;
  strip.accent = scene::kBlue;
  strip.anchor = 1;
  strip.selected = 2;
  ChromePicker list;
  list.title = "Formato";
  // The third field picks the drawing and the fourth is read accordingly: the depth for layers
  // (0), the size factor for a letter (1), width over height for a frame (2). A ratio of 0 means
  // no fixed ratio and draws corner marks.
  list.options = {{"Capas", "", 0, 1},
                  {"Texto", "Letra grande", 1, 2},
                  {"Ancho", "", 2, 16.0f / 9.0f},
                  {"Alto", "", 2, 0.5f},
                  {"Libre", "", 2, 0}};
  list.kind = PickerKind::List;
  list.accent = scene::kViolet;
  list.anchor = 2;
  list.selected = 1;
  c.pickers = {strip, list};
  // The first switch is on and has only an icon name; the second is off and also has a path, which
  // takes the place of its icon name.
  c.switches = {{"sun.max", "", true}, {"moon.fill", "M 0 0 L 100 100 Z", false}};
  c.nav_bar = NavBar{"", 0, true, true, false, false, true, true, true};
  c.pin_allowed = true;
  return c;
}

// Sets expanded because the pill is drawn only with it; a test that wants the handle in hover mode
// clears it. The nav flag, the hit and the arcs keep their defaults until a test sets them.
ChromeView view_in(Mode mode, Presentation presentation = Presentation::Normal) {
  ChromeView v;
  v.window = 7;
  v.mode = mode;
  v.presentation = presentation;
  v.expanded = true;
  return v;
}

// Returns a pointer into the given vector, or null when the id is absent. The pointer lasts only
// as long as that vector's contents, so a test must not use it after assigning a new scene to the
// same variable.
const SceneNode* find(const std::vector<SceneNode>& nodes, const std::string& id) {
  for (const SceneNode& n : nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

// Like find, but an absent id is recorded as a failure and a blank static node is returned. The
// test can then run on and report its other mismatches instead of dereferencing null.
const SceneNode& get(const std::vector<SceneNode>& nodes, const std::string& id) {
  const SceneNode* n = find(nodes, id);
  if (n == nullptr) {
    ADD_FAILURE() << "no node " << id;
    static const SceneNode kMissing;
    return kMissing;
  }
  return *n;
}

// A node of another kind yields a panel with negative opacity, radius and border, so comparing it
// with an expected panel fails rather than crashes.
const scene::Panel& panel(const SceneNode& n) {
  static const scene::Panel kNotPanel{-1, -1, -1, scene::Color{255}, scene::Color{255}};
  const scene::Panel* p = n.kind.get<scene::Panel>();
  return p != nullptr ? *p : kNotPanel;
}

// Reads the colour of a text, an icon or an arc. Panels and paths fall through to the last line,
// so a panel's colour has to be read through panel(...).fill.
scene::Color color(const SceneNode& n) {
  if (const auto* t = n.kind.get<scene::Text>()) return t->color;
  if (const auto* i = n.kind.get<scene::Icon>()) return i->color;
  if (const auto* a = n.kind.get<scene::Arc>()) return a->color;
  return scene::Color{255};
}

// Ids are unique and every parent comes before its children.
void expect_well_formed(const std::vector<SceneNode>& nodes) {
  std::set<std::string> seen;
  for (const SceneNode& n : nodes) {
    // The parent is looked up before the node's own id is inserted, so a node naming itself as
    // parent fails too. An empty parent marks a root.
    EXPECT_TRUE(n.parent.empty() || seen.count(n.parent)) << n.id << " before its parent " << n.parent;
    EXPECT_TRUE(seen.insert(n.id).second) << "repeated id " << n.id;
  }
}

// Pins the whole node list: ids, parents, order and which nodes take hits. Adding, removing or
// reordering a node in the scene has to be matched in the table.
TEST(WindowChromeScene, GoldenFullConfigurationWithTheMenuOpen) {
  ChromeView v = view_in(Mode::MenuOpen);
  v.hit = vorta::chrome_state::kHitMenuRow;
  v.hit_index = 1;
  const auto nodes = window_chrome_scene(full_config(), v, kW, kH, kS);
  struct Want {
    const char* id;
    const char* parent;
    int hittable;
  };
  // The nodes that take hits all have ids starting with "chrome:", but the reverse does not hold:
  // "chrome:nav.back.icon" takes none. A separator hangs from the menu rather than from its row,
  // and the last row has none.
  const Want want[] = {
      {"chrome.nav", "", 0},
      {"chrome:nav.back", "chrome.nav", 1},
      {"chrome:nav.back.icon", "chrome:nav.back", 0},
      {"chrome:nav.fwd", "chrome.nav", 1},
      {"chrome:nav.fwd.icon", "chrome:nav.fwd", 0},
      {"chrome.nav.label", "chrome.nav", 0},
      {"chrome.nav.label.icon", "chrome.nav.label", 0},
      {"chrome.nav.label.text", "chrome.nav.label", 0},
      {"chrome:badge.0", "chrome.nav", 1},
      {"chrome:badge.0.text.cyan", "chrome:badge.0", 0},
      {"chrome:badge.0.text.red", "chrome:badge.0", 0},
      {"chrome:badge.0.text", "chrome:badge.0", 0},
      {"chrome:badge.0.corner", "chrome:badge.0", 0},
      {"chrome:badge.1", "chrome.nav", 1},
      {"chrome:badge.1.icon", "chrome:badge.1", 0},
      {"chrome:nav.reload", "chrome.nav", 1},
      {"chrome:nav.reload.icon", "chrome:nav.reload", 0},
      {"chrome.pill", "", 0},
      {"chrome:close", "chrome.pill", 1},
      {"chrome.close.icon", "chrome:close", 0},
      {"chrome:title", "chrome.pill", 1},
      {"chrome.title.icon", "chrome:title", 0},
      {"chrome.title.label", "chrome:title", 0},
      {"chrome:more", "chrome.pill", 1},
      {"chrome.more.icon", "chrome:more", 0},
      {"chrome.arcL", "", 0},
      {"chrome.arcR", "", 0},
      {"chrome.menu", "", 0},
      {"chrome:menu.0", "chrome.menu", 1},
      {"chrome.menu.0.label", "chrome:menu.0", 0},
      {"chrome.menu.0.icon", "chrome:menu.0", 0},
      {"chrome.menu.0.sep", "chrome.menu", 0},
      {"chrome:menu.1", "chrome.menu", 1},
      {"chrome.menu.1.label", "chrome:menu.1", 0},
      {"chrome.menu.1.icon", "chrome:menu.1", 0},
      {"chrome.menu.1.value", "chrome:menu.1", 0},
      {"chrome.menu.1.sep", "chrome.menu", 0},
      {"chrome:menu.2", "chrome.menu", 1},
      {"chrome.menu.2.label", "chrome:menu.2", 0},
      {"chrome.menu.2.icon", "chrome:menu.2", 0},
      {"chrome.menu.2.toggle", "chrome:menu.2", 0},
      {"chrome.menu.2.knob", "chrome.menu.2.toggle", 0},
      {"chrome.menu.2.value", "chrome:menu.2", 0},
      {"chrome.menu.2.sep", "chrome.menu", 0},
      {"chrome:menu.3", "chrome.menu", 1},
      {"chrome.menu.3.label", "chrome:menu.3", 0},
      {"chrome.menu.3.icon", "chrome:menu.3", 0},
  };
  // Has to be an ASSERT: the loop below indexes want by the size of nodes and would run past its
  // end if the scene had more.
  ASSERT_EQ(nodes.size(), std::size(want));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i].id, want[i].id) << i;
    EXPECT_EQ(nodes[i].parent, want[i].parent) << want[i].id;
    EXPECT_EQ(nodes[i].hittable, want[i].hittable) << want[i].id;
  }
  expect_well_formed(nodes);

  // Places come from the layout: roots in canvas pixels, children relative to their parent.
  const ChromeLayout l = chrome_layout(NavFlags{true, true, false, true}, 4, 2, {}, kNoPicker, kW, kH, kS, 120, 0, 0);
  EXPECT_EQ(get(nodes, "chrome.nav").rect, (scene::Rect{l.nav.x, l.nav.y, l.nav.w, l.nav.h}));
  // The layout gives canvas positions, so the pill's corner is subtracted to get the place inside
  // the pill. The button is 40 s = 80 on each side.
  EXPECT_EQ(get(nodes, "chrome:close").rect, (scene::Rect{l.close.x - l.pill.x, l.close.y - l.pill.y, 80, 80}));
  // Four rows of 46 s = 92 make the height 368. Row 1 therefore starts at 92, and so does the
  // separator under row 0, inset by 32 on both sides: 536 - 64 = 472.
  EXPECT_EQ(get(nodes, "chrome.menu").rect, (scene::Rect{l.menu.x, l.menu.y, 536, 368}));
  EXPECT_EQ(get(nodes, "chrome:menu.1").rect, (scene::Rect{0, 92, 536, 92}));
  EXPECT_EQ(get(nodes, "chrome.menu.0.sep").rect, (scene::Rect{32, 92, 472, 2}));
  // The hovered row is lit; the more button is lit while its menu is open.
  EXPECT_EQ(panel(get(nodes, "chrome:menu.1")).fill, scene::kWhite16);
  EXPECT_EQ(panel(get(nodes, "chrome:menu.0")).fill, scene::kNone);
  EXPECT_EQ(panel(get(nodes, "chrome:more")).fill, scene::kWhite16);
  EXPECT_EQ(color(get(nodes, "chrome.more.icon")), scene::kAmber);
  // The radius 52 is the 40 radius of the round buttons plus the 12 px around them, which makes
  // the pill's ends half circles.
  EXPECT_EQ(panel(get(nodes, "chrome.pill")), (scene::Panel{1, 52, 2, scene::kPillFill, scene::kWhite14}));
}

// While the window is being moved, the bar is the only node, whether or not the pill is hidden.
TEST(WindowChromeScene, MovingDrawsOnlyTheWideBar) {
  for (const bool hide_pill : {false, true}) {
    ChromeConfig c = full_config();
    c.hide_pill = hide_pill;
    ChromeView v = view_in(Mode::Moving);
    // Asks for the navigation bar and a hovered arc, both of which would add nodes in other modes,
    // to show that moving overrides them.
    v.nav = true;
    v.arc_left.hovered = true;
    const auto nodes = window_chrome_scene(c, v, kW, kH, kS);
    ASSERT_EQ(nodes.size(), 1u);
    const SceneNode& bar = nodes[0];
    EXPECT_EQ(bar.id, "chrome.handle");
    EXPECT_EQ(bar.parent, "");
    // 0.42 W = 504 beats 150 s = 300; the handle's centre line is H + 130 s + 44 s = 1023.
    const float bw = 0.42f * kW;
    // Centred under the window: (1200 - 504) / 2 + 48 = 396. The bar is 8 s = 16 high, so it
    // starts 8 above the centre line, at 1015.
    EXPECT_EQ(bar.rect, (scene::Rect{(kW - bw) / 2 + 48, 1015, bw, 16}));
    EXPECT_EQ(panel(bar), (scene::Panel{1, 8, 0, scene::kNearWhite, scene::kNone}));
    EXPECT_EQ(bar.opacity, 0.92f);
    EXPECT_EQ(bar.glow, 28);
  }
  // A narrow window gets the 150 s minimum.
  const auto narrow = window_chrome_scene(full_config(), view_in(Mode::Moving), 400, kH, kS);
  // 0.42 x 400 = 168 is below the minimum, so the width is 300 and the left edge is (400 - 300) /
  // 2 + 48 = 98.
  EXPECT_EQ(narrow[0].rect.w, 300);
  EXPECT_EQ(narrow[0].rect.x, 98);
}

// The fill presentation drops the title, the handle and both arcs, and puts the switches into the
// pill beside close and more. The expected layout is the normal one passed through into_fill with
// the same number of switches.
TEST(WindowChromeScene, FillPresentationCarriesTheSwitchesInATallerPill) {
  ChromeView v = view_in(Mode::Hover, Presentation::Fill);
  v.nav = true;
  v.hit = vorta::chrome_state::kHitSwitch;
  v.hit_index = 1;
  const ChromeConfig c = full_config();
  const auto nodes = window_chrome_scene(c, v, kW, kH, kS);
  expect_well_formed(nodes);
  const ChromeLayout l = chrome_layout(NavFlags{true, true, false, true}, 4, 2, {}, kNoPicker, kW, kH, kS, 120, 0, 0)
                             .into_fill(2, true, 120, kS);

  const SceneNode& pill = get(nodes, "chrome.pill");
  EXPECT_EQ(pill.rect.h, 136);  // 68 s
  EXPECT_EQ(pill.rect, (scene::Rect{l.pill.x, l.pill.y, l.pill.w, l.pill.h}));
  EXPECT_EQ(panel(pill).fill, scene::kBlueGrey82);
  EXPECT_EQ(find(nodes, "chrome:title"), nullptr);
  EXPECT_EQ(find(nodes, "chrome.handle"), nullptr);
  EXPECT_EQ(find(nodes, "chrome.arcL"), nullptr);
  EXPECT_EQ(find(nodes, "chrome.arcR"), nullptr);

  // Switches first, then close and more.
  const SceneNode& sw0 = get(nodes, "chrome:switch.0");
  const SceneNode& sw1 = get(nodes, "chrome:switch.1");
  // A switch is 56 s = 112 on each side with 12 around it, which fills the pill's height: 12 + 112
  // + 12 = 136.
  EXPECT_EQ(sw0.rect, (scene::Rect{12, 12, 112, 112}));
  EXPECT_GT(get(nodes, "chrome:close").rect.x, sw1.rect.x + sw1.rect.w);
  EXPECT_GT(get(nodes, "chrome:more").rect.x, get(nodes, "chrome:close").rect.x);
  // The line is 2 s = 4 wide and centred on switch_sep_x, hence the kS taken off; 15 % of the
  // height is left free above and below it.
  EXPECT_EQ(get(nodes, "chrome.switch.sep").rect,
            (scene::Rect{l.switch_sep_x - kS - l.pill.x, 0.15f * 136, 4, 0.7f * 136}));
  // The fill tells only about hover: switch 1 is off but lit because the pointer is on it, while
  // switch 0 is on and stays at the resting fill. Being on is shown by the amber ring.
  EXPECT_EQ(panel(sw0).fill, scene::kWhite8);
  EXPECT_EQ(panel(sw1).fill, scene::kWhite16);
  EXPECT_EQ(*get(nodes, "chrome:switch.0.icon").kind.get<scene::Icon>(),
            (scene::Icon{"sun.max", 0.45f * 112, scene::kNearWhite}));
  EXPECT_EQ(panel(get(nodes, "chrome:switch.0.ring")), (scene::Panel{1, 56, 4, scene::kNone, scene::kAmber}));
  EXPECT_EQ(*get(nodes, "chrome:switch.1.icon").kind.get<scene::Path>(), (scene::Path{"M 0 0 L 100 100 Z"}));
  // A path covers the whole button, whereas a named icon is sized to 0.45 of it.
  EXPECT_EQ(get(nodes, "chrome:switch.1.icon").rect, (scene::Rect{0, 0, 112, 112}));
  EXPECT_EQ(find(nodes, "chrome:switch.1.ring"), nullptr);

  // The navigation bar shows only while the view keeps it (or the window is pinned), now with the pin.
  EXPECT_NE(find(nodes, "chrome:nav.pin"), nullptr);
  EXPECT_EQ(color(get(nodes, "chrome:nav.pin.icon")), scene::kNearWhite);
  // Without the nav flag the bar goes away; pinning the window then brings it back with the flag
  // still false, and turns the pin amber.
  v.nav = false;
  EXPECT_EQ(find(window_chrome_scene(c, v, kW, kH, kS), "chrome.nav"), nullptr);
  ChromeConfig pinned = c;
  pinned.pinned = true;
  const auto with_pin = window_chrome_scene(pinned, v, kW, kH, kS);
  ASSERT_NE(find(with_pin, "chrome:nav.pin"), nullptr);
  EXPECT_EQ(color(get(with_pin, "chrome:nav.pin.icon")), scene::kAmber);
}

TEST(WindowChromeScene, MenuRowsDrawDangerTogglesAndValues) {
  const auto nodes = window_chrome_scene(full_config(), view_in(Mode::MenuOpen), kW, kH, kS);
  // The danger row in red, the others in normal text and secondary icons.
  EXPECT_EQ(color(get(nodes, "chrome.menu.3.label")), scene::kCoral);
  EXPECT_EQ(color(get(nodes, "chrome.menu.3.icon")), scene::kCoral);
  EXPECT_EQ(color(get(nodes, "chrome.menu.0.label")), scene::kNearWhite);
  EXPECT_EQ(color(get(nodes, "chrome.menu.0.icon")), scene::kNearWhite55);
  // The icon is 18 s = 36 on each side, centred in the row at (92 - 36) / 2 = 28, and ends 32
  // before the menu's right edge: 536 - 32 - 36 = 468.
  EXPECT_EQ(get(nodes, "chrome.menu.0.icon").rect, (scene::Rect{468, 28, 36, 36}));

  // Toggle on: amber track, knob to the right; its value ends 8 s left of the toggle.
  const SceneNode& toggle = get(nodes, "chrome.menu.2.toggle");
  // The toggle is 38 s by 23 s, centred in the row at (92 - 46) / 2 = 23. It ends at 368 + 76 =
  // 444, which leaves 24 before the icon at 468.
  EXPECT_EQ(toggle.rect, (scene::Rect{368, 23, 76, 46}));
  EXPECT_EQ(panel(toggle), (scene::Panel{1, 23, 0, scene::kAmber, scene::kNone}));
  // The knob keeps 5 px from the track's edge: 76 - 36 - 5 = 35 when on, and 5 when off. The same
  // 5 px lie above and below it: (46 - 36) / 2.
  EXPECT_EQ(get(nodes, "chrome.menu.2.knob").rect, (scene::Rect{35, 5, 36, 36}));
  const SceneNode& value = get(nodes, "chrome.menu.2.value");
  EXPECT_EQ(value.rect, (scene::Rect{224, 0, 128, 92}));
  EXPECT_EQ(value.rect.x + value.rect.w, toggle.rect.x - 8 * kS);
  EXPECT_EQ(*value.kind.get<scene::Text>(), (scene::Text{"16:9", 27, scene::kAlignRight, scene::kNearWhite55}));
  // Without a toggle the value ends 8 s left of the icon.
  EXPECT_EQ(get(nodes, "chrome.menu.1.value").rect, (scene::Rect{324, 0, 128, 92}));
  // The value of this row ends at 324 + 128 = 452, that is 16 before the icon at 468, in the space
  // a toggle would otherwise take.
  EXPECT_EQ(find(nodes, "chrome.menu.1.toggle"), nullptr);

  // Toggle off: a dim track and the knob on the left.
  ChromeConfig off = full_config();
  // Switched off is not the same as nullopt: the toggle is still drawn, only in its other look.
  off.menu[2].toggle = false;
  const auto off_nodes = window_chrome_scene(off, view_in(Mode::MenuOpen), kW, kH, kS);
  EXPECT_EQ(panel(get(off_nodes, "chrome.menu.2.toggle")).fill, scene::kWhite14);
  EXPECT_EQ(get(off_nodes, "chrome.menu.2.knob").rect.x, 5);
}

// The ghosts are copies of the text shifted sideways, cyan to the left and red to the right. They
// come before the text in the list, as the golden test pins.
TEST(WindowChromeScene, GlitchBadgeHasTwoGhostsUnderItsText) {
  for (const float s : {2.0f, 0.5f}) {
    ChromeView v = view_in(Mode::Hover);
    const auto nodes = window_chrome_scene(full_config(), v, kW, kH, s);
    const SceneNode& badge = get(nodes, "chrome:badge.0");
    EXPECT_EQ(panel(badge).fill, scene::kCoral);  // styled: its own colour
    // At scale 2 the shift is 2.5, rounded to 3; at scale 0.5 it is 0.625, rounded to 1. The
    // ghosts are thus moved by whole pixels at both scales.
    const float d = s == 2.0f ? 3.0f : 1.0f;      // max(1, round(1.25 s)), halves away from zero
    const SceneNode& cyan = get(nodes, "chrome:badge.0.text.cyan");
    const SceneNode& red = get(nodes, "chrome:badge.0.text.red");
    const SceneNode& text = get(nodes, "chrome:badge.0.text");
    // The box keeps its full width while it moves, so the centred ghost text shifts by exactly d.
    EXPECT_EQ(cyan.rect, (scene::Rect{-d, 0, badge.rect.w, badge.rect.h}));
    EXPECT_EQ(red.rect, (scene::Rect{d, 0, badge.rect.w, badge.rect.h}));
    EXPECT_EQ(text.rect, (scene::Rect{0, 0, badge.rect.w, badge.rect.h}));
    EXPECT_EQ(cyan.opacity, 0.65f);
    EXPECT_EQ(red.opacity, 0.65f);
    EXPECT_EQ(text.opacity, 1.0f);
    EXPECT_EQ(*cyan.kind.get<scene::Text>(), (scene::Text{"REC", 19 * s, scene::kAlignCentre, scene::kTeal}));
    EXPECT_EQ(*red.kind.get<scene::Text>(), (scene::Text{"REC", 19 * s, scene::kAlignCentre, scene::kCoral}));
    EXPECT_EQ(*text.kind.get<scene::Text>(), (scene::Text{"REC", 19 * s, scene::kAlignCentre, scene::kNearWhite}));
    // The corner mark is 14 s on each side and sticks out of the badge by 30 % of that, to the
    // right and above. At scale 2 it starts at 88 - 19.6 = 68.4 and at -8.4.
    EXPECT_EQ(get(nodes, "chrome:badge.0.corner").rect,
              (scene::Rect{44 * s - 0.7f * 14.0f * s, -0.3f * 14.0f * s, 14 * s, 14 * s}));
  }
  // Without `styled` the glitch flag draws no ghosts and no corner; a plain badge lights when hovered.
  ChromeConfig plain = full_config();
  plain.badges[0].styled = false;
  ChromeView v = view_in(Mode::Hover);
  v.hit = vorta::chrome_state::kHitBadge;
  v.hit_index = 0;
  const auto nodes = window_chrome_scene(plain, v, kW, kH, kS);
  EXPECT_EQ(find(nodes, "chrome:badge.0.text.cyan"), nullptr);
  EXPECT_EQ(find(nodes, "chrome:badge.0.corner"), nullptr);
  EXPECT_EQ(panel(get(nodes, "chrome:badge.0")).fill, scene::kWhite16);
  EXPECT_EQ(color(get(nodes, "chrome:badge.0.text")), scene::kCoral);  // hovered: the badge's colour
  // The hit code names badges in general and hit_index picks one, so badge 1 stays at its resting
  // fill.
  EXPECT_EQ(panel(get(nodes, "chrome:badge.1")).fill, scene::kWhite8);
  EXPECT_EQ(color(get(nodes, "chrome:badge.1.icon")), scene::kTeal);  // tinted
}

TEST(WindowChromeScene, ArcsByModeAndPresentation) {
  using enum Presentation;
  // left and right say whether each arc is expected; only the left one is ever hovered here. The
  // normal presentation shows both arcs in hover, menu, picker and resizing modes. The minimal one
  // shows an arc only while it is hovered or grabbed, and fill shows none, even when hovered or
  // grabbed.
  struct Case {
    Mode mode;
    Presentation presentation;
    bool left_hovered;
    bool left;
    bool right;
  };
  const Case cases[] = {
      {Mode::Hover, Normal, false, true, true},           {Mode::MenuOpen, Normal, false, true, true},
      {Mode::PickerOpen, Normal, false, true, true},      {Mode::ResizingLeft, Normal, false, true, true},
      {Mode::TitlePressed, Normal, false, false, false},  {Mode::Moving, Normal, false, false, false},
      {Mode::Idle, Normal, false, false, false},          {Mode::Hover, Fill, true, false, false},
      {Mode::Hover, Minimal, false, false, false},        {Mode::Hover, Minimal, true, true, false},
      {Mode::ResizingRight, Minimal, false, false, true}, {Mode::ResizingLeft, Fill, false, false, false},
  };
  for (const Case& c : cases) {
    ChromeView v = view_in(c.mode, c.presentation);
    v.arc_left.hovered = c.left_hovered;
    const auto nodes = window_chrome_scene(ChromeConfig{}, v, kW, kH, kS);
    EXPECT_EQ(find(nodes, "chrome.arcL") != nullptr, c.left) << int(c.mode) << " " << int(c.presentation);
    EXPECT_EQ(find(nodes, "chrome.arcR") != nullptr, c.right) << int(c.mode) << " " << int(c.presentation);
  }

  // Geometry and look: the left arc hovered, the right one at rest, then each grabbed.
  ChromeView v = view_in(Mode::Hover);
  // The fields are progress, horizontal shift, vertical shift and hovered. The shifts move the
  // arc's centre and leave its radius alone.
  v.arc_left = {0.5f, 4, -2, true};
  v.arc_right = {0.25f, -3, 1, false};
  auto nodes = window_chrome_scene(ChromeConfig{}, v, kW, kH, kS);
  constexpr float kPi = std::numbers::pi_v<float>;
  const float X = kW / 1920 * 28;  // 17.5
  const SceneNode& left = get(nodes, "chrome.arcL");
  const float rl = X + 12 + 2;  // X + 6 s + 2 s x progress
  // With y pointing down, the angles from pi / 2 to pi are the lower left quarter, which curves
  // around the window's lower left corner. Hovered, the stroke is 4 s = 8 thick; at rest it is 3 s
  // = 6.
  EXPECT_EQ(*left.kind.get<scene::Arc>(), (scene::Arc{rl, kPi / 2, kPi, 8, scene::kAmber, 1}));
  // The box is centred on the arc's centre, which is X in from the window's corner plus the
  // shifts: (69.5, 915.5). Half its side is the radius plus the thickness, 31.5 + 8 = 39.5, so the
  // box is 79 wide and starts at (30, 876).
  EXPECT_EQ(left.rect, (scene::Rect{48 + X + 4 - (rl + 8), 260 + kH - X - 2 - (rl + 8), 2 * (rl + 8), 2 * (rl + 8)}));
  EXPECT_EQ(left.opacity, 0.8f);
  EXPECT_EQ(left.glow, 0);
  const SceneNode& right = get(nodes, "chrome.arcR");
  const float rr = X + 12 + 1;
  EXPECT_EQ(*right.kind.get<scene::Arc>(), (scene::Arc{rr, 0, kPi / 2, 6, scene::kNearWhite, 1}));
  // Compares the middle of the box, so the radius and thickness cancel out and only the corner,
  // the inset X and the shift of -3 count.
  EXPECT_EQ(right.rect.x + right.rect.w / 2, 48 + kW - X - 3);
  EXPECT_EQ(right.opacity, 0.4f);

  // arc_left is still marked as hovered here, so this state sets grabbed against hovered. The
  // references left and right must not be used after the next line, which replaces the nodes they
  // point into.
  v.mode = Mode::ResizingLeft;
  nodes = window_chrome_scene(ChromeConfig{}, v, kW, kH, kS);
  const SceneNode& grabbed = get(nodes, "chrome.arcL");
  EXPECT_EQ(color(grabbed), scene::kNearWhite);  // grabbed wins over hovered
  EXPECT_EQ(grabbed.kind.get<scene::Arc>()->thickness, 8);
  EXPECT_EQ(grabbed.opacity, 0.95f);
  EXPECT_EQ(grabbed.glow, 24);
  EXPECT_EQ(get(nodes, "chrome.arcR").glow, 0);
  // At rest the opacity grows with progress: 0.4 at 0.25 was checked above. Near the end it is
  // expected to be exactly 1.
  v.arc_right.progress = 0.9f;
  EXPECT_EQ(get(window_chrome_scene(ChromeConfig{}, v, kW, kH, kS), "chrome.arcR").opacity, 1.0f);
}

// Hiding the pill removes its buttons but not the menu, which opens with the handle standing in
// the pill's place.
TEST(WindowChromeScene, HiddenPillStillOpensTheMenuOverTheHandle) {
  ChromeConfig c = full_config();
  c.hide_pill = true;
  const auto nodes = window_chrome_scene(c, view_in(Mode::MenuOpen), kW, kH, kS);
  expect_well_formed(nodes);
  EXPECT_EQ(find(nodes, "chrome.pill"), nullptr);
  EXPECT_EQ(find(nodes, "chrome:close"), nullptr);
  EXPECT_NE(find(nodes, "chrome.menu"), nullptr);
  EXPECT_NE(find(nodes, "chrome:menu.3"), nullptr);
  const SceneNode& handle = get(nodes, "chrome.handle");
  // 72 s by 26 s, centred on the same line as the moving bar: 1023 - 26 = 997 at the top and (1200
  // - 144) / 2 + 48 = 576 on the left.
  EXPECT_EQ(handle.rect, (scene::Rect{(kW - 144) / 2 + 48, 1023 - 26, 144, 52}));
  EXPECT_EQ(panel(handle), (scene::Panel{1, 26, 2, scene::kPillFill, scene::kWhite14}));
  const SceneNode& dots = get(nodes, "chrome.handle.dots");
  EXPECT_EQ(*dots.kind.get<scene::Icon>(), (scene::Icon{"ellipsis", 32, scene::kNearWhite}));
  EXPECT_EQ(dots.opacity, 0.85f);
}

TEST(WindowChromeScene, HandleAndBarsFollowPresentationAndActivity) {
  const ChromeConfig c = full_config();
  // Idle: the handle and the navigation bar, nothing else.
  auto nodes = window_chrome_scene(c, view_in(Mode::Idle), kW, kH, kS);
  // view_in sets expanded, yet no pill appears: the idle mode shows the handle whatever that flag
  // says.
  EXPECT_NE(find(nodes, "chrome.handle"), nullptr);
  EXPECT_NE(find(nodes, "chrome.nav"), nullptr);
  EXPECT_EQ(find(nodes, "chrome.pill"), nullptr);
  // Minimal and idle: nothing at all.
  EXPECT_TRUE(window_chrome_scene(c, view_in(Mode::Idle, Presentation::Minimal), kW, kH, kS).empty());
  // Hover without the expanded flag: the handle instead of the pill.
  ChromeView v = view_in(Mode::Hover);
  v.expanded = false;
  nodes = window_chrome_scene(c, v, kW, kH, kS);
  EXPECT_NE(find(nodes, "chrome.handle"), nullptr);
  EXPECT_EQ(find(nodes, "chrome.pill"), nullptr);

  // While the title is pressed: the move icon, a faint title and dimmed buttons.
  v = view_in(Mode::TitlePressed);
  // Leaves the pointer on the close button so that the check of its fill below shows hover being
  // ignored during a press.
  v.hit = vorta::chrome_state::kHitClose;
  nodes = window_chrome_scene(c, v, kW, kH, kS);
  EXPECT_EQ(*get(nodes, "chrome.title.icon").kind.get<scene::Icon>(),
            (scene::Icon{"arrow.up.and.down.and.arrow.left.and.right", 36, scene::kNearWhite}));
  // The title's panel is 80 high, so a radius of 40 rounds its ends fully; 0.22 is the panel's own
  // opacity, not that of the whole node.
  EXPECT_EQ(panel(get(nodes, "chrome:title")), (scene::Panel{0.22f, 40, 0, scene::kNearWhite, scene::kNone}));
  EXPECT_EQ(get(nodes, "chrome:close").opacity, 0.3f);
  EXPECT_EQ(panel(get(nodes, "chrome:close")).fill, scene::kWhite8);  // no hover while pressed
  EXPECT_EQ(get(nodes, "chrome:more").opacity, 0.3f);

  // Hovering close lights it and turns its cross red; a title icon path replaces the icon name.
  ChromeConfig with_path = c;
  with_path.icon_path = "M 10 10 L 90 10 L 50 90 Z";
  v = view_in(Mode::Hover);
  v.hit = vorta::chrome_state::kHitClose;
  nodes = window_chrome_scene(with_path, v, kW, kH, kS);
  EXPECT_EQ(panel(get(nodes, "chrome:close")).fill, scene::kWhite16);
  EXPECT_EQ(color(get(nodes, "chrome.close.icon")), scene::kCoral);
  EXPECT_EQ(get(nodes, "chrome.title.icon").kind.tag(), scene::Tag::Path);
  // The path serves both places that show the window's icon: the pill's title and the navigation
  // bar's label.
  EXPECT_EQ(get(nodes, "chrome.nav.label.icon").kind.tag(), scene::Tag::Path);
  // The width is title_width as configured, 120, not multiplied by the scale again; the height is
  // that of the pill's buttons, 80.
  EXPECT_EQ(get(nodes, "chrome.title.label").rect, (scene::Rect{94, 0, 120, 80}));
}

TEST(WindowChromeScene, NavigationButtonsAndAddressField) {
  ChromeConfig c = full_config();
  c.badges.clear();
  // The last two flags, true in full_config, are false here. That is what dims back and drops
  // forward in the second half of the test.
  c.nav_bar = NavBar{"quonix.local/docs", 300, true, true, true, true, true, false, false};
  struct Case {
    bool active;
    vorta::chrome_state::HitCode hit;
    scene::Color fill;
    scene::Color text;
  };
  // Hover lights the field only while the address is active. An inactive field ignores the
  // pointer, loses its fill and dims its text, although it still takes hits.
  const Case cases[] = {
      {true, vorta::chrome_state::kHitLabel, scene::kWhite16, scene::kNearWhite},
      {true, vorta::chrome_state::kHitNone, scene::kWhite6, scene::kNearWhite},
      {false, vorta::chrome_state::kHitLabel, scene::kNone, scene::kNearWhite55},
  };
  for (const Case& k : cases) {
    // Changes the shared configuration, so after the loop the address stays inactive, as in the
    // last case, for the button checks below.
    c.nav_bar->address_active = k.active;
    ChromeView v = view_in(Mode::Hover);
    v.hit = k.hit;
    const auto nodes = window_chrome_scene(c, v, kW, kH, kS);
    expect_well_formed(nodes);
    const SceneNode& url = get(nodes, "chrome:nav.url");
    EXPECT_EQ(url.hittable, 1);
    EXPECT_EQ(panel(url).fill, k.fill);
    EXPECT_EQ(color(get(nodes, "chrome.nav.url.label")), k.text);
    // The text starts at 40 s = 80, after the globe, and stops 16 s = 32 before the field's right
    // edge, hence the width less 112.
    EXPECT_EQ(get(nodes, "chrome.nav.url.label").rect, (scene::Rect{80, 0, url.rect.w - 112, 88}));
    EXPECT_EQ(*get(nodes, "chrome.nav.url.icon").kind.get<scene::Icon>(),
              (scene::Icon{"globe", 32, scene::kNearWhite55}));
    EXPECT_EQ(find(nodes, "chrome.nav.label"), nullptr);
  }

  // Back is laid out in address mode even when it cannot go back: dimmed, never lit. Forward is not laid out.
  ChromeView v = view_in(Mode::Hover);
  v.hit = vorta::chrome_state::kHitBack;
  const auto nodes = window_chrome_scene(c, v, kW, kH, kS);
  const SceneNode& back = get(nodes, "chrome:nav.back");
  EXPECT_EQ(back.opacity, 0.35f);
  // The pointer is on the button, but the fill is the resting one. The opacity of 0.35 belongs to
  // the node, while the panel keeps 1.
  EXPECT_EQ(panel(back), (scene::Panel{1, 44, 0, scene::kWhite8, scene::kNone}));
  EXPECT_EQ(color(get(nodes, "chrome:nav.back.icon")), scene::kNearWhite);
  EXPECT_EQ(get(nodes, "chrome:nav.back.icon").kind.get<scene::Icon>()->name, "chevron.backward");
  EXPECT_EQ(find(nodes, "chrome:nav.fwd"), nullptr);
  // Reload hovered: lit with an amber icon.
  v.hit = vorta::chrome_state::kHitReload;
  // The scene goes into a new variable because back still refers to a node in the earlier one.
  const auto lit = window_chrome_scene(c, v, kW, kH, kS);
  EXPECT_EQ(panel(get(lit, "chrome:nav.reload")).fill, scene::kWhite16);
  EXPECT_EQ(color(get(lit, "chrome:nav.reload.icon")), scene::kAmber);
}

// Covers the four drawings an option can have, together with the hovered, selected and plain looks
// of a row. Option 1 is selected and option 3 hovered, so the two states are seen apart.
TEST(WindowChromeScene, ListPickerWithEveryArt) {
  ChromeView v = view_in(Mode::PickerOpen);
  // The view names a kind, and the scene takes the configured picker of that kind; the strip is
  // left out.
  v.picker = PickerKind::List;
  v.hit = vorta::chrome_state::kHitPickerOption;
  v.hit_index = 3;
  const ChromeConfig c = full_config();
  const auto nodes = window_chrome_scene(c, v, kW, kH, kS);
  expect_well_formed(nodes);
  // The open picker replaces the navigation bar; the menu is closed.
  EXPECT_EQ(find(nodes, "chrome.nav"), nullptr);
  EXPECT_EQ(find(nodes, "chrome.menu"), nullptr);

  PickerSlots slots{};
  // The slots repeat what the configuration holds, as option count and anchor: three options at
  // badge 1 for the strip, five at row 2 for the list. Changing full_config means changing these
  // as well.
  slots[0] = PickerSlot{3, 1, false};
  slots[1] = PickerSlot{5, 2, false};
  const ChromeLayout l =
      chrome_layout(NavFlags{true, true, false, true}, 4, 2, slots, PickerKind::List, kW, kH, kS, 120, 0, 0);
  const SceneNode& root = get(nodes, "chrome.picker");
  EXPECT_EQ(root.rect, (scene::Rect{l.picker.x, l.picker.y, l.picker.w, l.picker.h}));
  EXPECT_EQ(panel(root), (scene::Panel{1, 36, 2, scene::kBlueGrey82, scene::kWhite14}));
  EXPECT_EQ(get(nodes, "chrome.picker.title").rect, (scene::Rect{32, 0, 616, 88}));

  // Option 0: three layers spread by the full depth (5 s), centred 31 s from the left and in the row.
  const float cx = 62, cy = 56;
  // A layer is 16 s by 11 s = 32 x 22. At depth 1 the outer two are moved by 10 across and 5 down,
  // in opposite directions, which puts the three at (36, 40), (46, 45) and (56, 50).
  EXPECT_EQ(get(nodes, "chrome:picker.0.layer0").rect, (scene::Rect{cx - 16 - 10, cy - 11 - 5, 32, 22}));
  EXPECT_EQ(get(nodes, "chrome:picker.0.layer1").rect, (scene::Rect{cx - 16, cy - 11, 32, 22}));
  EXPECT_EQ(get(nodes, "chrome:picker.0.layer2").rect, (scene::Rect{cx - 16 + 10, cy - 11 + 5, 32, 22}));
  EXPECT_EQ(panel(get(nodes, "chrome:picker.0.layer0")), (scene::Panel{0.55f, 6, 0, scene::kTeal, scene::kNone}));
  EXPECT_EQ(panel(get(nodes, "chrome:picker.0.layer2")), (scene::Panel{1, 6, 0, scene::kViolet, scene::kNone}));
  // Without a description or a selection the nodes are left out altogether rather than drawn
  // empty.
  EXPECT_EQ(find(nodes, "chrome:picker.0.desc"), nullptr);
  EXPECT_EQ(find(nodes, "chrome:picker.0.check"), nullptr);

  // Option 1, selected: accent panel, a letter at twice the size, accent label, description and check.
  EXPECT_EQ(panel(get(nodes, "chrome:picker.1")), (scene::Panel{0.18f, 24, 3, scene::kViolet, scene::kViolet}));
  // The option's number 2 doubles a base size of 13 s = 26, which gives 52.
  EXPECT_EQ(*get(nodes, "chrome:picker.1.art").kind.get<scene::Text>(),
            (scene::Text{"A", 52, scene::kAlignCentre, scene::kNearWhite}));
  EXPECT_EQ(color(get(nodes, "chrome:picker.1.label")), scene::kViolet);
  EXPECT_EQ(get(nodes, "chrome:picker.1.desc").rect, (scene::Rect{120, 56, 448, 0.42f * 56.0f * kS}));
  // The check ends 28 before the right edge of a row 648 wide, and is centred in its height of
  // 112: (112 - 30) / 2 = 41.
  EXPECT_EQ(get(nodes, "chrome:picker.1.check").rect, (scene::Rect{648 - 28 - 30, 41, 30, 30}));

  // Options 2 and 3: frames of the ratio, wide then tall; option 3 is hovered.
  EXPECT_EQ(get(nodes, "chrome:picker.2.art").rect.w, 68);
  // The longer side is 68 and the other follows from the ratio: 68 / 1.78 is about 38.25 for the
  // wide frame, and 68 x 0.5 = 34 for the tall one below.
  EXPECT_FLOAT_EQ(get(nodes, "chrome:picker.2.art").rect.h, 68 / (16.0f / 9.0f));
  EXPECT_EQ(get(nodes, "chrome:picker.3.art").rect, (scene::Rect{cx - 17, cy - 34, 34, 68}));
  EXPECT_EQ(panel(get(nodes, "chrome:picker.3.art")), (scene::Panel{1, 5, 3, scene::kNone, scene::kNearWhite}));
  EXPECT_EQ(panel(get(nodes, "chrome:picker.3")).fill, scene::kWhite16);
  EXPECT_EQ(panel(get(nodes, "chrome:picker.2")).fill, scene::kNone);

  // Option 4: no ratio, four corner marks on a 68 x 47.6 box.
  const float bh = 0.7f * 68;
  const float bx = cx - 34, by = cy - bh / 2;
  // The marks are numbered top left, top right, bottom left, bottom right. Each corner has a
  // horizontal bar h of 12 x 3 and a vertical bar v of 3 x 12, both kept inside the box.
  EXPECT_EQ(get(nodes, "chrome:picker.4.art.h0").rect, (scene::Rect{bx, by, 12, 3}));
  EXPECT_EQ(get(nodes, "chrome:picker.4.art.h3").rect, (scene::Rect{bx + 68 - 12, by + bh - 3, 12, 3}));
  EXPECT_EQ(get(nodes, "chrome:picker.4.art.v1").rect, (scene::Rect{bx + 68 - 3, by, 3, 12}));
  EXPECT_EQ(get(nodes, "chrome:picker.4.art.v2").rect, (scene::Rect{bx, by + bh - 12, 3, 12}));
  EXPECT_EQ(find(nodes, "chrome:picker.4.art"), nullptr);
}

// The description box follows the hovered option and falls back to the selected one when nothing
// is hovered.
TEST(WindowChromeScene, StripPickerShowsTheDescriptionOfTheHoveredOrSelectedOption) {
  ChromeView v = view_in(Mode::PickerOpen);
  v.picker = PickerKind::Strip;
  const ChromeConfig c = full_config();
  auto nodes = window_chrome_scene(c, v, kW, kH, kS);
  expect_well_formed(nodes);
  EXPECT_EQ(find(nodes, "chrome.nav"), nullptr);
  const SceneNode& root = get(nodes, "chrome.picker");
  const scene::Rect box = root.rect;
  EXPECT_EQ(box.y, 132);
  EXPECT_EQ(panel(root), (scene::Panel{1, 56, 2, scene::kBlueGrey82, scene::kWhite14}));
  EXPECT_EQ(get(nodes, "chrome:picker.1").rect, (scene::Rect{244, 12, 224, 88}));
  // Selection looks stronger in a strip than in a list: the accent fill has opacity 0.28 against
  // 0.18. The radius 44 is half the cell's height of 88.
  EXPECT_EQ(panel(get(nodes, "chrome:picker.2")), (scene::Panel{0.28f, 44, 3, scene::kBlue, scene::kBlue}));
  EXPECT_EQ(get(nodes, "chrome:picker.0.label").rect, (scene::Rect{96, 0, 112, 88}));
  // Layers of option 1 spread by half the depth, centred 26 s from the cell's left edge.
  EXPECT_EQ(get(nodes, "chrome:picker.1.layer2").rect, (scene::Rect{52 - 16 + 5, 44 - 11 + 2.5f, 32, 22}));
  // The selected option has no description: an empty text in its box.
  EXPECT_EQ(get(nodes, "chrome.picker.desc.text").kind.get<scene::Text>()->text, "");
  // The description comes after the picker in the list, so its text is the final node.
  EXPECT_EQ(nodes.back().id, "chrome.picker.desc.text");

  v.hit = vorta::chrome_state::kHitPickerOption;
  // Option 1 is hovered while option 2 stays selected, so the text has to change from the empty
  // one to "Dos capas".
  v.hit_index = 1;
  nodes = window_chrome_scene(c, v, kW, kH, kS);
  const SceneNode& desc = get(nodes, "chrome.picker.desc");
  // As wide as the picker and standing above it: 48 + 68 = 116 leaves 8 s = 16 before the picker's
  // top at 132.
  EXPECT_EQ(desc.rect, (scene::Rect{box.x, 48, box.w, 68}));
  EXPECT_EQ(panel(desc), (scene::Panel{1, 34, 0, scene::kBlueGrey82, scene::kNone}));
  const SceneNode& text = get(nodes, "chrome.picker.desc.text");
  EXPECT_EQ(text.rect, (scene::Rect{28, 0, box.w - 56, 68}));
  EXPECT_EQ(*text.kind.get<scene::Text>(), (scene::Text{"Dos capas", 28, scene::kAlignCentre, scene::kNearWhite}));
  EXPECT_EQ(panel(get(nodes, "chrome:picker.1")).fill, scene::kWhite16);

  // A selection past the options shows no description.
  ChromeConfig far = c;
  // There are three options, so index 9 names none and the whole box is left out. That differs
  // from a valid option without a description, which keeps its box with an empty text.
  far.pickers[0].selected = 9;
  // The hit has to be cleared first, since a hovered option would take precedence over the
  // selection and still show its description.
  v.hit = vorta::chrome_state::kHitNone;
  EXPECT_EQ(find(window_chrome_scene(far, v, kW, kH, kS), "chrome.picker.desc"), nullptr);
}

}  // namespace
