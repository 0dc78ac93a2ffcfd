/*
 * Stands in for the app's shell and keeps what the app asks of it for the test to read. FakeShell
 * receives the calls, possibly from several threads, and stores them behind one mutex; FakeApp
 * shares ownership of it, passes it to the handles it gives out and reads or changes its fields
 * under the same mutex. Jobs posted for the main thread wait in a queue until pump takes them out
 * one by one. Hooks and jobs run with the mutex released, so they may call back into FakeApp.
 * FakeApp also swaps the process's HOME and XDG variables on construction and puts them back on
 * destruction.
 */
#include "testing/fake_app.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>

#include "quon_os/vdisplay.hpp"
#include "shell/shell.hpp"
#include "space/space.hpp"

namespace quon_app_lib::testing {

// Not in the unnamed namespace, because the header declares it for FakeApp's pointer. Its fields
// are public so that FakeApp can use them directly while holding mu_.
class FakeShell final : public Shell {
 public:
  explicit FakeShell(AppConfig config) : config_(std::move(config)) {}

  base::Result<void> deliver(std::optional<std::string_view> label, std::string_view name,
                             std::string_view payload) override {
    Emitted e{label ? std::optional<std::string>(*label) : std::nullopt, std::string(name), std::string(payload)};
    // The hook is copied under the lock and called after it. Called inside, a hook that asked for
    // emitted() would lock the same mutex twice and hang.
    std::function<void(const Emitted&)> hook;
    {
      std::lock_guard lock(mu_);
      // Comes before the recording, so a refused emit leaves no entry and does not reach the hook.
      if (fail_emits_) return base::fail(base::ErrorKind::Closed, "emisión rechazada");
      emitted_.push_back(e);
      hook = on_emit_;
    }
    if (hook) hook(e);
    return {};
  }

  // The job is in the queue before the hook runs, so the hook can count it with pending_jobs() or
  // even run it with pump().
  void post_main(std::move_only_function<void()> job) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      hook = on_post_;
    }
    if (hook) hook();
  }

  base::Result<void> window_show(std::string_view label) override {
    return with_window(label, "show", [](FakeWindow& w) {
      w.visible = true;
      w.minimised = false;
    });
  }
  base::Result<void> window_hide(std::string_view label) override {
    return with_window(label, "hide", [](FakeWindow& w) {
      w.visible = false;
      // A hidden window gives up the focus, so showing it again does not bring the focus back;
      // that takes a new focus request.
      w.focused = false;
    });
  }
  base::Result<void> window_focus(std::string_view label) override {
    return with_window(label, "focus", [](FakeWindow& w) {
      // Focusing a hidden or minimised window succeeds without effect, though the request is still
      // recorded. Focus is not taken from other windows, so several can have it at once.
      if (w.visible && !w.minimised) w.focused = true;
    });
  }
  // Questions about a window are not recorded as requests; the calls that change one are.
  base::Result<bool> window_visible(std::string_view label) override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return missing(label);
    return it->second.visible;
  }
  base::Result<bool> window_minimised(std::string_view label) override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return missing(label);
    return it->second.minimised;
  }
  base::Result<void> window_set_size(std::string_view label, Size size) override {
    return with_window(label, fmt::format("size {}x{}", size.width, size.height),
                       [&](FakeWindow& w) { w.size = size; });
  }
  base::Result<void> window_set_min_size(std::string_view label, std::optional<Size> size) override {
    const std::string what = size ? fmt::format("min_size {}x{}", size->width, size->height) : "min_size none";
    return with_window(label, what, [&](FakeWindow& w) { w.min_size = size; });
  }
  base::Result<void> window_centre(std::string_view label) override {
    // FakeWindow has no position, so centring leaves just its record, or NotFound for an unknown
    // label.
    return with_window(label, "centre", [](FakeWindow&) {});
  }

  base::Result<void> tray_set_visible(std::string_view id, bool visible) override {
    std::lock_guard lock(mu_);
    requests_.push_back({std::string(id), visible ? "tray show" : "tray hide"});
    auto it = trays_.find(std::string(id));
    if (it == trays_.end()) return missing(id);
    it->second = visible;
    return {};
  }

  // Notes the code and returns, so the test goes on running. A second request replaces the first
  // code.
  void request_exit(int code) override {
    std::lock_guard lock(mu_);
    exit_code_ = code;
  }
  void request_restart() override {
    std::lock_guard lock(mu_);
    restart_ = true;
  }

  const AppConfig& config() const override { return config_; }
  std::string_view page_origin() const override { return shell::kOrigin; }

  template <class F>
  base::Result<void> with_window(std::string_view label, std::string what, F&& change) {
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so a request for a window that does not exist can still be seen
    // in requests() although it answers NotFound.
    requests_.push_back({std::string(label), std::move(what)});
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return missing(label);
    // Runs with mu_ held, so the change must not call back into the shell.
    change(it->second);
    return {};
  }

  // An unexpected value converts to a Result of any type, so the bool questions and the void
  // requests share this helper.
  static std::unexpected<base::Error> missing(std::string_view label) {
    return base::fail(base::ErrorKind::NotFound, "no existe: " + std::string(label));
  }

  // Const, so config() can return a reference to it without taking the lock.
  const AppConfig config_;
  // Guards all the fields below it.
  mutable std::mutex mu_;
  std::vector<Emitted> emitted_;
  std::vector<Request> requests_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::map<std::string, bool, std::less<>> trays_;
  std::optional<int> exit_code_;
  bool restart_ = false;
  bool fail_emits_ = false;
  std::function<void(const Emitted&)> on_emit_;
  std::function<void()> on_post_;
};

