/*
 * Checks which rows a window menu offers for a menu kind and window state. Expected rows are
 * written as compact constants, row() expands them into MenuRow values, and a table pairs kinds
 * and states with the full list that menu_rows must return. Whole vectors are compared, so a
 * missing, extra or misplaced row fails.
 */
#include "vorta/widgets/window_menu.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vorta::widgets::window_chrome;

// A row written compactly: id, icon, value, toggle (-1 absent), danger, action.
struct Want {
  std::string id;
  std::string icon;
  std::string value;
  int toggle;
  bool danger;
  MenuAction action;
};

const Want kCenter{"center", "dot.viewfinder", "", -1, false, MenuAction::Center};
const Want kTheaterOff{"theater", "tv", "", 0, false, MenuAction::Theater};
const Want kTheaterOn{"theater", "tv", "", 1, false, MenuAction::Theater};
const Want kZoom100{"zoom", "magnifyingglass", "100 %", -1, false, MenuAction::Zoom};
const Want kZoom125{"zoom", "magnifyingglass", "125 %", -1, false, MenuAction::Zoom};
const Want kSiteOff{"desktop_site", "desktopcomputer", "", 0, false, MenuAction::DesktopSite};
const Want kSiteOn{"desktop_site", "desktopcomputer", "", 1, false, MenuAction::DesktopSite};
const Want kDock{"save_to_dock", "plus", "", -1, false, MenuAction::SaveToDock};
const Want kReset{"reset_size", "arrow.counterclockwise", "", -1, false, MenuAction::ResetSize};
const Want kClose{"close", "xmark", "", -1, true, MenuAction::Close};

// The label is a key built from the id, so "center" becomes "hud.window.menu.center".
MenuRow row(const Want& w) {
  MenuRow r;
  r.label = "hud.window.menu." + w.id;
  r.icon = w.icon;
  r.value = w.value;
  r.danger = w.danger;
  // Left unset for -1, because a row without a switch must stay distinct from one whose switch is
  // off (0).
  if (w.toggle >= 0) r.toggle = w.toggle == 1;
  r.action = w.action;
  return r;
}

TEST(WindowMenu, RowsForEveryKindAndState) {
  // The values are positional: zoom percent, theater, desktop site, placement lock.
  const MenuState plain{100, false, false, false};
  const MenuState theater{100, true, false, false};
  const MenuState locked{100, false, false, true};
  const MenuState locked_theater{100, true, false, true};
  const MenuState site125{125, false, true, false};

  struct Case {
    MenuKind kind;
    MenuState state;
    std::vector<Want> rows;
  };
  // The cases fix these rules: Center appears only with theater off and placement unlocked; the
  // lock also removes the Theater and Dock rows but leaves Zoom, Reset and the site switch; Close
  // ends each list. Zoomable shows Zoom with the desktop site on yet has no row to switch it, and
  // Plain ignores both.
  const Case cases[] = {
      // The renderer's virtual monitors.
      {MenuKind::VirtualMonitor, plain, {kCenter, kReset, kClose}},
      {MenuKind::VirtualMonitor, theater, {kReset, kClose}},
      {MenuKind::VirtualMonitor, locked_theater, {kReset, kClose}},
      {MenuKind::VirtualMonitor, locked, {kReset, kClose}},
      // The full menu: zoom only with the desktop site on.
      {MenuKind::Full, plain, {kCenter, kTheaterOff, kSiteOff, kDock, kClose}},
      {MenuKind::Full, site125, {kCenter, kTheaterOff, kZoom125, kSiteOn, kDock, kClose}},
      {MenuKind::Full, theater, {kTheaterOn, kSiteOff, kDock, kClose}},
      {MenuKind::Full, locked, {kSiteOff, kClose}},
      {MenuKind::Zoomable, plain, {kCenter, kTheaterOff, kClose}},
      {MenuKind::Zoomable, site125, {kCenter, kTheaterOff, kZoom125, kClose}},
      {MenuKind::Plain, site125, {kCenter, kTheaterOff, kClose}},
      {MenuKind::Plain, locked, {kClose}},
      // Kind 3 always offers zoom.
      {MenuKind::AlwaysZoom, plain, {kCenter, kTheaterOff, kZoom100, kClose}},
      {MenuKind::AlwaysZoom, locked_theater, {kZoom100, kClose}},
  };
  for (const Case& c : cases) {
    std::vector<MenuRow> want;
    for (const Want& w : c.rows) want.push_back(row(w));
    // All cases share this one check, so the message has to identify the failing one.
    EXPECT_EQ(menu_rows(c.kind, c.state), want) << "kind " << int(c.kind) << " theater " << c.state.theater << " site "
                                                << c.state.desktop_site << " locked " << c.state.placement_locked;
  }
}

}  // namespace
