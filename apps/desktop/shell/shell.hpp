#pragma once
// The application's web-view shell over GTK 3 and WebKitGTK 4.1: windows by label, each holding one web view
// that shows pages of our own scheme ("quon://localhost/..."), the page bridge (commands with a reply, events),
// the access list of the shell's own page commands, the navigation rule and the run loop with its run events.
//
// The GTK and WebKit calls run on the thread that called `Shell::init` (the main thread, which runs GLib's default
// main context); the members documented "any thread" post their work there. The shell lives until the process
// ends: objects of it are never destroyed while the loop runs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "shell/app.hpp"

namespace quon_app_lib::shell {

// The pages' origin: our scheme and its one host.
inline constexpr std::string_view kScheme = "quon";
inline constexpr std::string_view kOrigin = "quon://localhost";

// The name of the page bridge's global object ("window.__QUON__"): `invoke(name, args)` answers a promise,
// `listen(event, handler)` a promise of the function that stops listening, `unlisten(event, id)`.
inline constexpr std::string_view kBridgeGlobal = "__QUON__";

// One window of the shell and its web view.
struct WindowSpec {
  std::string label;
  std::string page = "index.html";  // below the origin; a query ("index.html?view=popover") is kept
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool transparent = false;  // a see-through window where the screen composites; else the background colour
  bool decorations = true;
  // The page runs under the title bar: client-side decorations, a transparent header bar holding only the window
  // buttons (at its left), its title hidden.
  bool overlay_title_bar = false;
  bool always_on_top = false;
  uint32_t background = 0xFFFFFFFF;  // 0xRRGGBBAA behind the page when not transparent
};

// What the page server answers for one address of our scheme.
struct Response {
  int status = 200;
  std::string content_type = "text/html";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers a request for `uri` (the whole address, query included) on the main thread. An error fails the load.
using PageServer = std::function<base::Result<Response>(std::string_view uri)>;

// A command call from a page.
struct Call {
  std::string name;
  std::string args;    // compact JSON text of the argument object ("{}" when the page gave none)
  std::string label;   // the label of the calling web view's window
  std::string origin;  // the calling page's origin ("quon://localhost" for ours, see Options::page_origin)
};

// The one answer of a call. Answered once, from any thread: the first of resolve and reject counts, later ones
// do nothing. A reply dropped unanswered rejects with "no answer".
class Reply {
 public:
  struct State;
  Reply() = default;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // `json`: one compact JSON value, "null" for nothing. Text that is not JSON rejects instead.
  void resolve(std::string json);
  void reject(std::string text);
  bool answered() const;

 private:
  std::shared_ptr<State> state_;
};

// The application's commands: answers false, leaving the reply alone, for a name it does not know (the shell
// then rejects "Command <name> not found"). Runs on the main thread; it may hand the reply to another thread.
using CommandHandler = std::function<bool(const Call& call, Reply& reply)>;

// Run events, delivered on the main thread.
enum class RunEventKind { Ready, ExitRequested, CloseRequested, Exit };

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  int code = 0;                // ExitRequested, Exit: the exit code
  std::string label;           // CloseRequested: the window
  bool prevent_close = false;  // CloseRequested: set to keep the window
};

using RunEventHandler = std::function<void(RunEvent& event)>;

// A native listener of events: called on the emitting thread with the name and the payload text.
using Listener = std::function<void(std::string_view name, std::string_view payload)>;

// The origin ("scheme://host[:port]") of an address; empty when it has none.
std::string origin_of(std::string_view uri);

struct Options {
  PageServer page_server;
  // Where the windows' pages come from. Our scheme, answered by `page_server`; a development build names its dev
  // server's origin ("http://localhost:1420") instead, which then stands for ours: the bridge, the access list and
  // the navigation rule treat it as our own.
  std::string page_origin{kOrigin};
  // The web views' developer tools (the inspector); only a development build turns them on.
  bool developer_extras = false;
  CommandHandler commands;
  RunEventHandler run_events;
  // Opens an address the access list allows (acl.hpp says which page may call what, and which addresses
  // "plugin:opener|open_url" may open); the default hands it to GIO's default handler for its scheme.
  std::function<base::Result<void>(const std::string& url)> open_url;
  // Times the reloads of lost web content; it outlives the shell.
  base::Clock* clock = &base::system_clock();
};

// A tray icon the shell keeps (made by the application at set-up). Main thread.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_visible(bool visible) = 0;
};

