/*
 * Exercises reconcile, which turns a flat list of scene nodes into draw records and hit targets,
 * and palette, which turns a colour token into channels. The first tests feed it short hand-made
 * lists whose results can be worked out on paper: places, alphas, then the record made from each
 * kind of node. The last one takes a real window chrome scene and rebuilds the expected order and
 * places with its own walk over the nodes. Order matters throughout, because a child is placed
 * from a parent that came before it.
 */
#include "quon_render/scene_render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "vorta/chrome_state.hpp"
#include "vorta/widgets/window_chrome_scene.hpp"

namespace {

namespace vs = vorta::scene;
using quon_render::scene_render::ArcDraw;
using quon_render::scene_render::Draw;
using quon_render::scene_render::DrawKind;
using quon_render::scene_render::Hittable;
using quon_render::scene_render::IconDraw;
using quon_render::scene_render::palette;
using quon_render::scene_render::PanelDraw;
using quon_render::scene_render::reconcile;
using quon_render::scene_render::TextDraw;

// A colour token, whatever type the scene gives tokens.
using Token = decltype(vs::Panel::fill);

// Builds a panel node whose stroke is fixed at kWhite14; the border check of 0.14 times the
// opacity depends on that token. Opacity belongs to the node and fill_alpha to the panel, so a
// test can vary the two separately.
vs::SceneNode panel_node(std::string id, std::string parent, vs::Rect r, Token fill, float opacity = 1,
                         float fill_alpha = 1) {
  vs::SceneNode n = vs::node(id, parent, r, vs::Panel{fill_alpha, 6, 1, fill, vs::kWhite14});
  n.opacity = opacity;
  return n;
}

TEST(Reconcile, EmptyListGivesNothing) {
  const auto s = reconcile({});
  EXPECT_TRUE(s.draws.empty());
  EXPECT_TRUE(s.hits.empty());
}

TEST(Reconcile, PlacesChildrenFromParentsSeenBeforeThem) {
  // The order of this list is the test: a parent's place is looked up among the nodes already
  // passed, so moving an entry changes the expected places.
  std::vector<vs::SceneNode> nodes{
      vs::node("child-early", "root", {1, 2, 3, 4}, vs::Group{}),  // its parent comes later: from the origin
      vs::node("root", "", {10, 20, 100, 50}, vs::Group{}),
      vs::node("a", "root", {5, 5, 10, 10}, vs::Group{}),
      vs::node("a", "", {100, 200, 10, 10}, vs::Group{}),  // the same id again: replaces the place of "a"
      vs::node("b", "a", {1, 1, 2, 2}, vs::Group{}),
      vs::node("orphan", "nobody", {7, 8, 9, 10}, vs::Group{}),
  };
  // Groups leave no draw records, so the hit targets are the only way to see where each node ended
  // up.
  for (auto& n : nodes) n.hittable = 1;
  // The origin is added once to every target, not once per level: "b" lands at 1000 + 100 + 1 =
  // 1101.
  const auto s = reconcile(nodes, std::nullopt, {1000, 2000});
  EXPECT_TRUE(s.draws.empty());  // groups draw nothing, yet are hit targets and place their children
  // The first "a" sits at 10 + 5 = 15 from "root", while "b" counts from the second "a" at 100.
  // Both targets named "a" remain, since a repeated id replaces only the place used for later
  // children.
  const std::vector<Hittable> want{
      {"child-early", 1001, 2002, 3, 4}, {"root", 1010, 2020, 100, 50}, {"a", 1015, 2025, 10, 10},
      {"a", 1100, 2200, 10, 10},         {"b", 1101, 2201, 2, 2},       {"orphan", 1007, 2008, 9, 10},
  };
  EXPECT_EQ(s.hits, want);
}

TEST(Reconcile, PanelAlphaFromTokenOpacityFactorAndHighlight) {
  struct Case {
    Token fill;
    float opacity;
    float factor;
    bool highlighted;
    float want;
  };
  // The plain pill at half opacity gives 0.04 and the highlighted one 0.088, which is 2.2 times as
  // much. kNone stays at 0 when highlighted, so the highlight cannot be a fixed amount added. For
  // kBlueGrey82 the panel's own factor halves 0.82 to 0.41.
  const Case cases[] = {
      {vs::kPillFill, 0.5f, 1, false, 0.04f}, {vs::kPillFill, 0.5f, 1, true, 0.088f},
      {vs::kNearWhite, 1, 1, true, 0.9f},     {vs::kBlueGrey82, 1, 0.5f, false, 0.41f},
      {vs::kNone, 1, 1, true, 0.0f},
  };
  for (const Case& c : cases) {
    const std::vector<vs::SceneNode> nodes{panel_node("p", "", {0, 0, 10, 10}, c.fill, c.opacity, c.factor)};
    const auto s = reconcile(nodes, c.highlighted ? std::optional<std::string_view>("p") : std::nullopt);
    // Fatal on purpose, because the next line indexes the first record.
    ASSERT_EQ(s.draws.size(), 1u);
    const PanelDraw* p = s.draws[0].get<PanelDraw>();
    ASSERT_NE(p, nullptr);
    EXPECT_NEAR(p->fill.a, c.want, 1e-6) << int(c.fill) << " " << c.opacity << " " << c.highlighted;
    // The border is the stroke token at the node's opacity, never highlighted; the glow takes the border.
    EXPECT_NEAR(p->border_colour.a, 0.14f * c.opacity, 1e-6);
    EXPECT_EQ(p->glow_colour.a, p->border_colour.a);
    EXPECT_EQ(p->glow_colour.r, p->border_colour.r);
  }
  // Another id highlighted leaves the panel alone.
  const std::vector<vs::SceneNode> nodes{panel_node("p", "", {0, 0, 10, 10}, vs::kPillFill, 0.5f)};
  EXPECT_NEAR(reconcile(nodes, "q").draws[0].get<PanelDraw>()->fill.a, 0.04f, 1e-6);
}

TEST(Reconcile, PaletteMixesBytesAndDecimalsAndClampsTokens) {
  const auto amber = palette(vs::kAmber);
  EXPECT_FLOAT_EQ(amber.r, 1.0f);
  EXPECT_FLOAT_EQ(amber.g, 180.0f / 255);
  EXPECT_FLOAT_EQ(amber.b, 84.0f / 255);
  // Yellow is checked as decimals: 0.86 * 255 is 219.3, so a palette rounded to whole bytes would
  // give 219 / 255 and fail the float comparison.
  const auto yellow = palette(vs::kYellow);
  EXPECT_FLOAT_EQ(yellow.r, 1.0f);
  EXPECT_FLOAT_EQ(yellow.g, 0.86f);
  EXPECT_FLOAT_EQ(yellow.b, 0.40f);
  // Raw number 19 still yields a colour of its own, whereas 20 and above, tried below up to the
  // largest byte, yield zero in every channel.
  const auto t19 = palette(std::uint8_t{19});
  EXPECT_FLOAT_EQ(t19.r, 0.78f);
  EXPECT_FLOAT_EQ(t19.g, 0.22f);
  EXPECT_FLOAT_EQ(t19.b, 0.18f);
  EXPECT_FLOAT_EQ(palette(vs::kNearWhite55).a, 0.55f);
  EXPECT_FLOAT_EQ(palette(vs::kBlack28).r, 0.0f);
  for (const std::uint8_t t : {std::uint8_t{20}, std::uint8_t{21}, std::uint8_t{255}}) {
    const auto c = palette(t);
    // One sum covers all four channels, which is enough as long as no channel is negative.
    EXPECT_EQ(c.r + c.g + c.b + c.a, 0.0f) << int(t);
  }
}

TEST(Reconcile, RecordsOfEachKind) {
  vs::SceneNode text =
      vs::node("t", "", {10, 20, 200, 30}, vs::NodeKind::text("Hola", 15, vs::kNearWhite55, vs::kAlignRight));
  text.opacity = 0.5f;
  text.halo = 1;
  // The icon is a child of the text, so its place below is 10 + 2 = 12 and 20 + 3 = 23. Its halo
  // is expected to be 0 although the parent has one: a halo is not inherited.
  vs::SceneNode icon = vs::node("i", "t", {2, 3, 24, 24}, vs::NodeKind::icon("close", 18, vs::kCoral));
  vs::SceneNode arc = vs::node("a", "", {0, 0, 40, 40}, vs::Arc{16, 0.5f, 2.0f, 3, vs::kTeal, 1});
  arc.glow = 6;
  // A path gives no draw record, which is why four nodes are expected to leave three draws.
  vs::SceneNode path = vs::node("p", "", {0, 0, 5, 5}, vs::Path{"M 0 0 L 1 1 Z"});
  const std::vector<vs::SceneNode> nodes{text, icon, arc, path};
  const auto s = reconcile(nodes);
  ASSERT_EQ(s.draws.size(), 3u);

  const TextDraw* t = s.draws[0].get<TextDraw>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(s.draws[0].kind(), DrawKind::Text);
  EXPECT_EQ(t->align, 2);
  EXPECT_EQ(t->size, 15);
  EXPECT_EQ(t->halo, 1.0f);
  EXPECT_EQ(t->text, "Hola");
  // Token alpha times node opacity: 0.55 * 0.5 = 0.275.
  EXPECT_NEAR(t->colour.a, 0.275f, 1e-6);
  EXPECT_FLOAT_EQ(t->colour.r, 245.0f / 255);

  const IconDraw* i = s.draws[1].get<IconDraw>();
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->name, "close");
  EXPECT_EQ(i->size, 18);
  EXPECT_EQ(i->halo, 0.0f);
  EXPECT_EQ(i->rect.x, 12);
  EXPECT_EQ(i->rect.y, 23);
  EXPECT_FLOAT_EQ(i->colour.g, 123.0f / 255);

