#pragma once
// A toast: a rounded card with an accent stripe, an icon and one line of text, centred near the top of the
// view. Pure: every call builds a new list of four nodes.
#include <cstdint>
#include <string_view>
#include <vector>

#include "vorta/scene.hpp"

namespace vorta::widgets::toast {

// The card "toast" and its children "toast.accent", "toast.icon" and "toast.text". `accent` is a colour
// token; tw and th are the measured width and height of the text; V is the view width and s the interface
// scale. A text wider than V - 280 s gets a box of exactly that width.
std::vector<scene::SceneNode> toast_scene(std::string_view text, std::string_view icon, scene::Color accent, float tw,
                                          float th, float V, float s);

}  // namespace vorta::widgets::toast
