// Applying one setting: the store first, then what the setting governs in the glasses link, the space and the
// phone link. Declared with the settings (store/settings.hpp) so that every layer may ask for it.
#include "glasses/link.hpp"
#include "phone/remote.hpp"
#include "space/imp.hpp"
#include "store/settings.hpp"

namespace quon_app_lib::settings {

void apply(const AppHandle& app, Setting setting) {
  const bool v = setting.value;
  update(app, [&](Settings& s) {
    switch (setting.kind) {
      case Setting::Kind::MenuBar:
        s.menu_bar = v;
        break;
      case Setting::Kind::AutoOpen:
        s.auto_open = v;
        break;
      case Setting::Kind::Follow:
        s.follow = v;
        break;
      case Setting::Kind::Anchor:
        s.anchor = v ? Anchor::Space : Anchor::Screen;
        break;
      case Setting::Kind::Remote:
        s.remote = v;
        break;
      case Setting::Kind::PauseUniversalControl:
        s.pause_universal_control = v;
        break;
    }
  });
  switch (setting.kind) {
    case Setting::Kind::MenuBar:
      apply_menu_bar(app, v);
      break;
    case Setting::Kind::AutoOpen:
      // The glasses watch reads it when glasses next connect.
      break;
    case Setting::Kind::Follow:
      // Without glasses the watch gives the stored value to the next head tracker it starts.
      if (const auto head = app.state<link::GlassesLink>().head()) head->set_follow(v);
      break;
    case Setting::Kind::Anchor:
      space::anchor_setting(app, v);
      break;
    case Setting::Kind::Remote:
      if (v) {
        remote::start(app);
      } else {
        remote::stop(app);
      }
      break;
    case Setting::Kind::PauseUniversalControl: {
      const bool streaming = !remote_state_snapshot(app.state<remote::Remote>()).connected.empty();
      remote::pause_universal_control(app, streaming);
      break;
    }
  }
}

}  // namespace quon_app_lib::settings
