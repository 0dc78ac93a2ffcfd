/*
 * Checks what scene nodes hold once built: the arguments and defaults of a node, the tag of a
 * kind, and the fields of its payload. Payloads are read back through kind.get, which yields a
 * pointer for the type held and null for another. The tests share no state, so their order does
 * not matter.
 */
#include "vorta/scene.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vorta/testing/scene_print.hpp"

namespace {

using namespace vorta::scene;

TEST(SceneNode, NodeTakesItsArgumentsAndStartsPlain) {
  const std::string id = "chrome:close";
  SceneNode n = node(id, "chrome.pill", {1, 2, 3, 4}, Panel{0.5f, 20, 1, kWhite8, kNone});
  EXPECT_EQ(n.id, "chrome:close");
  EXPECT_EQ(n.parent, "chrome.pill");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(n.rect, (Rect{1, 2, 3, 4}));
  EXPECT_EQ(n.kind.tag(), Tag::Panel);
  // ASSERT ends the test on null, because the next line dereferences the pointer.
  ASSERT_NE(n.kind.get<Panel>(), nullptr);
  EXPECT_EQ(*n.kind.get<Panel>(), (Panel{0.5f, 20, 1, kWhite8, kNone}));
  // Opacity 1, no glow, no halo and never a hit target until the builder says so.
  EXPECT_EQ(n.opacity, 1.0f);
  EXPECT_EQ(n.glow, 0.0f);
  EXPECT_EQ(n.halo, 0);
  EXPECT_EQ(n.hittable, 0);

  // Empty texts are valid everywhere.
  const SceneNode e = node("", "", {}, NodeKind::text("", 0, kNearWhite, kAlignLeft));
  EXPECT_TRUE(e.id.empty());
  EXPECT_TRUE(e.parent.empty());
  EXPECT_EQ(e.kind.get<Text>()->text, "");
}

TEST(SceneNode, KindsCarryTheirStoredTags) {
  struct Case {
    NodeKind kind;
    Tag tag;
    // Spelled out as a number so that reordering the enumerators fails here; the cases skip from 3
    // to 5.
    int stored;
  };
  const Case cases[] = {
      {Group{}, Tag::Group, 0},
      {Panel{}, Tag::Panel, 1},
      {NodeKind::text("a", 1, kNearWhite, kAlignCentre), Tag::Text, 2},
      {NodeKind::icon("xmark", 1, kNearWhite), Tag::Icon, 3},
      {Path{"M 0 0 L 1 1 Z"}, Tag::Path, 5},
      {vorta::scene::Arc{}, Tag::Arc, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.kind.tag(), c.tag);
    EXPECT_EQ(static_cast<int>(c.kind.tag()), c.stored);
  }
  // A default kind is a group: it draws nothing.
  EXPECT_EQ(NodeKind{}.tag(), Tag::Group);
  EXPECT_EQ(vorta::scene::Arc{}.flag, 1);
}

TEST(SceneNode, TextAndIconBuildersKeepEveryField) {
  std::string label = "Centrar";
  const NodeKind t = NodeKind::text(label, 14.5f, kCoral, kAlignRight);
  label = "changed";  // the node holds its own copy
  ASSERT_NE(t.get<Text>(), nullptr);
  // Text holds alignment before colour, the reverse of the builder's parameter order.
  EXPECT_EQ(*t.get<Text>(), (Text{"Centrar", 14.5f, kAlignRight, kCoral}));
  EXPECT_EQ(t.get<Icon>(), nullptr);

  const NodeKind i = NodeKind::icon("chevron.backward", 20, kAmber);
  ASSERT_NE(i.get<Icon>(), nullptr);
  EXPECT_EQ(*i.get<Icon>(), (Icon{"chevron.backward", 20, kAmber}));
}

}  // namespace
