#pragma once
// The monitor commands of the UI as plain functions, for the command table: each runs on the main thread.
#include <cstdint>

#include "shell/app.hpp"
#include "store/payloads.hpp"

namespace quon_app_lib::space {

// "monitors": the space lock (building the state when there is none), SpaceMode, then the list.
payloads::MonitorList monitors_command(const AppHandle& app);
// "add_monitor": posts Add; the new list arrives as "quon://monitors".
void add_monitor(const AppHandle& app);
// "remove_monitor": posts Remove of the monitor with key `id`, from the UI.
void remove_monitor(const AppHandle& app, uint32_t id);
// "set_monitor_resolution": posts Resize of the monitor with key `id`.
void set_monitor_resolution(const AppHandle& app, uint32_t id, uint32_t width, uint32_t height);
// "replay_guide": posts GuideDone(false); under the space lock sends SpaceMode and asks for the guide again.
void replay_guide(const AppHandle& app);

}  // namespace quon_app_lib::space
