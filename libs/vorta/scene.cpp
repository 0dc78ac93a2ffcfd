/*
 * Builds node kinds and plain nodes by copying the viewed strings into owned ones, so callers may
 * pass temporaries.
 */
#include "vorta/scene.hpp"

#include <array>
#include <utility>

namespace vorta::scene {

NodeKind NodeKind::icon(std::string_view name, float size, Color color) { return Icon{std::string(name), size, color}; }

NodeKind NodeKind::text(std::string_view text, float size, Color color, Align align) {
  return Text{std::string(text), size, align, color};
}

Tag NodeKind::tag() const {
  // In the order of Data's alternatives, because index() picks the entry: a Path has index 4 but
  // tag 5.
  static constexpr std::array<Tag, std::variant_size_v<Data>> kTags{Tag::Group, Tag::Panel, Tag::Text,
                                                                    Tag::Icon,  Tag::Path,  Tag::Arc};
  return kTags[data_.index()];
}

SceneNode node(std::string_view id, std::string_view parent, Rect rect, NodeKind kind) {
  SceneNode n;
  n.id = std::string(id);
  n.parent = std::string(parent);
  n.kind = std::move(kind);
  n.rect = rect;
  return n;
}

}  // namespace vorta::scene