  const ArcDraw* a = s.draws[2].get<ArcDraw>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ring_radius, 16);
  EXPECT_EQ(a->stroke, 3);
  EXPECT_EQ(a->start, 0.5f);
  EXPECT_EQ(a->end, 2.0f);
  EXPECT_EQ(a->glow_radius, 6);
  EXPECT_EQ(a->colour.a, 1.0f);
}

TEST(Reconcile, RecordsCompareByBits) {
  PanelDraw p;
  // Under ordinary float comparison a NaN differs from itself, and a record holding one would look
  // changed each time it was compared.
  p.rect = {0, 0, std::numeric_limits<float>::quiet_NaN(), 1};
  const Draw a(p);
  const Draw b(p);
  EXPECT_EQ(a, b);  // a NaN equals itself here
  PanelDraw q = p;
  q.fill.r = 0.5f;
  EXPECT_NE(a, Draw(q));
  TextDraw t;
  t.text = "x";
  TextDraw u = t;
  u.text = "y";
  EXPECT_NE(Draw(t), Draw(u));
  EXPECT_NE(Draw(t), Draw(IconDraw{}));
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_NE((Hittable{"h", 0, 0, 1, 1}), (Hittable{"h", 0, 0, 1, 2}));
}

// A window's whole chrome scene: every drawing node gives one record in order, at the sum of its ancestors'
// offsets, and every hittable node one target.
TEST(Reconcile, WholeWindowChromeScene) {
  namespace wc = vorta::widgets::window_chrome;
  wc::ChromeConfig c;
  c.title = "Docs";
  c.icon = "note.text";
  c.title_width = 120;
  c.menu = {{"Centrar", "dot.viewfinder", "", 80, false, std::nullopt},
            {"Cerrar", "xmark", "", 60, true, std::nullopt}};
  c.badges = {{"sparkle", "", "", true, false, false, vs::kTeal}};
  c.nav_bar = wc::NavBar{"", 0, true, true, false, false, true, true, true};
  vorta::chrome_state::ChromeView v;
  v.window = 7;
  v.expanded = true;
  v.mode = vorta::chrome_state::Mode::MenuOpen;
  const std::vector<vs::SceneNode> nodes = wc::window_chrome_scene(c, v, 1200, 675, 2);
  // Guards against a configuration that yields next to nothing, where the comparisons below would
  // prove little.
  ASSERT_GT(nodes.size(), 10u);

  // Place of each id seen so far, kept apart from reconcile so that the two walks check each
  // other.
  std::map<std::string, std::pair<float, float>> abs;
  std::vector<DrawKind> kinds;
  std::vector<std::pair<float, float>> places;
  std::vector<Hittable> hits;
  for (const vs::SceneNode& n : nodes) {
    std::pair<float, float> at{n.rect.x, n.rect.y};
    // A parent that has not been seen leaves the node's own offset as its place, the rule the
    // small placement test pins down.
    if (const auto it = abs.find(n.parent); !n.parent.empty() && it != abs.end()) {
      at.first += it->second.first;
      at.second += it->second.second;
    }
    abs[n.id] = at;
    // Done before the switch, since a node that draws nothing can still be a hit target.
    if (n.hittable != 0) hits.push_back({n.id, at.first, at.second, n.rect.w, n.rect.h});
    switch (n.kind.tag()) {
      case vs::Tag::Panel:
        kinds.push_back(DrawKind::Panel);
        break;
      case vs::Tag::Text:
        kinds.push_back(DrawKind::Text);
        break;
      case vs::Tag::Icon:
        kinds.push_back(DrawKind::Icon);
        break;
      case vs::Tag::Arc:
        kinds.push_back(DrawKind::Arc);
        break;
      default:
        // Continues the loop over the nodes, skipping the push below, so that kinds and places
        // keep one entry per drawn node and share an index.
        continue;
    }
    places.push_back(at);
  }
  const auto s = reconcile(nodes);
  // Has to stop the test on a mismatch, because the loop below indexes the draws by the size of
  // kinds.
  ASSERT_EQ(s.draws.size(), kinds.size());
  EXPECT_EQ(s.hits, hits);
  // Two empty lists would also compare equal.
  EXPECT_FALSE(hits.empty());
  bool nested = false;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(s.draws[i].kind(), kinds[i]) << i;
    // Compared exactly, so reconcile has to add each offset to the parent's finished place as the
    // walk above does; another order of additions could round differently.
    EXPECT_EQ(s.draws[i].rect().x, places[i].first) << i;
    EXPECT_EQ(s.draws[i].rect().y, places[i].second) << i;
  }
  // Without at least one child the sums of offsets would go untested.
  for (const vs::SceneNode& n : nodes) nested = nested || !n.parent.empty();
  EXPECT_TRUE(nested);
  // Reconciling is a pure function of its input.
  EXPECT_EQ(reconcile(nodes).draws, s.draws);
}

}  // namespace
