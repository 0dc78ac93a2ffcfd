// The shell's life and its main loop: GTK's start, the web context with our scheme, the run events, exit and
// restart requests, and SIGTERM/SIGINT.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <csignal>

#include "quon_os/session.hpp"
#include "shell/shell_impl.hpp"

namespace quon_app_lib::shell {

// Until init() stores an id, this is the default one, which equals no running thread, so
// on_main_thread() is false everywhere.
std::thread::id& main_thread() {
  static std::thread::id id;
  return id;
}

bool on_main_thread() { return std::this_thread::get_id() == main_thread(); }

namespace {

// GLib dispatches this from the main loop, not inside the signal handler, so ordinary code may run
// here. Continuing keeps the source alive for run() to remove.
gboolean on_exit_signal(gpointer data) {
  static_cast<Shell*>(data)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// The backends have to be restricted before gtk_init_check opens the display. The calling thread
// becomes the main thread, and a false result means that GTK could not start.
bool Shell::init() {
  main_thread() = std::this_thread::get_id();
  // The windows, the popover and the tray are the desktop's own: Wayland where the platform layer talks to
  // Mutter, X11 everywhere else (another Wayland desktop is reached through Xwayland, like the platform layer
  // does). GDK_BACKEND still picks among these.
  gdk_set_allowed_backends(quon_os::session::is_mutter() ? "wayland,x11" : "x11");
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

Shell::Shell(Options options, AppConfig config) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->config = std::move(config);
  impl_->context.reset(webkit_web_context_new());
  // serve() receives a bare Impl pointer with no destroy callback, so the Impl has to outlive the
  // requests of this context.
  webkit_web_context_register_uri_scheme(impl_->context.get(), kScheme.data(), serve, impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context.get());
  // Pages of our scheme count as secure contexts, as those of https do, and the scheme can take
  // part in cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.data());
}

Shell::~Shell() {
  // The labels are copied first because destroy_window() erases from the map they come from. The
  // web views go before their context is released.
  std::vector<std::string> labels_left = labels();
  for (auto& l : labels_left) destroy_window(l);
  {
    std::lock_guard lock(impl_->trays_mu);
    impl_->trays.clear();
  }
  impl_->context.reset();
  impl_->loop.reset();
}

void Shell::set_commands(CommandHandler commands) { impl_->options.commands = std::move(commands); }

void Shell::set_run_events(RunEventHandler run_events) { impl_->options.run_events = std::move(run_events); }

void Shell::post_main(std::move_only_function<void()> job) { quon_os::main_queue::post(std::move(job)); }

void Shell::request_restart() {
  // The flag is set first, so a handler of the exit request can already see that a restart is
  // wanted.
  impl_->restart.store(true);
  request_exit(0);
}

bool Shell::restart_requested() const { return impl_->restart.load(); }

const AppConfig& Shell::config() const { return impl_->config; }

std::string_view Shell::page_origin() const { return impl_->options.page_origin; }

int Shell::run(std::function<base::Result<void>()> ready) {
  if (!impl_->loop) impl_->loop.reset(g_main_loop_new(nullptr, FALSE));
  quon_os::glib::SourceId term{g_unix_signal_add(SIGTERM, on_exit_signal, this)};
  quon_os::glib::SourceId intr{g_unix_signal_add(SIGINT, on_exit_signal, this)};
  // The job waits in the queue until the loop turns, so `ready` runs with the loop active and the
  // Ready event follows its success. The weak pointer lets the job lapse if the shell is gone.
  quon_os::main_queue::post([weak = impl_->weak_from_this(), ready = std::move(ready)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    if (ready) {
      auto r = ready();
      if (!r) base::fatal(fmt::format("Failed to setup app: {}", r.error().message));
    }
    RunEvent event;
    event.kind = RunEventKind::Ready;
    if (self->options.run_events) self->options.run_events(event);
  });
  g_main_loop_run(impl_->loop.get());
  // The signal sources hold `this`; they are removed before the Exit event is sent.
  term.reset();
  intr.reset();
  RunEvent event;
  event.kind = RunEventKind::Exit;
  event.code = impl_->exit_code;
  if (impl_->options.run_events) impl_->options.run_events(event);
  return impl_->exit_code;
}

void Shell::request_exit(int code) {
  impl_->on_main([code](Impl& self) {
    // The first request wins: after request_exit(0), a request_exit(3) changes nothing. The flag
    // is set before the handler is called, so a request made inside it is ignored too.
    if (self.exiting) return;
    self.exiting = true;
    RunEvent event;
    event.kind = RunEventKind::ExitRequested;
    event.code = code;
    if (self.options.run_events) self.options.run_events(event);
    self.exit_code = code;
    if (self.loop) g_main_loop_quit(self.loop.get());
  });
}

bool Shell::pump_until(const std::function<bool()>& done, int timeout_ms, base::Clock& clock) {
  // A negative timeout counts as zero, and then `done` is still tested once.
  const uint64_t deadline = clock.now_ns() + static_cast<uint64_t>(std::max(timeout_ms, 0)) * 1'000'000;
  // The iteration below blocks until some source is ready. This timer wakes it about every 20 ms,
  // so the deadline and `done` are looked at even when nothing else happens.
  const quon_os::glib::SourceId tick{g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr)};
  bool ok = done();
  while (!ok && clock.now_ns() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  return ok;
}

}  // namespace quon_app_lib::shell
