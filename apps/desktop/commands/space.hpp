#pragma once
// The space, monitor and glasses commands: opening and closing the glasses space, its virtual monitors, head
// tracking and the connected glasses. Each reads a shared state or forwards one request and answers at once;
// what the UI sees later comes as events from the code that does the work.
#include "commands/table.hpp"
#include "shell/app.hpp"

namespace quon_app_lib::commands {

void quit(Call&& call);
void launch(Call&& call);
void stop_space(Call&& call);
void space_running(Call&& call);
void tracking(Call&& call);
void recenter(Call&& call);
void monitors(Call&& call);
void add_monitor(Call&& call);
void remove_monitor(Call&& call);
void set_monitor_resolution(Call&& call);
void replay_guide(Call&& call);
void glasses_state(Call&& call);

// What "launch", "stop_space" and "space_running" ask of the glasses space controller.
//
// Opens the glasses space: posts its opening (space::launch) to the main queue and returns at once.
void open_space(const AppHandle& app);
// Posts the closing of the space (space::stop) to the main queue.
void close_space(const AppHandle& app);
// Whether the space state exists and its space runs (an engine is attached). Builds nothing.
bool space_is_running(const AppHandle& app);

}  // namespace quon_app_lib::commands
