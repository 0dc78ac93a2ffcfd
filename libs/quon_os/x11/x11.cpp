#include "quon_os/x11/x11.hpp"

#include <X11/Xlib.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/log.hpp"

namespace quon_os::x11 {
namespace {

thread_local int t_last_error = 0;

// Connections whose server went away. A new connection clears its address on opening, so it is never taken for
// an earlier, lost one that had the same address.
struct LostSet {
  std::mutex mu;
  std::set<Display*> lost;
};

LostSet& lost_set() {
  static auto* s = new LostSet;  // never destroyed: capture threads may still close connections at exit
  return *s;
}

int on_error(Display*, XErrorEvent* e) {
  t_last_error = e->error_code;
  return 0;
}

// Xlib calls this when the connection breaks; returning lets the exit handler decide.
int on_io_error(Display* d) {
  std::lock_guard lock(lost_set().mu);
  lost_set().lost.insert(d);
  return 0;
}

// Called instead of exit(): the connection is marked lost and every later request fails quietly.
void on_io_exit(Display* d, void*) {
  std::lock_guard lock(lost_set().mu);
  lost_set().lost.insert(d);
}

}  // namespace

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_error);
    XSetIOErrorHandler(on_io_error);
  });
}

// Owner: a connection opened by `open`.
void close_display(Display* d) {
  if (d == nullptr) return;
  XCloseDisplay(d);
  std::lock_guard lock(lost_set().mu);
  lost_set().lost.erase(d);
}

base::Result<Connection> open(std::string_view name, base::Clock& clock) {
  init();
  std::string wanted(name);
  if (wanted.empty()) {
    const char* env = std::getenv("DISPLAY");
    wanted = env ? env : "";
  }
  Display* d = XOpenDisplay(wanted.c_str());
  if (d == nullptr) {
    // A server that left the connection's set-up unanswered and then dropped it answers the next one.
    base::logger::warn("quon_os::x11", "el servidor X «{}» no abrió la conexión: se intenta otra vez", wanted);
    clock.sleep(std::chrono::milliseconds(50));
    d = XOpenDisplay(wanted.c_str());
  }
  if (d == nullptr)
    return base::fail(base::ErrorKind::Unsupported, fmt::format("no se pudo abrir el servidor X «{}»", wanted));
  {
    std::lock_guard lock(lost_set().mu);
    lost_set().lost.erase(d);
  }
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  return Connection(d);
}

int take_error() { return std::exchange(t_last_error, 0); }

bool lost(Display* d) {
  std::lock_guard lock(lost_set().mu);
  return lost_set().lost.contains(d);
}

std::string name_of(Display* d) { return d ? DisplayString(d) : ""; }

}  // namespace quon_os::x11
