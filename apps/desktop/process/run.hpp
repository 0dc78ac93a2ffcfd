#pragma once
// The process: its start-up, the run events, a second launch and the shutdown.
#include <functional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace quon_app_lib {

// The start-up, then the event loop; the process ends inside (with the loop's exit code).
[[noreturn]] void run();

// Stops the phone link, closes the glasses space, then saves the head tracker's gyro-bias memory. Main thread.
void shutdown(const AppHandle& app);

// The run events: an exit request runs shutdown; a close request of "main" is refused and hides it.
void on_run_event(const AppHandle& app, shell::RunEvent& event);

// A second launch of the program: its arguments and working directory are ignored; "main" comes forward.
void on_second_instance(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// Registers the managed states of the start-up, in order: the glasses link, the phone link, the updater, the
// PC-VR state.
void manage_states(const AppHandle& app);

// The window of a configuration entry as the shell makes it.
shell::WindowSpec window_spec(const WindowConfig& window);

}  // namespace quon_app_lib
