/*
 * Sets up a display, a temporary HOME and GTK for tests that need real web pages, and works with
 * those pages. A test first calls gui_environment for X or wayland_gui_environment for Wayland;
 * each does its work once per process and remembers the outcome. served_shell then builds a shell
 * with the app's states and commands. The page helpers start an asynchronous WebKit call or wait
 * for a load, and pump the shell's event loop until the answer is there, since WebKit's callbacks
 * need that loop to run.
 */
#include "testing/page.hpp"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/testing/until.hpp"
#include "base/unique.hpp"
#include "commands/table.hpp"
#include "process/run.hpp"
#include "quon_os/glib.hpp"
#include "quon_os/testing/servers.hpp"
#include "shell/context.hpp"
#include "store/settings.hpp"

namespace quon_app_lib::testing {
namespace {

// Where the callback of run_js leaves its answer. It lives on the stack of run_js, and done is set
// last, once out is complete.
struct Pending {
  bool done = false;
  std::string out;
};

// -1 while no bus runs. stop_bus checks for a positive number because kill treats 0 and negative
// ones as process groups.
pid_t bus_pid = -1;

std::string& root_dir() {
  static std::string root;
  return root;
}

// At exit: the bus stopped by its PID, the temporary HOME removed.
void stop_bus() {
  if (bus_pid > 0) {
    ::kill(bus_pid, SIGTERM);
    ::waitpid(bus_pid, nullptr, 0);
    // The daemon has ended by now, so the directory with its socket can go.
    bus_pid = -1;
  }
  if (!root_dir().empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_dir(), ec);
  }
}

std::string& home_dir() {
  static std::string home;
  return home;
}

// Starts a private session bus daemon; its address, empty on failure.
std::string start_bus(const std::string& dir) {
  // Carries the bus address from the daemon to the test. Both ends go into an Fd at once, so the
  // early returns close them.
  int ends[2];
  if (::pipe(ends) != 0) return {};
  base::Fd out_read(ends[0]);
  base::Fd out_write(ends[1]);
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    // The daemon and what it starts keep none of the test's descriptors: CTest waits for its pipes to close.
    ::dup2(out_write.get(), 3);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::closefrom(4);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that crashes takes its bus with it
    // The daemon chooses a socket name in this directory itself, so the full address is known only
    // from what it prints on descriptor 3.
    std::string address = "--address=unix:dir=" + dir;
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=3", address.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The parent must drop its copy of the write end. Otherwise the read below would never see the
  // end of the pipe if the daemon died without printing, and would wait forever.
  out_write.reset();
  std::string line;
  char c = 0;
  while (::read(out_read.get(), &c, 1) == 1 && c != '\n') line += c;
  out_read.reset();
  // No address means the daemon could not be started or ended early. It is still waited for, so no
  // zombie stays behind.
  if (line.empty()) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return {};
  }
  bus_pid = pid;
  // root_dir() has been used before this, so its string is destroyed after stop_bus has run and
  // can still be read there.
  std::atexit(stop_bus);
  return line;
}

}  // namespace

const std::string& test_home() { return home_dir(); }

std::shared_ptr<shell::Shell> served_shell(const std::string& dev_origin) {
  context::Context ctx = context::inner();
  shell::Options options;
  // An empty origin serves the app's own pages from the context; any other text is taken as the
  // origin to load pages from.
  if (dev_origin.empty()) {
    options.page_server = ctx.pages;
  } else {
    options.page_origin = dev_origin;
  }
  auto gtk = std::make_shared<shell::Shell>(std::move(options), ctx.config);
  AppHandle app(gtk);
  manage_states(app);
  // Holds the default settings and does not read a file. It and the other states are managed
  // before the commands are connected, so that a call from a page finds them.
  app.manage<settings::Store>(std::make_shared<settings::Store>(settings::Settings{}));
  gtk->set_commands([app](const shell::Call& call, shell::Reply& reply) { return serve_page_call(app, call, reply); });
  return gtk;
}

namespace {

// A fresh temporary HOME with its XDG directories, and the settings every test page wants; false when the
// directory cannot be made.
bool make_home() {
  char tmpl[] = "/tmp/quon-app-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  std::string root = tmpl;
  root_dir() = root;
  home_dir() = root + "/home";
  std::filesystem::create_directories(home_dir());
  std::filesystem::create_directories(root + "/run");
  // Just the owner may enter, as the XDG rules ask of a runtime directory. gui_environment makes
  // it XDG_RUNTIME_DIR and puts the bus socket in it.
  std::filesystem::permissions(root + "/run", std::filesystem::perms::owner_all);
  ::setenv("HOME", home_dir().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_dir() + "/.config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_dir() + "/.local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home_dir() + "/.cache").c_str(), 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  return true;
}

}  // namespace

bool gui_environment() {
  static int state = 0;  // 0 not tried, 1 ready, 2 failed
  if (state != 0) return state == 1;
  // Assume failure first: each early return below then leaves 2 behind, and later calls answer
  // false without trying again.
  state = 2;
  std::string display = quon_os::testing::x_display("xvfb");
  if (display.empty()) {
    base::eprintln("no test X server: run the test under ctest (fixture xvfb)");
    return false;
  }
  if (!make_home()) return false;
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root_dir() + "/run").c_str(), 1);
  std::string bus = start_bus(root_dir() + "/run");
  if (bus.empty()) {
    base::eprintln("the test session bus did not start");
    return false;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  // Comes after the variables are set, because GTK reads the display, the home and the bus address
  // from the environment when it starts.
  if (!shell::Shell::init()) {
    base::eprintln("GTK could not open {}", display);
    return false;
  }
  state = 1;
  return true;
}

