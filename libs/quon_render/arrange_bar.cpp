/*
 * Builds a small row of buttons for one frame and reports which one was pressed. A frame outside
 * the arrange gesture empties the bar and forgets the press. Otherwise the buttons are laid out
 * with none selected, the pointer is tested against the resulting hit targets, and the bar is laid
 * out again with the button under the pointer highlighted. The caller's `pressed` flag, carried
 * from frame to frame, tells a new press from a held one.
 */
#include "quon_render/arrange_bar.hpp"

#include <cmath>
#include <string_view>

#include "vorta/widgets/control_bar.hpp"

namespace quon_render::arrange_bar {
namespace {

using vorta::widgets::control_bar::BarItem;

constexpr std::string_view kAddId = "bar:add";
constexpr std::string_view kCenterId = "bar:center";
constexpr std::string_view kModeId = "bar:mode";

std::vector<BarItem> buttons(bool can_add, std::uint8_t mode) {
  std::vector<BarItem> items;
  items.reserve(3);
  if (can_add) items.push_back({std::string(kAddId), "plus"});
  items.push_back({std::string(kCenterId), "dot.viewfinder"});
  // kOneKind matches neither test, so the row then has no mode button.
  if (mode == kSpaceKind) items.push_back({std::string(kModeId), "view.3d"});
  if (mode == kScreenKind) items.push_back({std::string(kModeId), "rectangle.3.group.fill"});
  return items;
}

// The bar's draws and hit targets with `selected` (an item id, or empty) highlighted as the control bar's
// selected item.
void build(ArrangeBar& bar, const std::vector<BarItem>& items, std::string_view selected, float view_width, float s) {
  const std::vector<vorta::scene::SceneNode> nodes =
      vorta::widgets::control_bar::control_bar_scene(items, selected, 18 * s, 84 * s, 96 * s, view_width, s);
  scene_render::Scene scene = scene_render::reconcile(nodes);
  bar.draws = std::move(scene.draws);
  bar.hits = std::move(scene.hits);
}

bool inside(float x, float y, float rx, float ry, float rw, float rh) {
  return x >= rx && x <= rx + rw && y >= ry && y <= ry + rh;
}

std::uint8_t code(std::string_view id) {
  if (id == kAddId) return kAdd;
  if (id == kCenterId) return kCenter;
  if (id == kModeId) return kMode;
  return kNoClick;
}

}  // namespace

void ArrangeBar::frame(bool& pressed, float x, float y, std::uint8_t arrange, bool can_add, std::uint8_t mode,
                       float view_width) {
  over = false;
  clicked = kNoClick;
  if (arrange != kChordHeld && arrange != kButtonDown) {
    pressed = false;
    draws.clear();
    hits.clear();
    return;
  }

  const std::vector<BarItem> items = buttons(can_add, mode);
  // Views narrower than 1920 shrink the bar and wider ones leave it at full size: 960 gives 0.5,
  // 3840 gives 1.
  const float s = std::fmin(view_width, 1920.0f) / 1920.0f;
  build(*this, items, {}, view_width, s);

  const scene_render::Hittable* hit = nullptr;
  for (const scene_render::Hittable& h : hits) {
    if (inside(x, y, h.x, h.y, h.width, h.height)) {
      hit = &h;
      break;
    }
  }
  for (const scene_render::Draw& d : draws) {
    if (const auto* panel = d.get<scene_render::PanelDraw>()) {
      over = inside(x, y, panel->rect.x, panel->rect.y, panel->rect.width, panel->rect.height);
      break;
    }
  }

  const bool was_pressed = pressed;
  // Updated before the early return, so a press that begins off the buttons is remembered, and
  // sliding onto one with the button still down clicks nothing.
  pressed = arrange == kButtonDown;
  if (!hit) return;  // the first build stands
  if (arrange == kButtonDown && !was_pressed) clicked = code(hit->id);
  const std::string id = hit->id;  // the rebuild replaces `hits`
  build(*this, items, id, view_width, s);
}

}  // namespace quon_render::arrange_bar