namespace {

// Paired by index with kDirs: the third name, XDG_CONFIG_HOME, gets the third directory, config.
// The constructor's loop counts this array, so a name added here without a directory would read
// past the end of the other.
constexpr const char* kEnv[] = {"HOME",           "XDG_DATA_HOME",  "XDG_CONFIG_HOME",
                                "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};
constexpr const char* kDirs[] = {"home", "data", "config", "cache", "state", "runtime"};

}  // namespace

FakeApp::FakeApp(AppConfig config) : shell_(std::make_shared<FakeShell>(std::move(config))) {
  // mkdtemp replaces the six X in place, so it needs a string of our own that it may write to.
  std::string tmpl = (std::filesystem::temp_directory_path() / "quon-app-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) base::fatal("FakeApp: mkdtemp falló");
  root_ = tmpl;
  for (size_t i = 0; i < std::size(kEnv); ++i) {
    const char* old = std::getenv(kEnv[i]);
    // Copied before setenv, which may invalidate what getenv returned. No value means the variable
    // was unset, which the destructor restores differently from an empty one.
    saved_env_[kEnv[i]] = old ? std::optional<std::string>(old) : std::nullopt;
    const auto dir = root_ / kDirs[i];
    std::filesystem::create_directories(dir);
    ::setenv(kEnv[i], dir.c_str(), 1);
  }
  ::chmod((root_ / "runtime").c_str(), 0700);
}

FakeApp::~FakeApp() {
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // With an error code remove_all reports a failure here and does not throw out of the destructor.
  // The result is ignored.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

AppHandle FakeApp::handle() const { return AppHandle(shell_); }

void FakeApp::add_window(std::string label, FakeWindow window) {
  std::lock_guard lock(shell_->mu_);
  shell_->windows_[std::move(label)] = window;
}

void FakeApp::add_tray(std::string id, bool visible) {
  std::lock_guard lock(shell_->mu_);
  shell_->trays_[std::move(id)] = visible;
}

// Gives a copy, so the caller keeps no reference into the map once the lock is gone.
std::optional<FakeWindow> FakeApp::window(std::string_view label) const {
  std::lock_guard lock(shell_->mu_);
  auto it = shell_->windows_.find(label);
  if (it == shell_->windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<bool> FakeApp::tray_visible(std::string_view id) const {
  std::lock_guard lock(shell_->mu_);
  auto it = shell_->trays_.find(id);
  if (it == shell_->trays_.end()) return std::nullopt;
  return it->second;
}

std::vector<Emitted> FakeApp::emitted() const {
  std::lock_guard lock(shell_->mu_);
  return shell_->emitted_;
}

std::vector<std::string> FakeApp::emitted_names() const {
  std::lock_guard lock(shell_->mu_);
  std::vector<std::string> out;
  for (const Emitted& e : shell_->emitted_) out.push_back(e.name);
  return out;
}

std::vector<Emitted> FakeApp::take_emitted() {
  std::lock_guard lock(shell_->mu_);
  // Reads and empties the list under one lock, so an emit from another thread lands either in this
  // answer or in the next, never between the two.
  return std::exchange(shell_->emitted_, {});
}

std::vector<Request> FakeApp::requests() const {
  std::lock_guard lock(shell_->mu_);
  return shell_->requests_;
}

// An emit that has already copied the old hook may still call it after this returns, so what a
// hook refers to has to outlive emits under way on other threads.
void FakeApp::on_emit(std::function<void(const Emitted&)> hook) {
  std::lock_guard lock(shell_->mu_);
  shell_->on_emit_ = std::move(hook);
}

void FakeApp::on_post(std::function<void()> hook) {
  std::lock_guard lock(shell_->mu_);
  shell_->on_post_ = std::move(hook);
}

void FakeApp::fail_emits(bool fail) {
  std::lock_guard lock(shell_->mu_);
  shell_->fail_emits_ = fail;
}

// Each job leaves the queue before it runs, outside the lock, so it can post more. A job that
// posts one other gives a count of 2, and one that keeps posting itself would never let this
// return.
size_t FakeApp::pump() {
  size_t ran = 0;
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::lock_guard lock(shell_->mu_);
      if (shell_->jobs_.empty()) return ran;
      job = std::move(shell_->jobs_.front());
      shell_->jobs_.pop_front();
    }
    job();
    ++ran;
  }
}

size_t FakeApp::pending_jobs() const {
  std::lock_guard lock(shell_->mu_);
  return shell_->jobs_.size();
}

std::optional<int> FakeApp::exit_code() const {
  std::lock_guard lock(shell_->mu_);
  return shell_->exit_code_;
}

bool FakeApp::restart_requested() const {
  std::lock_guard lock(shell_->mu_);
  return shell_->restart_;
}

void destroy_space_displays(const AppHandle& app) {
  // Kept through both loops, so the lists of displays in use and in the pool are read under one
  // hold of the space.
  auto space = space::lock_space(app);
  for (uint32_t id : space->host.active()) quon_os::vdisplay::destroy(id);
  for (uint32_t id : space->host.pool()) quon_os::vdisplay::destroy(id);
}

}  // namespace quon_app_lib::testing
