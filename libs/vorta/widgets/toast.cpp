/*
 * Sizes one card from the measured text, then lists the card followed by its three children, whose
 * rectangles are measured from the card's own top-left corner.
 */
#include "vorta/widgets/toast.hpp"

#include "base/num.hpp"

namespace vorta::widgets::toast {

using scene::SceneNode;

std::vector<SceneNode> toast_scene(std::string_view text, std::string_view icon, scene::Color accent, float tw,
                                   float th, float V, float s) {
  // A bound that is not a number leaves the measured width; a height that is not a number leaves 76 s.
  const float t = base::fmin(tw, V - 280.0f * s);
  // The 120 s are 94 s before the text and 26 s after it, so at s = 1 a text 200 wide gives a card
  // 320 wide.
  const float cw = 120.0f * s + t;
  // Text taller than 40 s makes the card grow, keeping 18 s above and below it; the children
  // centre themselves on ch.
  const float ch = base::fmax(76.0f * s, 36.0f * s + th);

  std::vector<SceneNode> out;
  out.reserve(4);
  SceneNode card = scene::node("toast", "", {(V - cw) / 2.0f, 132.0f * s, cw, ch},
                               scene::Panel{1.0f, 26.0f * s, 1.0f, scene::kBlueGrey82, scene::kWhite14});
  card.halo = true;
  out.push_back(std::move(card));
  out.push_back(scene::node("toast.accent", "toast", {26.0f * s, (ch - 40.0f * s) / 2.0f, 6.0f * s, 40.0f * s},
                            scene::Panel{1.0f, 3.0f * s, 0.0f, accent, scene::kNone}));
  SceneNode glyph = scene::node("toast.icon", "toast", {46.0f * s, (ch - 34.0f * s) / 2.0f, 34.0f * s, 34.0f * s},
                                scene::NodeKind::icon(icon, 28.0f * s, accent));
  glyph.halo = true;
  out.push_back(std::move(glyph));
  SceneNode label = scene::node("toast.text", "toast", {94.0f * s, (ch - th) / 2.0f, t, th},
                                scene::NodeKind::text(text, 28.0f * s, scene::kNearWhite, scene::kAlignLeft));
  label.halo = true;
  out.push_back(std::move(label));
  return out;
}

}  // namespace vorta::widgets::toast
