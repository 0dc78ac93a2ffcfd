#pragma once
// Scene reconciliation: a flat list of scene nodes (parents before children) becomes what the GPU layers draw:
// drawing records with absolute rectangles in surface pixels and colours resolved from the palette, and the
// hit targets the pointer is tested against. Pure: nothing is kept between calls.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorta/scene.hpp"

namespace quon_render::scene_render {

// A rectangle in surface pixels, x to the right and y down: base::Rect's meaning under the field names width and
// height, which the renderer's and the glasses space's picture checks read.
struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// An sRGB colour from 0 to 1 with straight alpha.
struct Rgba {
  float r = 0;
  float g = 0;
  float b = 0;
  float a = 0;
};

// Numbers compare by their bits: a record holding a NaN still equals its copy.
bool same(const Rect& a, const Rect& b);
bool same(const Rgba& a, const Rgba& b);

// The renderer's drawing kinds, by number.
enum class DrawKind : std::uint8_t { Panel = 0, Text = 1, Arc = 2, Icon = 3 };

// A rounded panel with a border and a glow ring (the glow takes the border's colour).
struct PanelDraw {
  float radius = 0;       // corner radius px
  float border = 0;       // border width px
  float glow_radius = 0;  // px; 0 no glow
  Rect rect;
  Rgba fill;
  Rgba border_colour;
  Rgba glow_colour;
  friend bool operator==(const PanelDraw&, const PanelDraw&);
};

struct TextDraw {
  std::uint8_t align = 0;  // 0 left, 1 centre, 2 right
  float size = 0;          // font size px
  float halo = 0;          // above 0: a light halo around the glyphs
  Rect rect;
  Rgba colour;
  std::string text;
  friend bool operator==(const TextDraw&, const TextDraw&);
};

// A ring around the rectangle's centre from `start` to `end` (radians, 0 along +x, clockwise with y down).
struct ArcDraw {
  float ring_radius = 0;  // px
  float stroke = 0;       // stroke width px
  float start = 0;
  float end = 0;
  float glow_radius = 0;  // px
  Rect rect;
  Rgba colour;
  friend bool operator==(const ArcDraw&, const ArcDraw&);
};

struct IconDraw {
  float size = 0;  // px
  float halo = 0;
  Rect rect;
  Rgba colour;
  std::string name;
  friend bool operator==(const IconDraw&, const IconDraw&);
};

// One drawing record; the variant's index is its kind's number.
struct Draw {
  std::variant<PanelDraw, TextDraw, ArcDraw, IconDraw> data;

  Draw(PanelDraw d) : data(std::move(d)) {}
  Draw(TextDraw d) : data(std::move(d)) {}
  Draw(ArcDraw d) : data(std::move(d)) {}
  Draw(IconDraw d) : data(std::move(d)) {}

  DrawKind kind() const { return static_cast<DrawKind>(data.index()); }
  // The record's fields when it is a T, else null.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&data);
  }
  const Rect& rect() const;
  bool operator==(const Draw&) const = default;
};

// A node the pointer can hit: its id and absolute rectangle.
struct Hittable {
  std::string id;
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  friend bool operator==(const Hittable&, const Hittable&);
};

// The palette has tokens 0 to 20; 20 is fully transparent.
inline constexpr std::size_t kPaletteSize = 21;

// A colour token as a palette index; a token above 20 reads as 20. The one place a token becomes a number.
template <class Token>
constexpr std::size_t token_index(Token token) {
  const auto i = static_cast<std::size_t>(token);
  return i < kPaletteSize ? i : kPaletteSize - 1;
}

// The colour of palette index `index` (0 to 20; above reads as 20).
Rgba palette_at(std::size_t index);

// The colour of a node's colour token.
template <class Token>
Rgba palette(Token token) {
  return palette_at(token_index(token));
}

struct Scene {
  std::vector<Draw> draws;
  std::vector<Hittable> hits;
};

// Turns nodes (in order) into drawing records and hit targets. A panel whose id equals `highlighted` gets its
// fill alpha raised (2.2 times, at most 0.9). Root nodes and children of a parent not seen yet are placed from
// `origin`.
Scene reconcile(std::span<const vorta::scene::SceneNode> nodes, std::optional<std::string_view> highlighted = {},
                std::array<float, 2> origin = {0, 0});

}  // namespace quon_render::scene_render
