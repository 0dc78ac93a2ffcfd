/*
 * Lays out a centred row of equal buttons as a flat node list, with the bar first and then a
 * button and its icon for every item, so a parent precedes its children.
 */
#include "vorta/widgets/control_bar.hpp"

#include <algorithm>

namespace vorta::widgets::control_bar {

using scene::SceneNode;

std::vector<SceneNode> control_bar_scene(std::span<const BarItem> items, std::string_view selected, float y, float h,
                                         float b, float V, float s) {
  const auto n = static_cast<float>(items.size());
  const float gaps = items.empty() ? 0.0f : static_cast<float>(items.size() - 1);
  // Two end pads of 14 s, a gap of 10 s between neighbours and n buttons: three items with b = 40
  // and s = 1 give 28 + 20 + 120 = 168.
  const float w = 2.0f * 14.0f * s + gaps * 10.0f * s + n * b;

  std::vector<SceneNode> out;
  out.reserve(1 + 2 * items.size());
  out.push_back(scene::node("cbar", "", {(V - w) / 2.0f, y, w, h},
                            scene::Panel{1.0f, h / 2.0f, 1.5f, scene::kBlueGrey82, scene::kWhite14}));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const BarItem& item = items[i];
    // x counts from the bar's left edge, because the root already holds the centring offset.
    SceneNode button =
        scene::node(item.id, "cbar", {14.0f * s + static_cast<float>(i) * (b + 10.0f * s), 0.0f, b, h}, scene::Group{});
    button.opacity = item.disabled ? 0.35f : 1.0f;
    button.hittable = true;
    out.push_back(std::move(button));
    const scene::Color color = item.id == selected ? scene::kSelected : scene::kNearWhite;
    out.push_back(
        scene::node(item.id + ".icon", item.id, {0.0f, 0.0f, b, h}, scene::NodeKind::icon(item.icon, 0.4f * h, color)));
  }
  return out;
}

}  // namespace vorta::widgets::control_bar
