/*
 * Flattens a node list into drawing records and hit targets. reconcile counts first to reserve
 * both lists, then walks the nodes once, adding each node's offset to its parent's position, which
 * it looks up in Positions, and storing the result for the children that follow. Colours come from
 * the palette with the node's opacity multiplied into their alpha. The record comparisons work on
 * float bits and are what Draw's defaulted equality ends up calling.
 */
#include "quon_render/scene_render.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <utility>

namespace quon_render::scene_render {
namespace {

// Unlike ==, a NaN equals a NaN of the same bits, while 0.0 and -0.0 differ.
bool same(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

constexpr float byte(int v) { return static_cast<float>(v) / 255.0f; }

// Tokens 18 and 19 give some components as decimals rather than 8-bit values.
constexpr std::array<Rgba, kPaletteSize> kPalette{{
    {byte(255), byte(180), byte(84), 1.0f},  // 0 amber
    {byte(78), byte(205), byte(196), 1.0f},  // 1 teal
    {byte(167), byte(139), byte(250), 1.0f},
    {byte(255), byte(123), byte(114), 1.0f},
    {byte(89), byte(224), byte(141), 1.0f},
    {byte(127), byte(179), byte(255), 1.0f},
    {byte(255), byte(158), byte(100), 1.0f},
    {byte(245), byte(243), byte(239), 1.0f},
    {byte(245), byte(243), byte(239), 0.55f},
    {byte(26), byte(18), byte(6), 1.0f},
    {byte(20), byte(20), byte(27), 0.82f},
    {byte(255), byte(255), byte(255), 0.08f},
    {byte(255), byte(255), byte(255), 0.14f},
    {byte(0), byte(0), byte(0), 0.28f},
    {byte(255), byte(255), byte(255), 0.08f},
    {byte(255), byte(255), byte(255), 0.16f},
    {byte(255), byte(255), byte(255), 0.06f},
    {byte(16), byte(16), byte(22), 0.55f},
    {byte(255), 0.86f, 0.40f, 1.0f},  // 18
    {0.78f, 0.22f, 0.18f, 1.0f},      // 19
    {0.0f, 0.0f, 0.0f, 0.0f},         // 20 nothing painted
}};

// An alignment token as the record's alignment code.
template <class Align>
constexpr std::uint8_t align_code(Align a) {
  // Relies on the token's enumerators being numbered as TextDraw::align expects; nothing is
  // remapped here.
  return static_cast<std::uint8_t>(a);
}

// Absolute positions by node id, for one call: open addressing over views of the ids of the node list (which
// outlives the table), at most half full, so it is one allocation whatever the scene.
class Positions {
 public:
  // A power of two, so that a mask can stand in for a modulo: 5 nodes give 16 slots, none gives 8.
  // With at most one entry per node, a free slot remains to end each probe.
  explicit Positions(std::size_t nodes) : slots_(std::bit_ceil(std::max<std::size_t>(2 * nodes, 8))) {}

  // Linear probing may stop at the first unused slot because entries are never removed. The
  // pointer leads into the table, and a later put under the same id changes what it points to.
  const std::array<float, 2>* find(std::string_view id) const {
    for (std::size_t i = start(id);; i = next(i)) {
      const Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.id == id) return &s.at;
    }
  }
  // Enters the position, replacing one entered earlier under the same id.
  void put(std::string_view id, std::array<float, 2> at) {
    for (std::size_t i = start(id);; i = next(i)) {
      Slot& s = slots_[i];
      if (!s.used || s.id == id) {
        s = Slot{id, at, true};
        return;
      }
    }
  }

 private:
  struct Slot {
    std::string_view id;
    std::array<float, 2> at{};
    // Kept apart from the id, so that an empty id can be entered like another.
    bool used = false;
  };
  std::size_t start(std::string_view id) const { return std::hash<std::string_view>{}(id) & (slots_.size() - 1); }
  // Wraps round at the end: with 16 slots, 15 is followed by 0.
  std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }

  std::vector<Slot> slots_;
};

// Replaces the alpha rather than scaling it; callers pass the finished product.
Rgba with_alpha(Rgba c, float a) {
  c.a = a;
  return c;
}

}  // namespace

bool same(const Rect& a, const Rect& b) {
  return same(a.x, b.x) && same(a.y, b.y) && same(a.width, b.width) && same(a.height, b.height);
}

bool same(const Rgba& a, const Rgba& b) { return same(a.r, b.r) && same(a.g, b.g) && same(a.b, b.b) && same(a.a, b.a); }

bool operator==(const PanelDraw& a, const PanelDraw& b) {
  return same(a.radius, b.radius) && same(a.border, b.border) && same(a.glow_radius, b.glow_radius) &&
         same(a.rect, b.rect) && same(a.fill, b.fill) && same(a.border_colour, b.border_colour) &&
         same(a.glow_colour, b.glow_colour);
}

