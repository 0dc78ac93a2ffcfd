#pragma once
// The application's set-up, once the loop is ready and "main" exists, and two small hooks of the renderer.
#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "shell/app.hpp"

namespace quon_app_lib {

// The settings store from "workspace.json", the glasses data directory, the hidden "popover" window, the tray
// (skipped, with one line on standard error, when the context has no icon), the start-up effects of the stored
// settings. Main thread; the shell is the GTK shell and the context a managed state.
base::Result<void> setup(const AppHandle& app);

// The width, rounded up, of `text` in the semibold system font at `size`; 0 for a text holding a NUL byte.
float measure_text(std::string_view text, float size);

// The hook run when the displays change: posts the refresh of the monitor manager to the main thread.
std::function<void()> on_display_reconfigured(const AppHandle& app);

}  // namespace quon_app_lib
