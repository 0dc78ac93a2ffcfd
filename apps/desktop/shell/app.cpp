/*
 * Implements the parts of the application handle that need more than forwarding: window lookup,
 * the event-name rule, readable type names and event emission. Both emit methods check the name
 * before the shared deliver call, which gets no label when the event is for everyone. The
 * constructor refuses a null shell, so the other methods use it unchecked.
 */
#include "shell/app.hpp"

#include <cxxabi.h>
#include <glib.h>

#include <cstdlib>

#include "base/unique.hpp"

namespace quon_app_lib {

const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const WindowConfig& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

bool event_name_ok(std::string_view name) {
  if (name.empty()) return false;
  const char* end = nullptr;
  // Must come before the loop, because the GLib character functions assume valid UTF-8 and could
  // step past the end of a cut sequence.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), &end)) return false;
  for (const char* p = name.data(); p < name.data() + name.size(); p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (!g_unichar_isalnum(c)) return false;
  }
  return true;
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its result with malloc, hence the free deleter.
  const base::Unique<char, ::free> demangled{abi::__cxa_demangle(type.name(), nullptr, nullptr, &status)};
  return status == 0 && demangled ? demangled.get() : type.name();
}

AppHandle::AppHandle(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {
  if (!shell_) base::fatal("AppHandle sin shell");
}

base::Result<void> AppHandle::emit(std::string_view name, std::string_view payload) const {
  if (!event_name_ok(name)) return base::fail(base::ErrorKind::Invalid, "illegal event name: " + std::string(name));
  return shell_->deliver(std::nullopt, name, payload);
}

base::Result<void> AppHandle::emit_to(std::string_view label, std::string_view name, std::string_view payload) const {
  if (!event_name_ok(name)) return base::fail(base::ErrorKind::Invalid, "illegal event name: " + std::string(name));
  return shell_->deliver(label, name, payload);
}

void show_main_window(const AppHandle& app) {
  // A failed show ends here; a failed focus is ignored.
  if (!app.window_show("main")) return;
  (void)app.window_focus("main");
}

}  // namespace quon_app_lib
