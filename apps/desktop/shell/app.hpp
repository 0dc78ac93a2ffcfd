#pragma once
// The application handle: what every command, thread and controller of the application holds to reach the
// shell (events to the pages, the main thread, the windows, the tray, exit) and the managed states.
//
// The web-view shell implements `Shell`; an `AppHandle` is a cheap, copyable reference to one shell, valid on
// every thread. Managed states are registered once by type (`manage`) and live as long as the shell.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fatal.hpp"
#include "shell/application.hpp"

namespace quon_app_lib {

// A window size in logical pixels.
struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// One window that the compiled-in configuration declares.
struct WindowConfig {
  std::string label;
  std::string url;  // the embedded page
  std::string title;
  Size size;
  std::optional<Size> min_size;  // none: no minimum
};

// The compiled-in configuration values the application reads.
struct AppConfig {
  std::string product_name{application::kProductName};  // "Quonix"
  std::string version{application::kVersion};           // "0.1.0"
  std::string identifier{application::kIdentifier};     // "com.quonix.desktop"; also names the data directory
  std::vector<WindowConfig> windows = {{"main", "index.html", "Quonix", {440, 600}, Size{400, 540}}};

  // The window declared under `label`; none when there is no such window.
  const WindowConfig* window(std::string_view label) const;
};

// Event names the shell accepts: letters and digits of any script, "-", "/", ":" and "_", at least one.
bool event_name_ok(std::string_view name);

// What the web-view shell does for the application. Every operation may be called from any thread; window and
// tray requests are carried out on the main thread by the shell. A request for a window or tray icon that does
// not exist answers a NotFound error.
class Shell {
 public:
  virtual ~Shell() = default;

  // Delivers (name, compact JSON payload) to every page and native listener; with `label`, only to those
  // registered under that label. The name has been checked already.
  virtual base::Result<void> deliver(std::optional<std::string_view> label, std::string_view name,
                                     std::string_view payload) = 0;

  // Runs `job` later on the main thread, never inside the call; jobs run in the order they were posted.
  virtual void post_main(std::move_only_function<void()> job) = 0;

  virtual base::Result<void> window_show(std::string_view label) = 0;
  virtual base::Result<void> window_hide(std::string_view label) = 0;
  // Takes the focus when the window is visible and not minimised.
  virtual base::Result<void> window_focus(std::string_view label) = 0;
  virtual base::Result<bool> window_visible(std::string_view label) = 0;
  virtual base::Result<bool> window_minimised(std::string_view label) = 0;
  virtual base::Result<void> window_set_size(std::string_view label, Size size) = 0;
  virtual base::Result<void> window_set_min_size(std::string_view label, std::optional<Size> size) = 0;
  virtual base::Result<void> window_centre(std::string_view label) = 0;

  // Shows or hides the tray icon `id`.
  virtual base::Result<void> tray_set_visible(std::string_view id, bool visible) = 0;

  // Asks the event loop to end with `code` (the exit-requested event follows); a restart starts the program
  // again once it has ended.
  virtual void request_exit(int code) = 0;
  virtual void request_restart() = 0;

  virtual const AppConfig& config() const = 0;
  // The origin ("scheme://host[:port]") of the pages the windows show: the embedded pages' own, or a development
  // build's dev server. The application's commands answer only calls from it.
  virtual std::string_view page_origin() const = 0;

 private:
  friend class AppHandle;
  std::mutex states_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// The demangled name of a type ("quon_app_lib::settings::Store").
std::string type_name(const std::type_info& type);

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<Shell> shell);

  // Registers the managed state of type T; false (and nothing changes) when one is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> state) const {
    std::lock_guard lock(shell_->states_mu_);
    return shell_->states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
  }
  template <class T, class... Args>
  bool manage_new(Args&&... args) const {
    return manage<T>(std::make_shared<T>(std::forward<Args>(args)...));
  }

  // The managed state of type T; ends the process when none was registered.
  template <class T>
  T& state() const {
    if (T* found = try_state<T>()) return *found;
    base::fatal("state() called before manage() for " + type_name(typeid(T)));
  }
  // The same, shared with its registration (for objects that must keep it alive on their own).
  template <class T>
  std::shared_ptr<T> shared_state() const {
    {
      std::lock_guard lock(shell_->states_mu_);
      auto it = shell_->states_.find(std::type_index(typeid(T)));
      if (it != shell_->states_.end()) return std::static_pointer_cast<T>(it->second);
    }
    base::fatal("state() called before manage() for " + type_name(typeid(T)));
  }
  template <class T>
  T* try_state() const {
    std::lock_guard lock(shell_->states_mu_);
    auto it = shell_->states_.find(std::type_index(typeid(T)));
    return it == shell_->states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // Emits the event to every window (`emit`) or to those under `label` (`emit_to`). A name that breaks the rule
  // fails with Invalid and delivers nothing.
  base::Result<void> emit(std::string_view name, std::string_view payload) const;
  base::Result<void> emit_to(std::string_view label, std::string_view name, std::string_view payload) const;

  void post_main(std::move_only_function<void()> job) const { shell_->post_main(std::move(job)); }

  base::Result<void> window_show(std::string_view label) const { return shell_->window_show(label); }
  base::Result<void> window_hide(std::string_view label) const { return shell_->window_hide(label); }
  base::Result<void> window_focus(std::string_view label) const { return shell_->window_focus(label); }
  base::Result<bool> window_visible(std::string_view label) const { return shell_->window_visible(label); }
  base::Result<bool> window_minimised(std::string_view label) const { return shell_->window_minimised(label); }
  base::Result<void> window_set_size(std::string_view label, Size size) const {
    return shell_->window_set_size(label, size);
  }
  base::Result<void> window_set_min_size(std::string_view label, std::optional<Size> size) const {
    return shell_->window_set_min_size(label, size);
  }
  base::Result<void> window_centre(std::string_view label) const { return shell_->window_centre(label); }
  base::Result<void> tray_set_visible(std::string_view id, bool visible) const {
    return shell_->tray_set_visible(id, visible);
  }

  void request_exit(int code) const { shell_->request_exit(code); }
  void request_restart() const { shell_->request_restart(); }

  const AppConfig& config() const { return shell_->config(); }
  std::string_view page_origin() const { return shell_->page_origin(); }
  Shell& shell() const { return *shell_; }

 private:
  std::shared_ptr<Shell> shell_;
};

// Shows "main" and gives it the focus; nothing when there is no such window.
void show_main_window(const AppHandle& app);

}  // namespace quon_app_lib
