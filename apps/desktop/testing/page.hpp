#pragma once
// Test helpers for the shell's pages: running script in a window's page and waiting for its answer, a test
// environment with its own session bus, HOME and XDG directories on the test X server.
#include <memory>
#include <string>

#include "shell/shell.hpp"

namespace quon_app_lib::testing {

// Runs `body` as the body of an async function in the page of `label` (it may await and return a value) and
// pumps the loop until it settles: the JSON text of the value ("undefined" for none), or "throw: " and the
// thrown value's text. "timeout" after 30 s.
std::string run_js(shell::Shell& shell, const std::string& label, const std::string& body);

// Writes what the web view of `label` shows to a PNG file at `path`; false (with a message) when it cannot.
bool snapshot_png(shell::Shell& shell, const std::string& label, const std::string& path);

// Pumps until the page of `label` finished `count` loads and its bridge is there; false after 30 s.
bool wait_loaded(shell::Shell& shell, const std::string& label, int count = 1);

// Prepares this process for GTK and WebKit on the test Xvfb once: DISPLAY, a private session bus (its
// daemon stopped by PID at exit), HOME and the XDG directories in a fresh temporary directory,
// WEBKIT_DISABLE_COMPOSITING_MODE=1 and NO_AT_BRIDGE=1; then Shell::init. False (with a message on standard
// error) when there is no test X server.
bool gui_environment();

// The same on the "mutter" fixture's GNOME session: its Wayland display, session bus and runtime directory, and
// GDK_BACKEND left to the shell's own choice.
bool wayland_gui_environment();

// Makes the process a client of the "mutter" fixture's GNOME session, its Wayland socket named in full: a FakeApp
// gives the process a runtime directory of its own, where the socket's bare name would not be found. False
// outside CTest.
bool use_gnome_session();

// The temporary HOME of gui_environment().
const std::string& test_home();

// The real shell with the application's states, a settings store of defaults and its command table behind the
// pages: the embedded pages, or a development build's dev server at `dev_origin`.
std::shared_ptr<shell::Shell> served_shell(const std::string& dev_origin = "");

}  // namespace quon_app_lib::testing