class Shell final : public quon_app_lib::Shell {
 public:
  // Initialises GTK on the calling thread, which becomes the main thread. False when there is no display.
  static bool init();
  // Main thread, after init: the icon of every window that sets none (RGBA, rows from the top).
  static void set_default_icon(const std::vector<uint8_t>& rgba, int width, int height);

  Shell(Options options, AppConfig config);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Main thread, before the loop runs (the handlers usually hold an AppHandle of this shell).
  void set_commands(CommandHandler commands);
  void set_run_events(RunEventHandler run_events);

  // Main thread. Creates the window and its web view and starts loading its page. Fails for a label in use.
  base::Result<void> create_window(const WindowSpec& spec);
  // Main thread. Destroys the window (no close request); false when there is none.
  bool destroy_window(const std::string& label);
  // Main thread. Keeps the tray icon `id` for the life of the shell (replacing one of the same id).
  void add_tray(std::string id, std::shared_ptr<TrayIcon> tray);

  // Any thread.
  bool has_window(const std::string& label) const;
  std::vector<std::string> labels() const;

  // quon_app_lib::Shell, any thread. Window requests are carried out on the main thread; a label without a
  // window answers NotFound. Only a visible, not minimised window takes the focus.
  base::Result<void> deliver(std::optional<std::string_view> label, std::string_view name,
                             std::string_view payload) override;
  void post_main(std::move_only_function<void()> job) override;
  base::Result<void> window_show(std::string_view label) override;
  base::Result<void> window_hide(std::string_view label) override;
  base::Result<void> window_focus(std::string_view label) override;
  base::Result<bool> window_visible(std::string_view label) override;
  base::Result<bool> window_minimised(std::string_view label) override;
  base::Result<void> window_set_size(std::string_view label, Size size) override;
  base::Result<void> window_set_min_size(std::string_view label, std::optional<Size> size) override;
  base::Result<void> window_centre(std::string_view label) override;
  base::Result<void> tray_set_visible(std::string_view id, bool visible) override;
  // Asks the loop to end with `code`; the ExitRequested event runs first, on the main thread.
  void request_exit(int code) override;
  void request_restart() override;
  const AppConfig& config() const override;
  std::string_view page_origin() const override;

  // Any thread. Checks the name, then delivers (name, payload) to the page of every web view (or those of
  // `label`), then to the native listeners (all, or those registered under `label`). `payload` is one compact
  // JSON text, serialised once by the caller.
  base::Result<void> emit(std::string_view name, std::string_view payload);
  base::Result<void> emit_to(std::string_view label, std::string_view name, std::string_view payload);

  // Any thread. Registers a native listener of `name`, under `label` (empty: under no label); its id.
  uint64_t listen(std::string name, std::string label, Listener listener);
  void unlisten(uint64_t id);

  // Main thread. Runs the loop: first `ready` (an error ends the process with "Failed to setup app: " and it),
  // then the Ready event, then whatever comes, until an exit request has run its ExitRequested event; then the
  // Exit event. SIGTERM and SIGINT are exit requests with code 0. Answers the exit code.
  int run(std::function<base::Result<void>()> ready);
  // Whether request_restart was called: the program should start again now that the loop has ended.
  bool restart_requested() const;
  // Main thread: lets the loop run until `done` answers true or `timeout_ms` passed on `clock` (the loop itself
  // waits in real time); true when done. For tests.
  bool pump_until(const std::function<bool()>& done, int timeout_ms, base::Clock& clock = base::system_clock());

  // The GTK window of a label (a GtkWindow*), for tests; null for an unknown label. Main thread.
  void* gtk_window(const std::string& label) const;
  // The web view of a window (a WebKitWebView*), for tests; null for an unknown label. Main thread.
  void* web_view(const std::string& label) const;
  // The number of loads of pages that finished in the window, for tests. Main thread.
  int loads_finished(const std::string& label) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quon_app_lib::shell
