#pragma once
// The display-control commands: the glasses' controls as last read (cheap: copies of memory only, the UI asks
// every 2 s), a change of one control, and a new read of all of them.
#include "commands/table.hpp"

namespace quon_app_lib::commands {

void list_display_controls(Call&& call);
void set_display_control(Call&& call);
void refresh_display_controls(Call&& call);

}  // namespace quon_app_lib::commands
