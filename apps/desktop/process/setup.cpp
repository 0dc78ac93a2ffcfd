/*
 * Completes the start-up on the main thread: it loads the settings, makes the popover and the
 * tray, then starts the background watches and applies the stored settings. The steps build on
 * each other through the managed states of the handle, and a window or tray that fails ends the
 * set-up before any thread starts here. The two functions at the end serve text measuring and
 * display changes.
 */
#include "process/setup.hpp"

#include <memory>
#include <string>

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "glasses/link.hpp"
#include "phone/remote.hpp"
#include "quon_os/raster.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"
#include "space/imp.hpp"
#include "space/tracking_watch.hpp"
#include "space/watch.hpp"
#include "store/settings.hpp"
#include "updater/updater.hpp"

namespace quon_app_lib {

base::Result<void> setup(const AppHandle& app) {
  // 1. Settings.
  auto saved = settings::read_workspace_settings(app);
  // When no settings could be read the store starts from the defaults; may_save is passed on in
  // both cases.
  app.manage<settings::Store>(
      std::make_shared<settings::Store>(std::move(saved.value).value_or(settings::Settings{}), saved.may_save));

  // 2. The glasses data directory.
  if (auto dir = settings::data_file(app, "gafas")) app.state<link::GlassesLink>().glasses_dir.set(*dir);

  // 3. The popover.
  auto& gtk = dynamic_cast<shell::Shell&>(app.shell());
  shell::WindowSpec popover;
  popover.label = "popover";
  popover.page = "index.html?view=popover";
  popover.title = "Quonix";
  popover.width = 360;
  popover.height = 580;
  popover.resizable = false;
  popover.visible = false;
  popover.focused = false;
  popover.transparent = true;
  popover.decorations = false;
  popover.always_on_top = true;
  if (auto made = gtk.create_window(popover); !made) return made;

  // 4. The tray.
  const auto& icon = app.state<context::Context>().icon;
  // A missing icon only costs the tray, while a tray that cannot be created fails the whole
  // set-up.
  if (!icon) {
    base::eprintln(
        "[quon] no bundle icon yet — tray skipped (give the context its 32 × 32 RGBA icon in "
        "apps/desktop/shell/context.cpp)");
  } else {
    auto indicator = tray::create(app, *icon);
    if (!indicator) return std::unexpected(indicator.error());
    gtk.add_tray(std::string(tray::kId), *indicator);
  }

  // 5. The tracking watch.
  if (!base::try_spawn_named("quon-tracking", [app]() { start_tracking_watch(app, base::system_clock()); })) {
    base::fatal("hilo del seguimiento");
  }

  // 6. The glasses watch "quon-gafas".
  watch::start(app);

  // 7. The stored settings' start-up effects.
  settings::Settings stored = settings::current(app);
  settings::apply_menu_bar(app, stored.menu_bar);
  remote::pause_universal_control(app, false);
  if (stored.remote) remote::start(app);

  // 8. The update thread.
  base::spawn_named("quon-actualizar", [app]() { updater::spawn(app, base::system_clock()); });
  return {};
}

float measure_text(std::string_view text, float size) {
  if (text.find('\0') != std::string_view::npos) return 0.0f;
  return static_cast<float>(quon_os::raster::measure_text(text, static_cast<double>(size)));
}

std::function<void()> on_display_reconfigured(const AppHandle& app) {
  // The posted job holds its own copy of the handle, because it may run after the hook itself is
  // gone.
  return [app]() { app.post_main([clone = app]() { space::display_reconfigured(clone); }); };
}

}  // namespace quon_app_lib
