#pragma once
// A horizontal bar of round icon buttons centred at the top of the view (the arrange bar's buttons). The
// buttons are hit areas under the items' ids. Pure: every call builds a new list.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorta/scene.hpp"

namespace vorta::widgets::control_bar {

struct BarItem {
  std::string id;    // the button node's id
  std::string icon;  // an icon name
  bool disabled = false;
};

// The bar's nodes: the root "cbar", then each item's button and its icon (1 + 2 n nodes). `selected` is the id
// of the selected item (empty for none); y is the bar's top, h its height, b the button width, V the view
// width and s the interface scale, all in view pixels.
std::vector<scene::SceneNode> control_bar_scene(std::span<const BarItem> items, std::string_view selected, float y,
                                                float h, float b, float V, float s);

}  // namespace vorta::widgets::control_bar
