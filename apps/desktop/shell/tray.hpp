#pragma once
// The tray icon "quon-tray" (a StatusNotifier item through libayatana-appindicator3) and its two handlers. The
// indicator shows its menu on any click and reports no left click; its secondary activation (the middle button)
// reaches on_tray_icon_event as the left button's release.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace quon_app_lib {

enum class TrayButton : uint8_t { Left, Right, Middle };
enum class TrayButtonState : uint8_t { Down, Up };

// One event of the tray icon: a click with a button and its state, or anything else (`click` false).
struct TrayEvent {
  bool click = false;
  TrayButton button = TrayButton::Left;
  TrayButtonState state = TrayButtonState::Up;
};

// "open": show_main_window; "quit": an exit request with code 0; any other id: nothing.
void on_tray_menu_event(const AppHandle& app, std::string_view id);
// A left click's release toggles "popover": hidden when visible, else shown and focused. Nothing else acts.
void on_tray_icon_event(const AppHandle& app, const TrayEvent& event);

namespace tray {

inline constexpr std::string_view kId = "quon-tray";
inline constexpr std::string_view kTooltip = "Quonix — Your screens, floating in the real world";

// The indicator as the shell keeps it. Main thread.
class Indicator : public shell::TrayIcon {
 public:
  ~Indicator() override;
  void set_visible(bool visible) override;
  bool visible() const { return visible_; }
  // The icon file written for the indicator (empty when the icon could not be converted).
  const std::string& icon_path() const { return icon_path_; }

  struct Parts;

 private:
  friend base::Result<std::shared_ptr<Indicator>> create(const AppHandle& app, const context::Icon& icon);
  Indicator() = default;
  std::unique_ptr<Parts> parts_;
  bool visible_ = true;
  std::string icon_path_;
  std::string icon_dir_;
};

// Makes the menu ("open" "Open Quonix", "quit" "Quit Quonix") and the indicator "quon-tray" with the icon (none
// when it cannot be converted), shown. Main thread.
base::Result<std::shared_ptr<Indicator>> create(const AppHandle& app, const context::Icon& icon);

}  // namespace tray
}  // namespace quon_app_lib
