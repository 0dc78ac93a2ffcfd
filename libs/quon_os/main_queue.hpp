#pragma once
// Work for the main thread: the thread that runs GLib's default main context (the application's GTK loop).

#include <functional>

namespace quon_os::main_queue {

// Runs `work` later on the thread that iterates GLib's default main context, never inside `post`. Work runs in
// the order it was posted (across all posting threads), each piece once. Work still queued when the loop never
// runs again is never run.
void post(std::move_only_function<void()> work);

}  // namespace quon_os::main_queue
