#pragma once
// Retained scene nodes: the flat list of drawable nodes that the widget builders (window chrome, control bar,
// toast) produce every frame and the renderer's scene layer turns into draw records and hit targets.
//
// A scene is a list in which every parent precedes its children. A node's rect is in view pixels when it has
// no parent, else relative to its parent's top-left corner; the renderer adds the origins up, draws in list
// order (later over earlier) and registers the hittable nodes as hit targets under their ids.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/geometry.hpp"

namespace vorta::scene {

// Colour tokens: palette indices that the renderer's scene layer maps to colours with alpha. 19 is not used.
enum class Color : std::uint8_t {
  Amber = 0,
  Teal = 1,
  Violet = 2,
  Coral = 3,  // red: danger
  Green = 4,
  Blue = 5,
  Orange = 6,
  NearWhite = 7,    // normal text and icons
  NearWhite55 = 8,  // secondary text and icons
  NearBlack = 9,
  BlueGrey82 = 10,  // fill of floating bars, menus and toasts
  PillFill = 11,    // fill of the chrome's handle and pill
  White14 = 12,     // borders and separators
  Black28 = 13,
  White8 = 14,   // an idle control
  White16 = 15,  // a hovered control
  White6 = 16,
  Grey55 = 17,
  Yellow = 18,
  Transparent = 20,  // nothing painted
};

inline constexpr Color kAmber = Color::Amber;
inline constexpr Color kTeal = Color::Teal;
inline constexpr Color kViolet = Color::Violet;
inline constexpr Color kCoral = Color::Coral;
inline constexpr Color kGreen = Color::Green;
inline constexpr Color kBlue = Color::Blue;
inline constexpr Color kOrange = Color::Orange;
inline constexpr Color kNearWhite = Color::NearWhite;
inline constexpr Color kNearWhite55 = Color::NearWhite55;
inline constexpr Color kNearBlack = Color::NearBlack;
inline constexpr Color kBlueGrey82 = Color::BlueGrey82;
inline constexpr Color kPillFill = Color::PillFill;
inline constexpr Color kWhite14 = Color::White14;
inline constexpr Color kBlack28 = Color::Black28;
inline constexpr Color kWhite8 = Color::White8;
inline constexpr Color kWhite16 = Color::White16;
inline constexpr Color kWhite6 = Color::White6;
inline constexpr Color kGrey55 = Color::Grey55;
inline constexpr Color kYellow = Color::Yellow;
inline constexpr Color kNone = Color::Transparent;

inline constexpr Color kSelected = kAmber;
inline constexpr Color kDanger = kCoral;

using Rect = base::Rect;

// Draws nothing: an invisible container, or with `hittable` a pure hit area.
struct Group {
  bool operator==(const Group&) const = default;
};

// A rounded rectangle filling the node's rect.
struct Panel {
  float fill_alpha = 1;  // multiplies the fill colour's alpha
  float radius = 0;      // corner radius, pixels
  float border = 0;      // border width, pixels
  Color fill = kNone;
  Color stroke = kNone;
  bool operator==(const Panel&) const = default;
};

enum class Align : std::uint8_t { Left = 0, Centre = 1, Right = 2 };

inline constexpr Align kAlignLeft = Align::Left;
inline constexpr Align kAlignCentre = Align::Centre;
inline constexpr Align kAlignRight = Align::Right;

// One line of text laid out in the node's rect.
struct Text {
  std::string text;
  float size = 0;  // font size, pixels
  Align align = kAlignLeft;
  Color color = kNearWhite;
  bool operator==(const Text&) const = default;
};

// A named vector icon centred in the node's rect; the name is resolved through the icon table.
struct Icon {
  std::string name;
  float size = 0;  // pixels
  Color color = kNearWhite;
  bool operator==(const Icon&) const = default;
};

// A vector path (absolute M, L, C and Z in a 100 x 100 box); carried, not drawn by the scene layer.
struct Path {
  std::string path;
  bool operator==(const Path&) const = default;
};

// A circular arc around the centre of the node's rect, from `start` to `end` (radians, 0 along +x, growing
// clockwise on the screen).
struct Arc {
  float radius = 0;     // pixels
  float start = 0;      // radians
  float end = 0;        // radians
  float thickness = 0;  // pixels
  Color color = kNearWhite;
  bool flag = true;  // always set
  bool operator==(const Arc&) const = default;
};

// The stored tag of each kind; 4 is not used.
enum class Tag : std::uint8_t { Group = 0, Panel = 1, Text = 2, Icon = 3, Path = 5, Arc = 6 };

// What a node draws: one of the six kinds above.
class NodeKind {
 public:
  using Data = std::variant<Group, Panel, Text, Icon, Path, Arc>;

  NodeKind() = default;
  NodeKind(Group g) : data_(g) {}
  NodeKind(Panel p) : data_(p) {}
  NodeKind(Text t) : data_(std::move(t)) {}
  NodeKind(Icon i) : data_(std::move(i)) {}
  NodeKind(Path p) : data_(std::move(p)) {}
  NodeKind(Arc a) : data_(a) {}

  static NodeKind icon(std::string_view name, float size, Color color);
  static NodeKind text(std::string_view text, float size, Color color, Align align);

  Tag tag() const;
  const Data& data() const { return data_; }
  // The kind's fields when it is a T, else null.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&data_);
  }

  bool operator==(const NodeKind&) const = default;

 private:
  Data data_;
};

struct SceneNode {
  std::string id;      // unique within one list; ids holding a colon are hit targets
  std::string parent;  // the parent's id; empty for a top-level node
  NodeKind kind;
  Rect rect;
  float opacity = 1;      // multiplies the alpha of the node's colours
  float glow = 0;         // radius in pixels of a soft glow around panels and arcs; 0 none
  bool halo = false;      // text and icons get a halo behind their glyphs
  bool hittable = false;  // the renderer registers the id and absolute rect as a hit target
  bool operator==(const SceneNode&) const = default;
};

// A node with opacity 1, no glow, no halo, not hittable.
SceneNode node(std::string_view id, std::string_view parent, Rect rect, NodeKind kind);

}  // namespace vorta::scene
