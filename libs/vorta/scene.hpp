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

namespace vorta::scene {

// Colour tokens: palette indices that the renderer's scene layer maps to colours with alpha.
inline constexpr std::uint8_t kAmber = 0;
inline constexpr std::uint8_t kTeal = 1;
inline constexpr std::uint8_t kViolet = 2;
inline constexpr std::uint8_t kCoral = 3;  // red: danger
inline constexpr std::uint8_t kGreen = 4;
inline constexpr std::uint8_t kBlue = 5;
inline constexpr std::uint8_t kOrange = 6;
inline constexpr std::uint8_t kNearWhite = 7;    // normal text and icons
inline constexpr std::uint8_t kNearWhite55 = 8;  // secondary text and icons
inline constexpr std::uint8_t kNearBlack = 9;
inline constexpr std::uint8_t kBlueGrey82 = 10;  // fill of floating bars, menus and toasts
inline constexpr std::uint8_t kPillFill = 11;    // fill of the chrome's handle and pill
inline constexpr std::uint8_t kWhite14 = 12;     // borders and separators
inline constexpr std::uint8_t kBlack28 = 13;
inline constexpr std::uint8_t kWhite8 = 14;   // an idle control
inline constexpr std::uint8_t kWhite16 = 15;  // a hovered control
inline constexpr std::uint8_t kWhite6 = 16;
inline constexpr std::uint8_t kGrey55 = 17;
inline constexpr std::uint8_t kYellow = 18;
inline constexpr std::uint8_t kNone = 20;  // nothing painted

inline constexpr std::uint8_t kSelected = kAmber;
inline constexpr std::uint8_t kDanger = kCoral;

struct Rect {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  bool operator==(const Rect&) const = default;
};

// Draws nothing: an invisible container, or with `hittable` a pure hit area.
struct Group {
  bool operator==(const Group&) const = default;
};

// A rounded rectangle filling the node's rect.
struct Panel {
  float fill_alpha = 1;  // multiplies the fill colour's alpha
  float radius = 0;      // corner radius, pixels
  float border = 0;      // border width, pixels
  std::uint8_t fill = kNone;
  std::uint8_t stroke = kNone;
  bool operator==(const Panel&) const = default;
};

inline constexpr std::uint8_t kAlignLeft = 0;
inline constexpr std::uint8_t kAlignCentre = 1;
inline constexpr std::uint8_t kAlignRight = 2;

// One line of text laid out in the node's rect.
struct Text {
  std::string text;
  float size = 0;  // font size, pixels
  std::uint8_t align = kAlignLeft;
  std::uint8_t color = kNearWhite;
  bool operator==(const Text&) const = default;
};

// A named vector icon centred in the node's rect; the name is resolved through the icon table.
struct Icon {
  std::string name;
  float size = 0;  // pixels
  std::uint8_t color = kNearWhite;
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
  std::uint8_t color = kNearWhite;
  std::uint8_t flag = 1;  // always 1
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

  static NodeKind icon(std::string_view name, float size, std::uint8_t color);
  static NodeKind text(std::string_view text, float size, std::uint8_t color, std::uint8_t align);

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
  float opacity = 1;          // multiplies the alpha of the node's colours
  float glow = 0;             // radius in pixels of a soft glow around panels and arcs; 0 none
  std::uint8_t halo = 0;      // 0/1: text and icons get a halo behind their glyphs
  std::uint8_t hittable = 0;  // 0/1: the renderer registers the id and absolute rect as a hit target
  bool operator==(const SceneNode&) const = default;
};

// A node with opacity 1, no glow, no halo, not hittable.
SceneNode node(std::string_view id, std::string_view parent, Rect rect, NodeKind kind);

}  // namespace vorta::scene
