#pragma once
// The scene of one window's chrome: the handle or the title pill with its buttons and switches, the navigation
// bar, the two resize arcs at the window's bottom corners, the "more" menu and an open picker, each in the
// state that the chrome machine reports and at the places the chrome layout computes, so that what is drawn
// is exactly what is hit-tested.
//
// Geometry is that of the chrome layout: canvas pixels with the window at (24 s, 130 s). Pure: every call
// lays the chrome out again and builds the whole node list from its arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorta/chrome_state.hpp"
#include "vorta/scene.hpp"

namespace vorta::widgets::window_chrome {

// One row of the "more" menu.
struct ChromeMenuItem {
  std::string label;  // already localised
  std::string icon;
  std::string value;           // shown at the right; may be empty
  float label_width = 0;       // measured at 14.5 s; carried, not used by the scene
  bool danger = false;         // label and icon in red
  std::optional<bool> toggle;  // a switch, on or off
};

struct PickerOption {
  std::string label;
  std::string description;  // may be empty
  std::uint32_t art = 0;    // 0 stacked layers, 1 a letter, other: a frame art_param times as wide as high
  float art_param = 0;
};

struct ChromePicker {
  std::string title;
  std::vector<PickerOption> options;
  bool flag = false;                    // hovering sends nothing and choosing leaves the picker open
  PickerKind kind = PickerKind::Strip;  // a strip under a badge, or a list beside a menu row
  scene::Color accent = scene::kAmber;  // of the selected option
  std::uint8_t anchor = 0;              // the badge (Strip) or the menu row (the lists) it opens from
  std::uint8_t selected = 0;
};

struct ChromeBadge {
  std::string icon;
  std::string text;         // when non-empty shown instead of the icon
  std::string corner_icon;  // may be empty
  bool tint_icon = false;   // the icon takes `colour`
  bool styled = false;      // the badge carries its own colours
  bool glitch = false;      // the text gets a cyan and a red ghost
  scene::Color colour = scene::kAmber;
};

struct ChromeSwitch {
  std::string icon;
  std::string icon_path;  // replaces `icon` when non-empty
  bool on = false;
};

struct NavBar {
  std::string address;
  float address_width = 0;  // measured
  bool show_back = false;
  bool show_forward = false;
  bool show_address = false;
  bool address_active = false;
  bool show_reload = false;
  bool can_back = false;
  bool can_forward = false;
};

// What one window's chrome contains.
struct ChromeConfig {
  std::string title;
  std::string icon;       // of the title and the navigation label
  std::string icon_path;  // replaces `icon` when non-empty (a path node)
  std::vector<ChromeMenuItem> menu;
  std::vector<ChromeBadge> badges;  // at most 3 are laid out
  std::vector<ChromePicker> pickers;
  std::vector<ChromeSwitch> switches;  // fill presentation; at most 8 are laid out
  std::optional<NavBar> nav_bar;
  float title_width = 0;  // measured at 15 s
  float pill_offset = 0;
  bool hide_pill = false;
  bool pinned = false;
  bool pin_allowed = false;
};

// The chrome of a window W x H at scale s, in the state `view`, parents before children.
std::vector<scene::SceneNode> window_chrome_scene(const ChromeConfig& config, const chrome_state::ChromeView& view,
                                                  float W, float H, float s);

}  // namespace vorta::widgets::window_chrome
