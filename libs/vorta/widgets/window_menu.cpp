/*
 * Decides from the window's kind and state which optional rows apply, then appends them in one
 * fixed display order. Each row starts in a helper that fills label key, icon and action; toggle,
 * value and danger are then set on the row just appended.
 */
#include "vorta/widgets/window_menu.hpp"

#include <string_view>

namespace vorta::widgets::window_chrome {
namespace {

MenuRow row(MenuAction action, std::string_view id, std::string_view icon) {
  MenuRow r;
  r.label = std::string("hud.window.menu.").append(id);
  r.icon = std::string(icon);
  r.action = action;
  return r;
}

}  // namespace

std::vector<MenuRow> menu_rows(MenuKind kind, const MenuState& state) {
  const bool theater_row = !state.placement_locked && kind != MenuKind::VirtualMonitor;
  const bool center_row = !state.placement_locked && !state.theater;
  // With desktop_site off, Full and Zoomable windows get no zoom row; AlwaysZoom ignores that
  // state.
  const bool zoom_row =
      kind == MenuKind::AlwaysZoom || ((kind == MenuKind::Full || kind == MenuKind::Zoomable) && state.desktop_site);
  const bool desktop_site_row = kind == MenuKind::Full;
  const bool save_to_dock_row = kind == MenuKind::Full && !state.placement_locked;
  const bool reset_size_row = kind == MenuKind::VirtualMonitor;

  std::vector<MenuRow> rows;
  // Six is the longest menu: a Full window that is unlocked, out of theater and showing its
  // desktop site.
  rows.reserve(6);
  if (center_row) rows.push_back(row(MenuAction::Center, "center", "dot.viewfinder"));
  if (theater_row) {
    rows.push_back(row(MenuAction::Theater, "theater", "tv"));
    rows.back().toggle = state.theater;
  }
  if (reset_size_row) rows.push_back(row(MenuAction::ResetSize, "reset_size", "arrow.counterclockwise"));
  if (zoom_row) {
    rows.push_back(row(MenuAction::Zoom, "zoom", "magnifyingglass"));
    rows.back().value = std::to_string(state.zoom_percent) + " %";
  }
  if (desktop_site_row) {
    rows.push_back(row(MenuAction::DesktopSite, "desktop_site", "desktopcomputer"));
    rows.back().toggle = state.desktop_site;
  }
  if (save_to_dock_row) rows.push_back(row(MenuAction::SaveToDock, "save_to_dock", "plus"));
  rows.push_back(row(MenuAction::Close, "close", "xmark"));
  rows.back().danger = true;
  return rows;
}

}  // namespace vorta::widgets::window_chrome
