#pragma once
// The launch-at-login commands: whether the autostart entry exists, and writing or removing it.
#include "commands/table.hpp"

namespace quon_app_lib::commands {

void get_launch_at_login(Call&& call);
void set_launch_at_login(Call&& call);

}  // namespace quon_app_lib::commands
