/*
 * Brings the desktop process up, runs its event loop and ends it, either with an exit code or by
 * starting the program again in its place. run() sets up logging and crash reporting, then takes
 * the single-instance guard, so a second launch ends before it opens the display. After that it
 * builds the shell and the handle, registers the managed states, and creates the windows and calls
 * setup from inside the loop. The window, event and second-launch functions are the pieces run()
 * plugs into the shell and the guard, and they all reach shared state through AppHandle.
 */
#include "process/run.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "base/unique.hpp"
#include "commands/table.hpp"
#include "crash/crash.hpp"
#include "glasses/link.hpp"
#include "phone/mocap.hpp"
#include "phone/pcvr.hpp"
#include "phone/remote.hpp"
#include "process/setup.hpp"
#include "process/single_instance.hpp"
#include "quon_os/main_queue.hpp"
#include "quon_os/os_log.hpp"
#include "space/imp.hpp"
#include "store/settings.hpp"
#include "updater/updater.hpp"

#ifndef QUON_CRASH_REPORT_ADDRESS
#define QUON_CRASH_REPORT_ADDRESS ""
#endif

namespace quon_app_lib {
namespace {

// The program's arguments, for a restart.
std::vector<std::string> own_arguments() {
  // The kernel lists the arguments here, each ended by a NUL byte: "quonix\0--x\0" gives two
  // strings. An empty argument stays as an empty string, and a last one without its NUL is still
  // taken.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// _exit runs no static destructors or exit handlers, so threads still running never meet destroyed
// globals. It does not flush stdio either, hence the two flushes first.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace

shell::WindowSpec window_spec(const WindowConfig& window) {
  shell::WindowSpec s;
  s.label = window.label;
  s.page = window.url;
  s.title = window.title;
  // The casts drop any fraction of the configured size. Without a min_size the spec keeps its own
  // defaults for the minimum.
  s.width = static_cast<int>(window.size.width);
  s.height = static_cast<int>(window.size.height);
  if (window.min_size) {
    s.min_width = static_cast<int>(window.min_size->width);
    s.min_height = static_cast<int>(window.min_size->height);
  }
  // The configured window: transparent where the screen composites (else the page's own #0A0A0F), the page
  // under an overlay title bar whose title is hidden.
  s.background = 0x0A0A0FFF;
  s.transparent = true;
  s.overlay_title_bar = true;
  return s;
}

// Must run before setup, which takes GlassesLink from the state.
void manage_states(const AppHandle& app) {
  app.manage_new<link::GlassesLink>();
  app.manage_new<remote::Remote>();
  app.manage_new<updater::Updates>();
  app.manage_new<pcvr::State>();
  app.manage_new<mocap::State>();
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

void shutdown(const AppHandle& app) {
  remote::stop(app);
  space::stop(app);
  // The local shared pointer keeps the tracker alive through the save; it may be null, and then
  // nothing is saved.
  std::shared_ptr<quon_io::head::Head> head = app.state<link::GlassesLink>().head();
  if (head) head->save_memory();
}

void on_run_event(const AppHandle& app, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEventKind::ExitRequested:
      shutdown(app);
      break;
    case shell::RunEventKind::CloseRequested:
      // The event comes by reference, so the flag set here is the answer the caller gets. Close
      // requests of other labels pass unchanged.
      if (event.label == "main") {
        event.prevent_close = true;
        (void)app.window_hide("main");
      }
      break;
    case shell::RunEventKind::Ready:
    case shell::RunEventKind::Exit:
      break;
  }
}

void run() {
  quon_os::os_log::install();
  base::logger::set_max_level(base::logger::Level::Info);

  // Crash reporting: off unless the build names a well-formed address.
  if (auto base_dir = settings::data_home([](const char* n) { return std::getenv(n); },
                                          []() -> std::optional<std::string> {
                                            // The home directory from the password database,
                                            // offered beside the environment lookup; none when the
                                            // user has no entry. If no data directory comes out of
                                            // the two, crash::init is not called.
                                            const passwd* pw = ::getpwuid(::geteuid());
                                            if (pw == nullptr || pw->pw_dir == nullptr) return std::nullopt;
                                            return std::string(pw->pw_dir);
                                          })) {
    crash::Options crash_options;
    crash_options.address = QUON_CRASH_REPORT_ADDRESS;
    crash::init(crash_options, *base_dir / AppConfig{}.identifier / "informes");
  }

  // The single-instance guard: a later launch hands over and ends here. Its callback reaches the main thread,
  // where the handle is set before the loop runs any job.
  auto handle_slot = std::make_shared<std::optional<AppHandle>>();
  // getcwd allocates the buffer, so it is released with free. On failure it is null and an empty
  // directory is handed over.
  base::Unique<char, ::free> cwd{::getcwd(nullptr, 0)};
  auto guard = single_instance::acquire(
      single_instance::directory(), own_arguments(), cwd ? cwd.get() : "",
      [handle_slot](std::vector<std::string> args, std::string where) {
        // The guard calls back on its own thread. The strings move into the job, and the slot is
        // read only when that job runs, so a launch that arrives during start-up needs no handle
        // yet.
        quon_os::main_queue::post([handle_slot, args = std::move(args), where = std::move(where)]() {
          if (*handle_slot) on_second_instance(**handle_slot, args, where);
        });
      },
      base::system_clock());
  cwd.reset();
  // First and Unguarded both go on from here; an unguarded run holds a null guard, on which
  // release does nothing.
  if (guard.outcome == single_instance::Outcome::HandedOver) end_process(0);
  if (guard.outcome == single_instance::Outcome::Failed) {
    base::eprintln("Quonix ya está abierto y no respondió: {}", guard.error);
    end_process(1);
  }
  (void)guard.guard.release();  // serves later launches until the process ends

  if (!shell::Shell::init()) base::fatal("error while running Quonix: cannot open the display");

  context::Context ctx = context::make(context::inner);
  if (ctx.icon) shell::Shell::set_default_icon(ctx.icon->rgba, int(ctx.icon->width), int(ctx.icon->height));
  shell::Options options = context::shell_options(ctx);
  auto gtk = std::make_shared<shell::Shell>(std::move(options), ctx.config);
  AppHandle app(gtk);
  manage_states(app);
  *handle_slot = app;
  // This moves ctx away, so the icon, the options and the configuration are read from it above.
  // setup later takes the tray icon from this managed state.
  app.manage<context::Context>(std::make_shared<context::Context>(std::move(ctx)));
  gtk->set_commands([app](const shell::Call& call, shell::Reply& reply) { return serve_page_call(app, call, reply); });
  gtk->set_run_events([app](shell::RunEvent& event) { on_run_event(app, event); });

  // The configured windows come before setup. The first window that cannot be made returns its
  // error, and setup is then not called.
  int code = gtk->run([&]() -> base::Result<void> {
    for (const WindowConfig& w : app.config().windows) {
      auto made = gtk->create_window(window_spec(w));
      if (!made) return made;
    }
    return setup(app);
  });
  if (gtk->restart_requested()) {
    // The restart follows an installed update: it starts the program that update put in place (/proc/self/exe
    // would still name the replaced file).
    const std::filesystem::path program = updater::installed(app);
    // argv points into these strings, so args must stay alive and unchanged until execv. On
    // success execv does not return; the guard's descriptors are close-on-exec, which frees the
    // lock for the new program. On failure the process ends below with the loop's code.
    auto args = own_arguments();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.empty() ? "/proc/self/exe" : program.c_str(), argv.data());
    base::eprintln("no se pudo reiniciar Quonix");
  }
  end_process(code);
}

}  // namespace quon_app_lib
