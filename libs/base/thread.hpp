#pragma once
// Named threads. Linux keeps the first 15 bytes of a thread name; thread_name() keeps the whole name for logs.
#include <expected>
#include <functional>
#include <string>
#include <thread>

namespace base {

// Starts a detached thread called `name`. A thread that cannot be started ends the process with a message.
void spawn_named(std::string name, std::move_only_function<void()> fn);

// The same, but answers false (and drops `fn`) when the thread cannot be started.
bool try_spawn_named(std::string name, std::move_only_function<void()> fn);

// The same, but the caller gets the thread to join.
std::thread spawn_named_joinable(std::string name, std::move_only_function<void()> fn);
// The same, but answers the system's reason (and drops `fn`) when the thread cannot be started.
std::expected<std::thread, std::string> try_spawn_named_joinable(std::string name, std::move_only_function<void()> fn);

// The full name given to the calling thread by spawn_named ("" for threads started otherwise).
const std::string& thread_name();

}  // namespace base