bool operator==(const TextDraw& a, const TextDraw& b) {
  // The text comes last, so records that differ in a number are told apart without comparing
  // strings.
  return a.align == b.align && same(a.size, b.size) && same(a.halo, b.halo) && same(a.rect, b.rect) &&
         same(a.colour, b.colour) && a.text == b.text;
}

bool operator==(const ArcDraw& a, const ArcDraw& b) {
  return same(a.ring_radius, b.ring_radius) && same(a.stroke, b.stroke) && same(a.start, b.start) &&
         same(a.end, b.end) && same(a.glow_radius, b.glow_radius) && same(a.rect, b.rect) && same(a.colour, b.colour);
}

bool operator==(const IconDraw& a, const IconDraw& b) {
  return same(a.size, b.size) && same(a.halo, b.halo) && same(a.rect, b.rect) && same(a.colour, b.colour) &&
         a.name == b.name;
}

bool operator==(const Hittable& a, const Hittable& b) {
  return a.id == b.id && same(a.x, b.x) && same(a.y, b.y) && same(a.width, b.width) && same(a.height, b.height);
}

// Compiles only while each record type has a rect member. The reference is valid as long as this
// Draw keeps its record.
const Rect& Draw::rect() const {
  return std::visit([](const auto& d) -> const Rect& { return d.rect; }, data);
}

Rgba palette_at(std::size_t index) { return kPalette[index < kPaletteSize ? index : kPaletteSize - 1]; }

Scene reconcile(std::span<const vorta::scene::SceneNode> nodes, std::optional<std::string_view> highlighted,
                std::array<float, 2> origin) {
  namespace vs = vorta::scene;
  Scene out;
  std::size_t drawn = 0;
  std::size_t hittable = 0;
  for (const vs::SceneNode& n : nodes) {
    // Used for the reservation alone; it should agree with the branches below, which decide what
    // is really drawn.
    const bool draws = n.kind.get<vs::Group>() == nullptr && n.kind.get<vs::Path>() == nullptr;
    drawn += draws ? 1 : 0;
    hittable += n.hittable != 0 ? 1 : 0;
  }
  out.draws.reserve(drawn);
  out.hits.reserve(hittable);
  Positions placed(nodes.size());

  for (const vs::SceneNode& n : nodes) {
    std::array<float, 2> base = origin;
    if (!n.parent.empty()) {
      // A parent that comes later in the list, or is absent, is not found, and the node keeps the
      // origin as its base.
      if (const std::array<float, 2>* at = placed.find(n.parent)) base = *at;
    }
    const float x = base[0] + n.rect.x;
    const float y = base[1] + n.rect.y;
    // Entered for groups and paths as well, since their children need the position though they
    // draw nothing. A parent at (10, 20) with a child offset of (5, 5) puts the child at (15, 25).
    placed.put(n.id, {x, y});
    // Independent of kind and opacity: a group or a fully transparent node can be a hit target
    // too.
    if (n.hittable != 0) out.hits.push_back(Hittable{n.id, x, y, n.rect.w, n.rect.h});

    const Rect rect{x, y, n.rect.w, n.rect.h};
    const auto halo = static_cast<float>(n.halo);
    if (const vs::Panel* p = n.kind.get<vs::Panel>()) {
      const Rgba fill_token = palette(p->fill);
      float fill_alpha = fill_token.a * n.opacity * p->fill_alpha;
      // A fill alpha of 0.08 becomes 0.176, and 0.55 would give 1.21 and is held at 0.9. A fill
      // already above 0.9 is lowered to it.
      if (highlighted && *highlighted == n.id) fill_alpha = std::fmin(2.2f * fill_alpha, 0.9f);
      const Rgba stroke_token = palette(p->stroke);
      // Neither fill_alpha nor the highlight touches the border; only the token's alpha and the
      // opacity count.
      const Rgba border = with_alpha(stroke_token, stroke_token.a * n.opacity);
      out.draws.emplace_back(
          PanelDraw{p->radius, p->border, n.glow, rect, with_alpha(fill_token, fill_alpha), border, border});
    } else if (const vs::Text* t = n.kind.get<vs::Text>()) {
      // Opacity scales the token's own alpha: 0.55 at opacity 0.5 gives 0.275.
      const Rgba c = palette(t->color);
      out.draws.emplace_back(
          TextDraw{align_code(t->align), t->size, halo, rect, with_alpha(c, c.a * n.opacity), t->text});
    } else if (const vs::Icon* i = n.kind.get<vs::Icon>()) {
      const Rgba c = palette(i->color);
      out.draws.emplace_back(IconDraw{i->size, halo, rect, with_alpha(c, c.a * n.opacity), i->name});
    } else if (const vs::Arc* a = n.kind.get<vs::Arc>()) {
      const Rgba c = palette(a->color);
      out.draws.emplace_back(
          ArcDraw{a->radius, a->thickness, a->start, a->end, n.glow, rect, with_alpha(c, c.a * n.opacity)});
    }
    // Groups and paths draw nothing.
  }
  return out;
}

}  // namespace quon_render::scene_render
