#pragma once
// The window, settings, update and permission commands: the main window's compact and full sizes, the version,
// the permissions the glasses space needs, the settings, and the self-update.
#include <functional>

#include "commands/table.hpp"
#include "quon_os/session.hpp"
#include "shell/app.hpp"

namespace quon_app_lib::commands {

void set_compact(Call&& call);
void app_version(Call&& call);
void permissions_status(Call&& call);
void request_permission(Call&& call);
void get_settings(Call&& call);
void set_setting(Call&& call);
void update_ready(Call&& call);
void install_update(Call&& call);

// The platform's permission questions. The application's are the X server's and the sound server's
// (`system_permissions`); a test registers its own (AppHandle::manage<Permissions>) before the first command.
struct Permissions {
  std::function<bool(bool ask)> screen_capture;    // screen recording allowed; `ask`: may prompt the user
  std::function<bool(bool prompt)> accessibility;  // input posting allowed; `prompt`: may prompt the user
  std::function<bool()> audio_ready;               // the system-audio tap can record
  std::function<void()> audio_ask;                 // asks for system-audio recording
  // The desktop's session and what it cannot give; unset: an X11 session that gives everything.
  std::function<quon_os::session::PlatformStatus()> platform;
};

Permissions system_permissions();
// The registered permissions, else system_permissions registered now.
Permissions& permissions_of(const AppHandle& app);

// The full size of the main window and its minimum.
inline constexpr Size kFullSize{1200, 780};
inline constexpr Size kFullMinSize{940, 640};

}  // namespace quon_app_lib::commands
