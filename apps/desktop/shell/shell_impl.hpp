#pragma once
// What the files of the web-view shell share: the main thread's identity, the bridge script, the replies' state,
// one window's view and the shell's state behind the public Shell. Only the shell's own files include it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/unique.hpp"
#include "quon_os/glib.hpp"
#include "quon_os/main_queue.hpp"
#include "shell/shell.hpp"

namespace quon_app_lib::shell {

// The script message handler the bridge posts to.
constexpr const char* kHandler = "quon";

// The thread that called Shell::init.
std::thread::id& main_thread();
bool on_main_thread();

// The bridge, injected at document start into the top frame of our pages only. Events arrive through
// `__deliver` with the name and the payload's JSON text as arguments; a rejection carries the error text. A press
// of the left button on the page's drag region (an element marked data-quon-drag-region, outside its controls)
// moves the window; a double click there maximises or restores it.
extern const std::string_view kBridgeScript;
// The body of the function that hands one event to the bridge; its arguments are `name` and `payload`.
extern const std::string_view kDeliverBody;

// A toplevel window of ours: GTK keeps it until it is destroyed.
using Toplevel = base::Unique<GtkWidget, gtk_widget_destroy>;

struct Reply::State {
  std::atomic<bool> answered{false};
  base::Unique<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;  // given up on the main thread
  quon_os::glib::Object<JSCContext> context;                                        // the same
};

struct View {
  Shell::Impl* impl = nullptr;
  std::string label;
  quon_os::glib::Object<WebKitUserContentManager> ucm;  // released after the window is destroyed
  Toplevel window;
  WebKitWebView* view = nullptr;
  GtkWidget* title_bar = nullptr;  // the header bar over the page, when the window has one
  std::atomic<bool> visible{false};
  std::atomic<bool> minimized{false};
  int loads = 0;
  std::string page_uri;       // the page the window was made with; shown again after its web content is lost
  int reloads_in_a_row = 0;   // main thread: reloads after lost web content, each soon after the one before
  gint64 last_reload_us = 0;  // main thread: the options' clock in µs at the last of them
};

struct ListenerEntry {
  std::string name;
  std::string label;
  std::shared_ptr<Listener> fn;
};

struct Shell::Impl : std::enable_shared_from_this<Shell::Impl> {
  Options options;
  AppConfig config;
  std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> trays;  // main thread
  std::mutex trays_mu;
  std::atomic<bool> restart{false};
  quon_os::glib::Object<WebKitWebContext> context;

  mutable std::mutex registry_mu;  // the windows; held while delivering events to pages
  std::map<std::string, std::unique_ptr<View>> views;

  std::mutex listeners_mu;
  std::map<uint64_t, ListenerEntry> listeners;
  uint64_t next_listener = 1;
  std::atomic<uint64_t> next_page_listener{1};

  quon_os::glib::MainLoop loop;
  bool exiting = false;
  int exit_code = 0;

  // Runs on the main thread: now when called there, else posted (dropped when the shell is gone by then).
  void on_main(std::move_only_function<void(Impl&)> job) {
    if (on_main_thread()) {
      job(*this);
      return;
    }
    quon_os::main_queue::post([weak = weak_from_this(), job = std::move(job)]() mutable {
      if (auto self = weak.lock()) job(*self);
    });
  }

  View* find(const std::string& label) const {
    auto it = views.find(label);
    return it == views.end() ? nullptr : it->second.get();
  }

  base::Result<void> with_window(std::string_view name, std::move_only_function<void(View&)> job) {
    std::string label(name);
    {
      std::lock_guard lock(registry_mu);
      if (find(label) == nullptr) {
        return base::fail(base::ErrorKind::NotFound, fmt::format("window not found: {}", label));
      }
    }
    on_main([label, job = std::move(job)](Impl& self) mutable {
      View* v = nullptr;
      {
        std::lock_guard lock(self.registry_mu);
        v = self.find(label);
      }
      if (v != nullptr) job(*v);
    });
    return {};
  }

  // Event delivery (delivery.cpp).
  void deliver_to_pages(const std::string& label, const std::string& name, const std::string& payload);
  base::Result<void> emit(std::string_view label, std::string_view name, std::string_view payload);

  // The page's calls (calls.cpp).
  void plugin_command(const Call& call, Reply& reply);
  static base::Result<void> open_with_gio(const std::string& url);
  // The string members of a flat JSON object (others are left out); none when the text is not an object.
  static std::optional<std::map<std::string, std::string>> parse_args(const std::string& json);
  static std::string json_string(std::string_view s);
  void on_message(View& v, JSCValue* value, WebKitScriptMessageReply* raw);

  // Window helpers (windows.cpp).
  static void focus_now(View& v);
  static void start_dragging(View& v);
};

// The page server behind the scheme (pages.cpp).
void serve(WebKitURISchemeRequest* request, gpointer data);
// Navigation stays on our origin; new windows are refused (pages.cpp).
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data);
// The bridge's messages (calls.cpp).
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);

}  // namespace quon_app_lib::shell
