#pragma once
// The rows of a window's "more" menu: which rows a kind of window offers, in which order, with their
// localisation keys, icons, value texts, toggles and actions. No layout and no drawing: the caller localises
// the keys, measures the labels and hands the rows to the chrome scene as its menu items, keeping each row's
// action beside it so that a chosen row leads back to it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorta::widgets::window_chrome {

// Which row set a window's menu offers.
enum class MenuKind : std::uint8_t {
  Full = 0,            // center, theater, zoom, desktop site, save to dock, close
  Zoomable = 1,        // center, theater, zoom, close
  Plain = 2,           // center, theater, close
  AlwaysZoom = 3,      // center, theater, zoom (always), close
  VirtualMonitor = 4,  // center, reset size, close
};

// What the caller knows about the window.
struct MenuState {
  std::uint32_t zoom_percent = 100;
  bool theater = false;
  bool desktop_site = false;
  bool placement_locked = false;  // the window's placement cannot be changed from the menu
};

enum class MenuAction : std::uint8_t {
  Center = 0,
  Theater = 1,
  Zoom = 2,
  DesktopSite = 3,
  SaveToDock = 4,
  ResetSize = 5,
  Close = 12,
};

struct MenuRow {
  std::string label;  // the localisation key: "hud.window.menu." and the action id
  std::string icon;   // an icon name
  std::string value;  // shown at the right; empty but for zoom
  bool danger = false;
  std::optional<bool> toggle;  // a switch in that state, or none
  MenuAction action = MenuAction::Center;
  bool operator==(const MenuRow&) const = default;
};

// The rows of the menu of one kind of window, in display order; close is always last.
std::vector<MenuRow> menu_rows(MenuKind kind, const MenuState& state);

}  // namespace vorta::widgets::window_chrome
