#pragma once
// A shell for tests: it records every emit and every window or tray request, keeps posted jobs until the test
// pumps them on its own thread (the test thread plays the main thread), and gives the test its own HOME and XDG
// directories, removed again with the FakeApp. One FakeApp at a time: the environment is the process's.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace quon_app_lib::testing {

struct Emitted {
  std::optional<std::string> label;  // none: to every window
  std::string name;
  std::string payload;
  friend bool operator==(const Emitted&, const Emitted&) = default;
};

// A window or tray request as the shell received it: "show", "hide", "focus", "centre", "size 440x600",
// "min_size 400x540", "min_size none", "tray show", "tray hide" (for a tray, `target` is its id).
struct Request {
  std::string target;
  std::string what;
  friend bool operator==(const Request&, const Request&) = default;
};

struct FakeWindow {
  bool visible = false;
  bool minimised = false;
  bool focused = false;
  Size size{};
  std::optional<Size> min_size{};
};

class FakeShell;

class FakeApp {
 public:
  explicit FakeApp(AppConfig config = {});
  ~FakeApp();
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  AppHandle handle() const;

  // The test's own directory (removed with the FakeApp) and the environment set for it: HOME = root/home,
  // XDG_DATA_HOME = root/data, XDG_CONFIG_HOME = root/config, XDG_CACHE_HOME = root/cache,
  // XDG_STATE_HOME = root/state, XDG_RUNTIME_DIR = root/runtime (mode 0700). The directories exist.
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data_home() const { return root_ / "data"; }

  // Windows and tray icons the shell has made. Requests for any other label or id answer NotFound.
  void add_window(std::string label, FakeWindow window = {});
  void add_tray(std::string id, bool visible = true);
  std::optional<FakeWindow> window(std::string_view label) const;
  std::optional<bool> tray_visible(std::string_view id) const;

  std::vector<Emitted> emitted() const;
  std::vector<std::string> emitted_names() const;
  std::vector<Emitted> take_emitted();
  std::vector<Request> requests() const;
  // Called with every recorded emit as it is delivered (on the emitting thread, no lock of the FakeApp held),
  // to look at the world at that moment.
  void on_emit(std::function<void(const Emitted&)> hook);
  // Makes every emit fail (Closed) without recording it, to see that callers drop the error.
  void fail_emits(bool fail);

  // Called as each job is posted (on the posting thread, after it is queued, no lock of the FakeApp held), to
  // look at the world at that moment.
  void on_post(std::function<void()> hook);

  // Runs posted jobs on the calling thread, also those posted while it runs, until none is left; answers how
  // many ran.
  size_t pump();
  size_t pending_jobs() const;

  std::optional<int> exit_code() const;
  bool restart_requested() const;

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_env_;
  std::shared_ptr<FakeShell> shell_;
};

// Destroys every virtual display the app's space made, those in use and those kept in its pool, so that the test
// server has only its own outputs again for the next test.
void destroy_space_displays(const AppHandle& app);

}  // namespace quon_app_lib::testing