bool wayland_gui_environment() {
  static int state = 0;  // 0 not tried, 1 ready, 2 failed
  if (state != 0) return state == 1;
  state = 2;
  if (!quon_os::testing::use_server("mutter")) {
    base::eprintln("no GNOME session: run the test under ctest (fixture mutter)");
    return false;
  }
  // The session's own choice of GTK's backend is under test, not the fixture's.
  ::unsetenv("GDK_BACKEND");
  // Leaves XDG_RUNTIME_DIR as the session has it, since a WAYLAND_DISPLAY without a slash in front
  // is looked up there.
  if (!make_home()) return false;
  if (!shell::Shell::init()) {
    base::eprintln("GTK could not open the GNOME session's Wayland display");
    return false;
  }
  state = 1;
  return true;
}

bool use_gnome_session() {
  if (!quon_os::testing::use_server("mutter")) return false;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (wayland == nullptr || runtime == nullptr) return false;
  // "wayland-0" with the runtime directory /run/t becomes /run/t/wayland-0. The full path still
  // finds the compositor if XDG_RUNTIME_DIR is changed later.
  if (wayland[0] != '/') ::setenv("WAYLAND_DISPLAY", (std::string(runtime) + "/" + wayland).c_str(), 1);
  return true;
}

// Saves the visible part of the page as a PNG file. False means no such window, no answer in time,
// a WebKit error or a file that could not be written.
bool snapshot_png(shell::Shell& shell, const std::string& label, const std::string& path) {
  auto* view = static_cast<WebKitWebView*>(shell.web_view(label));
  if (view == nullptr) return false;
  struct Snap {
    bool done = false;
    base::Unique<cairo_surface_t, cairo_surface_destroy> surface;
    std::string error;
  } snap;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Snap*>(data);
        GError* raw = nullptr;
        s->surface.reset(webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &raw));
        // The wrapper takes over the GError, so the message is copied before it is freed at the
        // end of this statement.
        if (const quon_os::glib::Error error{raw}) s->error = error->message;
        s->done = true;
      },
      &snap);
  if (!shell.pump_until([&] { return snap.done; }, 30000)) {
    // The callback holds the address of snap, which is on this stack, so a late answer is waited
    // for at length before returning. Even if it comes now, the result is a failure.
    shell.pump_until([&] { return snap.done; }, 600000);
    std::fprintf(stderr, "snapshot of %s: no answer\n", label.c_str());
    return false;
  }
  if (!snap.surface) {
    std::fprintf(stderr, "snapshot of %s: %s\n", label.c_str(), snap.error.c_str());
    return false;
  }
  return cairo_surface_write_to_png(snap.surface.get(), path.c_str()) == CAIRO_STATUS_SUCCESS;
}

// Runs body as the body of an async function, so it needs a return to give a value. The answer is
// JSON text: 1 gives 1, while a text keeps its quotes. The bare words undefined, timeout and no
// window, and a start of "throw: ", therefore cannot be mistaken for a returned text.
std::string run_js(shell::Shell& shell, const std::string& label, const std::string& body) {
  auto* view = static_cast<WebKitWebView*>(shell.web_view(label));
  if (view == nullptr) return "no window";
  Pending pending;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* raw = nullptr;
        const quon_os::glib::Object<JSCValue> value{
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw)};
        const quon_os::glib::Error error{raw};
        // No value means that the script threw or could not be run; the error then has the
        // message.
        if (!value) {
          p->out = std::string("throw: ") + (error ? error->message : "?");
        } else if (jsc_value_is_undefined(value.get())) {
          p->out = "undefined";
        } else {
          const quon_os::glib::Chars json{jsc_value_to_json(value.get(), 0)};
          p->out = json ? json.get() : "?";
        }
        p->done = true;
      },
      &pending);
  if (!shell.pump_until([&] { return pending.done; }, 30000)) {
    // The callback still holds `pending`: wait for it so it never writes to a dead frame.
    shell.pump_until([&] { return pending.done; }, 600000);
    return "timeout";
  }
  return pending.out;
}

// count is the total of loads finished in that window, so after one reload it is 2. A finished
// load is not enough: the page's own object must also exist before a test can use it.
bool wait_loaded(shell::Shell& shell, const std::string& label, int count) {
  if (!shell.pump_until([&] { return shell.loads_finished(label) >= count; }, 30000)) return false;
  return base::testing::until([&] {
    // The quotes belong to the comparison, since run_js returns the JSON form of the word.
    if (run_js(shell, label, "return typeof window.__QUON__;") == "\"object\"") return true;
    // The condition is never true, so this simply runs the event loop for a short while between
    // two tries; the page could not get on without it.
    shell.pump_until([] { return false; }, 50);
    return false;
  });
}

}  // namespace quon_app_lib::testing
