/*
 * Runs GTK windows that each hold a WebKit web view and joins their pages to native code. A page's
 * call enters through the injected bridge, passes the access list in on_message and goes to the
 * shell's own commands or the application's handler; a Reply carries one answer back. Events
 * travel the other way, to pages and native listeners. Window work requested on other threads is
 * posted to the main thread, and the windows, listeners and trays are each guarded by a mutex.
 * Shell::init() comes first, then construction, windows and run().
 */
#include "shell/shell.hpp"

#include "shell/acl.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"
#include "quon_os/main_queue.hpp"

namespace quon_app_lib::shell {
namespace {

// The script message handler the bridge posts to.
constexpr const char* kHandler = "quon";

// Holds a default id, equal to no running thread, until Shell::init() stores the caller's. Before
// that, on_main_thread() is false and work is posted instead of run.
std::thread::id& main_thread() {
  static std::thread::id id;
  return id;
}

bool on_main_thread() { return std::this_thread::get_id() == main_thread(); }

// The bridge, injected at document start into the top frame of our pages only. Events arrive through
// `__deliver` with the name and the payload's JSON text as arguments; a rejection carries the error text. A press
// of the left button on the page's drag region (an element marked data-quon-drag-region, outside its controls)
// moves the window; a double click there maximises or restores it.
constexpr std::string_view kBridgeScript = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUON__')) return;
  const handler = window.webkit.messageHandlers.quon;
  const listeners = new Map();
  const invoke = (name, args) => {
    let sent;
    try {
      sent = handler.postMessage({ name: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(e instanceof Error ? e.message : String(e));
    }
    return sent.catch((e) => Promise.reject(e instanceof Error ? e.message : e));
  };
  const unlisten = (event, id) => {
    listeners.delete(id);
    return invoke('plugin:event|unlisten', { event, eventId: id });
  };
  const listen = (event, handlerFn) =>
    invoke('plugin:event|listen', { event }).then((id) => {
      listeners.set(id, { event, handler: handlerFn });
      return () => unlisten(event, id);
    });
  const deliver = (event, payloadText) => {
    const payload = JSON.parse(payloadText);
    for (const [id, entry] of Array.from(listeners)) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };
  document.addEventListener('mousedown', (e) => {
    const target = e.target;
    if (e.button !== 0 || !(target instanceof Element)) return;
    if (!target.closest('[data-quon-drag-region]')) return;
    if (target.closest('button, input, select, textarea, a, [role=slider], [role=switch]')) return;
    if (e.detail === 1) invoke('plugin:window|start_dragging', {}).catch(() => {});
    else if (e.detail === 2) invoke('plugin:window|internal_toggle_maximize', {}).catch(() => {});
  }, true);
  Object.defineProperty(window, '__QUON__', {
    value: Object.freeze({ invoke, listen, unlisten, __deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();)JS";

// `name` and `payload` are the arguments that deliver_to_pages passes. The test skips a page that
// has no bridge.
constexpr std::string_view kDeliverBody = "const b = window.__QUON__; if (b !== undefined) b.__deliver(name, payload);";

}  // namespace

std::string origin_of(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  if (uri.substr(colon, 3) != "://") return {};
  auto host_start = colon + 3;
  auto end = uri.find_first_of("/?#", host_start);
  if (end == std::string_view::npos) end = uri.size();
  if (end == host_start) return {};
  return std::string(uri.substr(0, end));
}

// ---------------------------------------------------------------------------------------------------------------
// Replies.

struct Reply::State {
  // Claimed with an exchange by whichever of resolve, reject, assignment or destruction comes
  // first; the others then do nothing.
  std::atomic<bool> answered{false};
  WebKitScriptMessageReply* reply = nullptr;  // one reference, given up on the main thread
  JSCContext* context = nullptr;              // one reference, the same
};

namespace {

// Answers on the main thread and gives the references up there.
void answer(std::shared_ptr<Reply::State> state, bool ok, std::string text) {
  // The job holds the shared state, so it can run after the Reply is gone. It is the one place
  // that touches the two references once the answer is claimed.
  auto job = [state = std::move(state), ok, text = std::move(text)]() {
    if (ok) {
      JSCValue* value = jsc_value_new_from_json(state->context, text.c_str());
      JSCException* exception = jsc_context_get_exception(state->context);
      // Parsing bad JSON leaves an exception in the page's context; it is cleared here and the
      // page's promise is rejected.
      if (value == nullptr || exception != nullptr) {
        if (exception != nullptr) jsc_context_clear_exception(state->context);
        webkit_script_message_reply_return_error_message(state->reply, "answer is not JSON");
      } else {
        webkit_script_message_reply_return_value(state->reply, value);
      }
      if (value != nullptr) g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(state->reply, text.c_str());
    }
    // Both references are given up after the answer has been sent, and the pointers are nulled so
    // that the state does not keep stale ones.
    webkit_script_message_reply_unref(state->reply);
    g_object_unref(state->context);
    state->reply = nullptr;
    state->context = nullptr;
  };
  // On the main thread the page is answered before this returns; from another thread the answer
  // waits for the queue.
  if (on_main_thread()) {
    job();
  } else {
    quon_os::main_queue::post(std::move(job));
  }
}

}  // namespace

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // The call held so far would lose its last chance of an answer when the state is replaced, so
    // it is rejected first.
    if (state_ && !state_->answered.exchange(true)) answer(state_, false, "no answer");
    state_ = std::move(other.state_);
  }
  return *this;
}

// This is what guarantees an answer when a handler drops its reply. A moved-from reply has no
// state and does nothing.
Reply::~Reply() {
  if (state_ && !state_->answered.exchange(true)) answer(state_, false, "no answer");
}

void Reply::resolve(std::string json) {
  // A second answer is silently ignored, from whatever thread it comes.
  if (!state_ || state_->answered.exchange(true)) return;
  answer(state_, true, std::move(json));
}

void Reply::reject(std::string text) {
  if (!state_ || state_->answered.exchange(true)) return;
  answer(state_, false, std::move(text));
}

// Becomes true when the answer is claimed, which can be before the page has received it.
bool Reply::answered() const { return state_ && state_->answered.load(); }

// ---------------------------------------------------------------------------------------------------------------
// The shell.

struct View {
  // Not owned: the Impl owns this View through its map.
  Shell::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  // Owned by the window it is packed into, and gone when the window is destroyed.
  WebKitWebView* view = nullptr;
  // Carries the reference from its creation, which is given up when the window is removed.
  WebKitUserContentManager* ucm = nullptr;
  GtkWidget* title_bar = nullptr;  // the header bar over the page, when the window has one
  // This and `minimized` are written by the GTK handlers and read by queries that may come from
  // other threads, hence atomic.
  std::atomic<bool> visible{false};
  std::atomic<bool> minimized{false};
  // Finished loads, counted by on_load on the main thread. It is not atomic, so it should be read
  // there as well.
  int loads = 0;
};

struct ListenerEntry {
  std::string name;
  std::string label;
  // Shared so that emit() can call the function without the lock after unlisten() has erased the
  // entry.
  std::shared_ptr<Listener> fn;
};

// Shared ownership lets a queued job hold a weak pointer and find out whether the shell still
// exists.
struct Shell::Impl : std::enable_shared_from_this<Shell::Impl> {
  Options options;
  AppConfig config;
  std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> trays;  // main thread
  std::mutex trays_mu;
  std::atomic<bool> restart{false};
  WebKitWebContext* context = nullptr;

  mutable std::mutex registry_mu;  // the windows; held while delivering events to pages
  std::map<std::string, std::unique_ptr<View>> views;

  std::mutex listeners_mu;
  std::map<uint64_t, ListenerEntry> listeners;
  // Native listener ids start at 1 and are not reused.
  uint64_t next_listener = 1;
  // A separate series for the ids given to pages; the same number can exist in both without
  // meaning the same listener.
  std::atomic<uint64_t> next_page_listener{1};

  GMainLoop* loop = nullptr;
  // Plain values: request_exit() changes them in a main-thread job, and run() reads the code after
  // the loop has ended.
  bool exiting = false;
  int exit_code = 0;

  // Runs on the main thread: now when called there, else posted (dropped when the shell is gone by then).
  void on_main(std::move_only_function<void(Impl&)> job) {
    // Called on the main thread, the job runs before this returns. The caller must therefore not
    // hold a mutex that the job takes, since these are not recursive.
    if (on_main_thread()) {
      job(*this);
      return;
    }
    quon_os::main_queue::post([weak = weak_from_this(), job = std::move(job)]() mutable {
      if (auto self = weak.lock()) job(*self);
    });
  }

  // The caller holds registry_mu. The pointer is used after unlocking in several places, which
  // relies on windows being removed on the main thread, where those uses run.
  View* find(const std::string& label) const {
    auto it = views.find(label);
    return it == views.end() ? nullptr : it->second.get();
  }

  // Looks the window up twice: now, to give the caller an immediate error, and again in the job,
  // because the window may have closed in between. Success from another thread means that the job
  // was queued, not that it has run.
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
      // The job runs without the lock because GTK calls can trigger handlers that take it, or
      // handlers that call back into the shell.
      if (v != nullptr) job(*v);
    });
    return {};
  }

  // With an empty label the event goes to every window, otherwise to the one named. The calls are
  // asynchronous, so the lock is not held while the pages' handlers run.
  void deliver_to_pages(const std::string& label, const std::string& name, const std::string& payload) {
    std::lock_guard lock(registry_mu);
    for (auto& [l, v] : views) {
      if (!label.empty() && l != label) continue;
      // Each key becomes a parameter of kDeliverBody. The payload stays JSON text, which the
      // bridge parses.
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
      g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
      webkit_web_view_call_async_javascript_function(
          v->view, kDeliverBody.data(), static_cast<gssize>(kDeliverBody.size()), g_variant_builder_end(&args), nullptr,
          nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer) {
            // Finishing the call hands over either a value or an error; both are released unread,
            // since events have no answer.
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value != nullptr) g_object_unref(value);
            if (error != nullptr) g_error_free(error);
          },
          nullptr);
    }
  }

  base::Result<void> emit(std::string_view label, std::string_view name, std::string_view payload) {
    // Pages and native listeners share these two checks, and a refused event reaches none of them.
    if (!event_name_ok(name)) {
      return base::fail(base::ErrorKind::Invalid, fmt::format("illegal event name: {}", name));
    }
    // g_variant_new_string reads up to a NUL, so the page would otherwise get a shortened payload.
    if (payload.find('\0') != std::string_view::npos) {
      return base::fail(base::ErrorKind::Invalid, "payload holds a NUL byte");
    }
    // The strings are copied because the views may not outlive this call, while the job can run
    // later. On the main thread the pages are served before the native listeners.
    on_main([label = std::string(label), name = std::string(name), payload = std::string(payload)](Impl& self) {
      self.deliver_to_pages(label, name, payload);
    });
    // Taking the matching functions out first keeps the lock short: a listener may then add or
    // remove listeners, or emit again, without blocking on listeners_mu.
    std::vector<std::shared_ptr<Listener>> fns;
    {
      std::lock_guard lock(listeners_mu);
      for (auto& [id, entry] : listeners) {
        if (entry.name != name) continue;
        // A targeted event needs the same label; an event without one reaches a listener whatever
        // its label.
        if (!label.empty() && entry.label != label) continue;
        fns.push_back(entry.fn);
      }
    }
    for (auto& fn : fns) (*fn)(name, payload);
    return {};
  }

  // ---- page commands --------------------------------------------------------------------------------------

  void plugin_command(const Call& call, Reply& reply) {
    auto not_allowed = [&] { reply.reject(fmt::format("Command {} not allowed by ACL", call.name)); };
    // The access list is asked before the arguments are parsed, so a refused call has no effect.
    if (auto allowed = acl::check(acl::app_access_list(), call.name, call.label, call.origin == options.page_origin);
        !allowed)
      return reply.reject(allowed.error());
    auto args = parse_args(call.args);
    // Gives an empty result for a missing key, for a value that is not a string, and for arguments
    // that could not be parsed, so the commands treat all three alike.
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!args) return std::nullopt;
      auto it = args->find(key);
      if (it == args->end()) return std::nullopt;
      return it->second;
    };
    const std::string& n = call.name;
    if (n == "plugin:event|listen") {
      auto event = text("event");
      if (!event || !event_name_ok(*event))
        return reply.reject(fmt::format("illegal event name: {}", event.value_or("")));
      // The page's handler stays in the page's own map under this id. Nothing is recorded here
      // because deliver_to_pages hands an event to the view and the bridge picks the listeners,
      // which is also why unlisten has nothing to undo.
      return reply.resolve(std::to_string(next_page_listener.fetch_add(1)));
    }
    if (n == "plugin:event|unlisten") return reply.resolve("null");
    if (n == "plugin:window|get_all_windows") {
      // Builds a JSON array by hand in the map's label order: windows "main" and "about" give
      // ["about","main"].
      std::string out = "[";
      {
        std::lock_guard lock(registry_mu);
        bool first = true;
        for (auto& [l, v] : views) {
          if (!first) out += ",";
          first = false;
          out += json_string(l);
        }
      }
      out += "]";
      return reply.resolve(out);
    }
    if (n == "plugin:window|show" || n == "plugin:window|hide" || n == "plugin:window|set_focus" ||
        n == "plugin:window|start_dragging" || n == "plugin:window|internal_toggle_maximize") {
      // Without a `label` argument the command acts on the calling window. The bridge's drag and
      // double-click calls send an empty object and rely on this.
      auto label = text("label").value_or(call.label);
      View* v = nullptr;
      {
        std::lock_guard lock(registry_mu);
        // The bare pointer stays good after the lock because page messages are handled on the main
        // thread, where windows are closed.
        v = find(label);
      }
      if (v == nullptr) return reply.reject(fmt::format("window not found: {}", label));
      if (n == "plugin:window|show") {
        gtk_widget_show(v->window);
      } else if (n == "plugin:window|hide") {
        gtk_widget_hide(v->window);
      } else if (n == "plugin:window|set_focus") {
        focus_now(*v);
      } else if (n == "plugin:window|start_dragging") {
        start_dragging(*v);
      } else {
        // Toggles on the window's present state, so a second double click restores what the first
        // one maximised.
        if (gtk_window_is_maximized(GTK_WINDOW(v->window))) {
          gtk_window_unmaximize(GTK_WINDOW(v->window));
        } else {
          gtk_window_maximize(GTK_WINDOW(v->window));
        }
      }
      return reply.resolve("null");
    }
    if (n == "plugin:opener|open_url") {
      auto url = text("url");
      if (!url) return reply.reject("missing required key url");
      // Permission for the command alone is not enough: the address itself has to pass the access
      // list too.
      if (auto allowed = acl::check_open_url(acl::app_access_list(), *url); !allowed)
        return reply.reject(allowed.error());
      // A handler in the options replaces the desktop's own opener.
      auto opened = options.open_url ? options.open_url(*url) : open_with_gio(*url);
      if (!opened) return reply.reject(opened.error().message);
      return reply.resolve("null");
    }
    // Reached by a command that the access list lets through but that has no branch above; the
    // page sees the same text as for a refusal.
    not_allowed();
  }

  static base::Result<void> open_with_gio(const std::string& url) {
    GError* error = nullptr;
    // Failure, such as no program for the scheme, comes back as an Io error with GIO's message,
    // and the GError is freed after its text is copied.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::string message = error != nullptr ? error->message : "no handler";
      if (error != nullptr) g_error_free(error);
      return base::fail(base::ErrorKind::Io, message);
    }
    return {};
  }

  // The string members of a flat JSON object (others are left out); none when the text is not an object.
  static std::optional<std::map<std::string, std::string>> parse_args(const std::string& json);
  static std::string json_string(std::string_view s);

  static void focus_now(View& v) {
    // gtk_window_present would show a hidden window and restore a minimised one, so focusing is
    // limited to windows already on view.
    if (!gtk_widget_get_visible(v.window) || v.minimized.load()) return;
    gtk_window_present(GTK_WINDOW(v.window));
  }

  // Hands the move to the window manager, starting at the pointer's present place with button 1,
  // which the bridge has just seen pressed. Without a seat or a pointer nothing happens.
  static void start_dragging(View& v) {
    GdkDisplay* display = gtk_widget_get_display(v.window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(v.window), 1, x, y, GDK_CURRENT_TIME);
  }

  void on_message(View& v, JSCValue* value, WebKitScriptMessageReply* raw) {
    // The state takes its own references first, because WebKit's are valid for the signal and the
    // answer may come later. From here on, each return leaves the page with an answer, through
    // reject() or the Reply's destructor.
    auto state = std::make_shared<Reply::State>();
    state->reply = webkit_script_message_reply_ref(raw);
    state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    Reply reply(state);

    Call call;
    call.label = v.label;
    // The origin comes from the view's current address, not from the message, so the page's own
    // claims do not enter the access check.
    const char* uri = webkit_web_view_get_uri(v.view);
    call.origin = origin_of(uri != nullptr ? uri : "");
    if (!jsc_value_is_object(value)) return reply.reject("malformed call");
    JSCValue* name = jsc_value_object_get_property(value, "name");
    JSCValue* args = jsc_value_object_get_property(value, "args");
    if (name != nullptr && jsc_value_is_string(name)) {
      char* s = jsc_value_to_string(name);
      call.name = s;
      g_free(s);
    }
    // Missing, undefined and null arguments all become an empty object, so a handler gets JSON
    // text in each case.
    if (args != nullptr && !jsc_value_is_undefined(args) && !jsc_value_is_null(args)) {
      char* s = jsc_value_to_json(args, 0);
      call.args = s != nullptr ? s : "{}";
      g_free(s);
    } else {
      call.args = "{}";
    }
    if (name != nullptr) g_object_unref(name);
    if (args != nullptr) g_object_unref(args);
    // A name that is missing, empty or not a string ends here.
    if (call.name.empty()) return reply.reject("malformed call");

    // The prefix decides the route. plugin_command makes its own access check, so this branch
    // comes before the one below.
    if (call.name.starts_with("plugin:")) return plugin_command(call, reply);
    // The application's commands answer only our own pages in the windows the access list names.
    if (auto allowed = acl::check(acl::app_access_list(), call.name, call.label, call.origin == options.page_origin);
        !allowed)
      return reply.reject(allowed.error());
    // The handler may move the reply away and answer later. It then has to return true, because a
    // moved-from reply counts as unanswered.
    bool known = options.commands ? options.commands(call, reply) : false;
    // An unknown command is rejected by name, unless the handler has already answered despite
    // returning false.
    if (!known && !reply.answered()) reply.reject(fmt::format("Command {} not found", call.name));
  }
};

// The string members of the argument objects of the shell's own commands; the application's commands parse
// their arguments themselves.
std::optional<std::map<std::string, std::string>> Shell::Impl::parse_args(const std::string& json) {
  // The parser is given a nesting limit of 16 and a size limit of 1,048,576 bytes. Text it refuses
  // yields no map, as does JSON whose top level is not an object.
  base::JsonLimits limits;
  limits.max_depth = 16;
  limits.max_bytes = size_t(1) << 20;
  auto doc = base::parse_json(json, limits);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto& [k, v] : doc->items()) {
    // {"label":"main","n":3} yields the single entry label = main.
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

std::string Shell::Impl::json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // The unsigned cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be
    // negative there and be taken for control characters.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

namespace {

// Answers a request for our scheme from the options' page server. A null address is passed on as
// an empty string, and without a page server the request fails.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  base::Result<Response> r = impl->options.page_server ? impl->options.page_server(uri != nullptr ? uri : "")
                                                       : base::fail(base::ErrorKind::NotFound, "no page server");
  if (!r) {
    // WebKit takes its own copy of the error, so this one is freed here.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, r.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves to a heap string that the bytes point into; the free function deletes it with
  // the last reference, which can be after this function has returned.
  auto* body = new std::string(std::move(r->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream's length is given so that WebKit knows how much to expect.
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r->status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, r->content_type.c_str());
  // Appending keeps headers that occur more than once, which setting by name would not.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (auto& [k, v] : r->headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit holds the references it needs to finish sending, so the local ones can go.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Returns TRUE when the decision was made here and FALSE to leave it to WebKit. Links and scripts
// that ask for a new window are ignored, and decisions about responses are left alone.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri != nullptr && origin_of(uri) == static_cast<View*>(data)->impl->options.page_origin) return FALSE;
  base::logger::warn("quon_app_lib::shell", "navegación rechazada: {}", uri != nullptr ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* v = static_cast<View*>(data);
  v->impl->on_message(*v, value, reply);
  // TRUE tells WebKit that the message is being handled. The reply may come later because
  // on_message took its own reference.
  return TRUE;
}

// Handles the user's request to close. The application is asked first through a run event; if it
// does not object, the View leaves the registry before GTK destroys the widgets.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* v = static_cast<View*>(data);
  RunEvent event;
  event.kind = RunEventKind::CloseRequested;
  event.label = v->label;
  if (v->impl->options.run_events) v->impl->options.run_events(event);
  // TRUE stops GTK's default action, so the window stays as it was.
  if (event.prevent_close) return TRUE;
  // Closed: the window goes from the registry now; GTK destroys it after this handler.
  std::string label = v->label;
  auto* impl = v->impl;
  // Keeps the View alive to the end of this handler: the signal was called with a pointer to it,
  // and the disconnects below still need its fields.
  std::unique_ptr<View> gone;
  {
    std::lock_guard lock(impl->registry_mu);
    auto it = impl->views.find(label);
    if (it != impl->views.end()) {
      gone = std::move(it->second);
      impl->views.erase(it);
    }
  }
  if (gone) {
    // The handlers carry the bare View pointer, and destroying the window can emit more signals,
    // so they are disconnected before the View is freed.
    g_signal_handlers_disconnect_by_data(gone->window, gone.get());
    g_signal_handlers_disconnect_by_data(gone->view, gone.get());
    g_signal_handlers_disconnect_by_data(gone->ucm, gone.get());
    g_object_unref(gone->ucm);
  }
  // FALSE lets GTK go on to destroy the window, so it is not destroyed here.
  return FALSE;
}

void on_visibility(GtkWidget* w, gpointer data) {
  // One handler serves both "show" and "hide", so it asks the widget which state it is in.
  static_cast<View*>(data)->visible.store(gtk_widget_get_visible(w) != FALSE);
}

gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  // Takes the whole new state, so the flag also clears when the window is restored. FALSE passes
  // the event on.
  static_cast<View*>(data)->minimized.store((event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  return FALSE;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // WebKit also reports this event after a load that failed, so the count is of loads ended, not
  // of pages shown well.
  if (event == WEBKIT_LOAD_FINISHED) ++static_cast<View*>(data)->loads;
}

gboolean on_exit_signal(gpointer data) {
  static_cast<Shell*>(data)->request_exit(0);
  // Keeps the source installed, since run() removes it by its id after the loop.
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Must run on the thread that will run the loop, before a Shell is constructed. False means that
// GTK could not open a display.
bool Shell::init() {
  main_thread() = std::this_thread::get_id();
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

Shell::Shell(Options options, AppConfig config) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->config = std::move(config);
  impl_->context = webkit_web_context_new();
  // The scheme has to be registered before a window loads its first page. The handler gets a bare
  // Impl pointer, so the Impl must outlive requests on this context.
  webkit_web_context_register_uri_scheme(impl_->context, kScheme.data(), serve, impl_.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  // Secure gives the pages the standing of https ones; CORS-enabled lets requests to the scheme
  // take part in cross-origin checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.data());
}

// Takes things down from the outside in: windows, trays, web context, loop. labels() returns a
// copy, so erasing windows while walking it is fine.
Shell::~Shell() {
  std::vector<std::string> labels_left = labels();
  for (auto& l : labels_left) destroy_window(l);
  {
    std::lock_guard lock(impl_->trays_mu);
    impl_->trays.clear();
  }
  if (impl_->context != nullptr) g_object_unref(impl_->context);
  if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
}

// Calls GTK directly instead of posting, so it belongs on the main thread after init(). The order
// matters: signals are connected before the page loads and the window shows, and the View enters
// the registry at the end.
base::Result<void> Shell::create_window(const WindowSpec& spec) {
  {
    std::lock_guard lock(impl_->registry_mu);
    if (impl_->find(spec.label) != nullptr) {
      return base::fail(base::ErrorKind::Invalid,
                        fmt::format("a window with the label `{}` already exists", spec.label));
    }
  }
  // The View lives on the heap, so the pointer given to the signal handlers stays right when
  // ownership moves into the map.
  auto v = std::make_unique<View>();
  v->impl = impl_.get();
  v->label = spec.label;
  v->ucm = webkit_user_content_manager_new();
  // WebKit's patterns match the host without its port: the access list still looks at the whole origin.
  std::string pages = impl_->options.page_origin;
  if (auto port = pages.rfind(':'); port != std::string::npos && port > pages.find("://") + 2) pages.resize(port);
  pages += "/*";
  const char* allow[] = {pages.c_str(), nullptr};
  // Injection at document start puts the bridge in place before the page's own scripts run.
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(v->ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(v->ucm, kHandler, nullptr);
  // The detail after "::" has to equal kHandler, or the bridge's messages would not arrive here.
  g_signal_connect(v->ucm, "script-message-with-reply-received::quon", G_CALLBACK(shell::on_message), v.get());

  // Both properties can be set at construction only, so the view is made with g_object_new.
  v->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "user-content-manager", v->ucm, nullptr));
  if (impl_->options.developer_extras) {
    WebKitSettings* settings = webkit_web_view_get_settings(v->view);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
  }
  // Connected before the load below, so the first navigation goes through the policy as well.
  g_signal_connect(v->view, "decide-policy", G_CALLBACK(decide_policy), v.get());
  g_signal_connect(v->view, "load-changed", G_CALLBACK(on_load), v.get());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  v->window = window;
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  // A side without a minimum takes the initial size: width 900 with just min_height 400 gives a
  // minimum of 900 x 400.
  if (spec.min_width || spec.min_height) {
    GdkGeometry g{};
    g.min_width = spec.min_width.value_or(spec.width);
    g.min_height = spec.min_height.value_or(spec.height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), spec.always_on_top ? TRUE : FALSE);
  // A window not meant to be focused can appear without taking the keyboard from another.
  gtk_window_set_focus_on_map(GTK_WINDOW(window), spec.focused ? TRUE : FALSE);
  // The colour is packed with red in the top byte and alpha in the lowest: 0xFF800040 gives red 1,
  // green 128/255, blue 0 and alpha 64/255.
  GdkRGBA background{((spec.background >> 24) & 0xFF) / 255.0, ((spec.background >> 16) & 0xFF) / 255.0,
                     ((spec.background >> 8) & 0xFF) / 255.0, (spec.background & 0xFF) / 255.0};
  // A transparent window needs a compositing screen with an RGBA visual; without them it stays opaque in its
  // background colour.
  GdkScreen* screen = gtk_widget_get_screen(window);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  if (spec.transparent && rgba != nullptr && gdk_screen_is_composited(screen)) {
    gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    // The view's background has to be clear as well, or it would cover the transparent window.
    background = GdkRGBA{0, 0, 0, 0};
  }
  webkit_web_view_set_background_color(v->view, &background);
  if (spec.overlay_title_bar) {
    // Client-side decorations with no title bar of their own; the window buttons float over the page in a
    // transparent header bar, at its left, where the page leaves its drag region free.
    GtkWidget* none = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    // An empty box of height zero stands in for the title bar GTK would otherwise draw.
    gtk_widget_set_size_request(none, -1, 0);
    gtk_window_set_titlebar(GTK_WINDOW(window), none);
    // A screen that does not composite draws no shadows: there the frame GTK would draw around the window (its
    // resize border) is left out, so the window's outer size stays the configured one.
    if (!gdk_screen_is_composited(screen)) {
      // The name ties the style rule to this window.
      gtk_widget_set_name(window, "quon-window");
      GtkCssProvider* frame = gtk_css_provider_new();
      gtk_css_provider_load_from_data(
          frame, "#quon-window decoration { box-shadow: none; margin: 0; padding: 0; border: none; }", -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(frame),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(frame);
    }
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), "close,minimize,maximize:");
    // An empty label as the custom title keeps the header bar from writing the window's title over
    // the page.
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(nullptr));
    // Aligned to the start, the bar is as small as its buttons and the rest of the page keeps the
    // pointer.
    gtk_widget_set_halign(bar, GTK_ALIGN_START);
    gtk_widget_set_valign(bar, GTK_ALIGN_START);
    gtk_widget_set_name(bar, "quon-title-bar");
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        css, "#quon-title-bar { background: transparent; border: none; box-shadow: none; min-height: 30px; }", -1,
        nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(v->view));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);
    gtk_container_add(GTK_CONTAINER(window), overlay);
    // Shows the contents but not the window, which stays hidden unless the settings ask for it
    // below.
    gtk_widget_show_all(overlay);
    v->title_bar = bar;
  } else {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(v->view));
    gtk_widget_show(GTK_WIDGET(v->view));
  }
  // These come before the window can be shown, so `visible` is already correct for a window that
  // starts visible.
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), v.get());
  g_signal_connect(window, "show", G_CALLBACK(on_visibility), v.get());
  g_signal_connect(window, "hide", G_CALLBACK(on_visibility), v.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), v.get());

  std::string uri = impl_->options.page_origin + "/" + spec.page;
  webkit_web_view_load_uri(v->view, uri.c_str());
  if (spec.visible) gtk_widget_show(window);
  {
    // From here on the window can be found by its label and receives events.
    std::lock_guard lock(impl_->registry_mu);
    impl_->views.emplace(spec.label, std::move(v));
  }
  return {};
}

// Removes the View from the registry first, so other threads stop finding it, and then destroys
// the widgets outside the lock. It calls GTK directly and so belongs on the main thread. False
// means an unknown label.
bool Shell::destroy_window(const std::string& label) {
  std::unique_ptr<View> gone;
  {
    std::lock_guard lock(impl_->registry_mu);
    auto it = impl_->views.find(label);
    if (it == impl_->views.end()) return false;
    gone = std::move(it->second);
    impl_->views.erase(it);
  }
  // Destroying the window can emit signals such as "hide"; with the handlers gone, no close event
  // is sent and no handler gets the View after it is freed.
  g_signal_handlers_disconnect_by_data(gone->window, gone.get());
  g_signal_handlers_disconnect_by_data(gone->view, gone.get());
  g_signal_handlers_disconnect_by_data(gone->ucm, gone.get());
  gtk_widget_destroy(gone->window);
  // The creation reference is given up last, after the web view that uses the manager has been
  // destroyed.
  g_object_unref(gone->ucm);
  return true;
}

bool Shell::has_window(const std::string& label) const {
  std::lock_guard lock(impl_->registry_mu);
  return impl_->find(label) != nullptr;
}

// Returns copies, so the caller can create or destroy windows while going through them.
std::vector<std::string> Shell::labels() const {
  std::lock_guard lock(impl_->registry_mu);
  std::vector<std::string> out;
  for (auto& [l, v] : impl_->views) out.push_back(l);
  return out;
}

// The handler is stored and later read without a lock, so set it before calls can arrive.
void Shell::set_commands(CommandHandler commands) { impl_->options.commands = std::move(commands); }

void Shell::set_run_events(RunEventHandler run_events) { impl_->options.run_events = std::move(run_events); }

// A tray added under an existing id replaces the old one.
void Shell::add_tray(std::string id, std::shared_ptr<TrayIcon> tray) {
  std::lock_guard lock(impl_->trays_mu);
  impl_->trays[std::move(id)] = std::move(tray);
}

// Reads the stored flag instead of asking GTK, which lets other threads call it.
base::Result<bool> Shell::window_visible(std::string_view label) {
  std::lock_guard lock(impl_->registry_mu);
  View* v = impl_->find(std::string(label));
  if (v == nullptr) return base::fail(base::ErrorKind::NotFound, fmt::format("window not found: {}", label));
  return v->visible.load();
}

base::Result<bool> Shell::window_minimised(std::string_view label) {
  std::lock_guard lock(impl_->registry_mu);
  View* v = impl_->find(std::string(label));
  if (v == nullptr) return base::fail(base::ErrorKind::NotFound, fmt::format("window not found: {}", label));
  return v->minimized.load();
}

// This and the setters below go through with_window: NotFound comes back at once, while the change
// itself may still be queued on return.
base::Result<void> Shell::window_show(std::string_view label) {
  return impl_->with_window(label, [](View& v) { gtk_widget_show(v.window); });
}

base::Result<void> Shell::window_hide(std::string_view label) {
  return impl_->with_window(label, [](View& v) { gtk_widget_hide(v.window); });
}

base::Result<void> Shell::window_focus(std::string_view label) {
  return impl_->with_window(label, [](View& v) { Impl::focus_now(v); });
}

base::Result<void> Shell::window_set_size(std::string_view label, Size size) {
  return impl_->with_window(label, [size](View& v) {
    auto w = static_cast<int>(size.width);
    auto h = static_cast<int>(size.height);
    // The default size serves a window that has not been shown yet, and the resize one that has.
    gtk_window_set_default_size(GTK_WINDOW(v.window), w, h);
    gtk_window_resize(GTK_WINDOW(v.window), w, h);
  });
}

base::Result<void> Shell::window_set_min_size(std::string_view label, std::optional<Size> size) {
  return impl_->with_window(label, [size](View& v) {
    // No size removes the limit: an empty mask tells GTK to apply no hints.
    if (!size) {
      gtk_window_set_geometry_hints(GTK_WINDOW(v.window), nullptr, nullptr, GdkWindowHints(0));
      return;
    }
    GdkGeometry g{};
    g.min_width = static_cast<int>(size->width);
    g.min_height = static_cast<int>(size->height);
    gtk_window_set_geometry_hints(GTK_WINDOW(v.window), nullptr, &g, GDK_HINT_MIN_SIZE);
  });
}

base::Result<void> Shell::window_centre(std::string_view label) {
  return impl_->with_window(label, [](View& v) {
    GtkWindow* w = GTK_WINDOW(v.window);
    GdkDisplay* display = gtk_widget_get_display(v.window);
    GdkWindow* gdk = gtk_widget_get_window(v.window);
    // A window not yet realised has no GdkWindow, so the primary monitor is used; a display that
    // names no primary falls back to its first monitor, and without monitors the window stays
    // where it is.
    GdkMonitor* monitor =
        gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle area;
    // The work area leaves out panels and docks.
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0;
    int height = 0;
    gtk_window_get_size(w, &width, &height);
    // In a work area at (0, 30) of 1920 x 1050, a window of 800 x 600 goes to x = 560 and y = 30 +
    // 225 = 255.
    gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  });
}

// The id is checked now for the caller's sake and looked up again in the job, as the tray may have
// been replaced or removed by then.
base::Result<void> Shell::tray_set_visible(std::string_view id, bool visible) {
  {
    std::lock_guard lock(impl_->trays_mu);
    if (impl_->trays.find(id) == impl_->trays.end()) {
      return base::fail(base::ErrorKind::NotFound, fmt::format("tray icon not found: {}", id));
    }
  }
  impl_->on_main([id = std::string(id), visible](Impl& self) {
    std::shared_ptr<TrayIcon> tray;
    {
      std::lock_guard lock(self.trays_mu);
      auto it = self.trays.find(id);
      // The shared copy keeps the tray alive while set_visible() runs outside the lock.
      if (it != self.trays.end()) tray = it->second;
    }
    if (tray) tray->set_visible(visible);
  });
  return {};
}

void Shell::post_main(std::move_only_function<void()> job) { quon_os::main_queue::post(std::move(job)); }

void Shell::request_restart() {
  // Set before the exit is requested, so restart_requested() is already true when the run-event
  // handler is called.
  impl_->restart.store(true);
  request_exit(0);
}

bool Shell::restart_requested() const { return impl_->restart.load(); }

const AppConfig& Shell::config() const { return impl_->config; }

base::Result<void> Shell::deliver(std::optional<std::string_view> label, std::string_view name,
                                  std::string_view payload) {
  // Impl::emit takes an empty label as a broadcast; refusing it here keeps a blank target from
  // reaching everyone.
  if (label && label->empty()) return base::fail(base::ErrorKind::Invalid, "empty label");
  return impl_->emit(label.value_or(std::string_view{}), name, payload);
}

base::Result<void> Shell::emit(std::string_view name, std::string_view payload) {
  return deliver(std::nullopt, name, payload);
}

base::Result<void> Shell::emit_to(std::string_view label, std::string_view name, std::string_view payload) {
  return deliver(label, name, payload);
}

// Returns the id that unlisten() needs. The label matters for targeted events alone; broadcasts
// match by name.
uint64_t Shell::listen(std::string name, std::string label, Listener listener) {
  std::lock_guard lock(impl_->listeners_mu);
  uint64_t id = impl_->next_listener++;
  impl_->listeners.emplace(
      id, ListenerEntry{std::move(name), std::move(label), std::make_shared<Listener>(std::move(listener))});
  return id;
}

// Erasing an unknown id has no effect. A call already collected by emit() can still happen
// afterwards.
void Shell::unlisten(uint64_t id) {
  std::lock_guard lock(impl_->listeners_mu);
  impl_->listeners.erase(id);
}

int Shell::run(std::function<base::Result<void>()> ready) {
  // The loop exists before anything is posted, so an exit requested from `ready` finds a loop to
  // quit.
  if (impl_->loop == nullptr) impl_->loop = g_main_loop_new(nullptr, FALSE);
  // GLib turns these signals into main-loop callbacks, so both end in the ordinary exit request
  // instead of killing the process.
  guint term = g_unix_signal_add(SIGTERM, on_exit_signal, this);
  guint intr = g_unix_signal_add(SIGINT, on_exit_signal, this);
  // Runs on the loop's first turns: `ready` first, then the Ready event. A failed `ready` is
  // fatal, and the weak pointer makes the job a no-op once the shell is gone.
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
  g_main_loop_run(impl_->loop);
  // The sources carry `this`, so they are removed before run() returns and the shell can be
  // destroyed.
  g_source_remove(term);
  g_source_remove(intr);
  RunEvent event;
  event.kind = RunEventKind::Exit;
  // The Exit event carries the code that request_exit() stored, the same one that run() returns.
  event.code = impl_->exit_code;
  if (impl_->options.run_events) impl_->options.run_events(event);
  return impl_->exit_code;
}

void Shell::request_exit(int code) {
  impl_->on_main([code](Impl& self) {
    // Later requests are ignored, including one made by the handler called below, because the flag
    // is already set by then. The first code therefore stands.
    if (self.exiting) return;
    self.exiting = true;
    RunEvent event;
    event.kind = RunEventKind::ExitRequested;
    event.code = code;
    if (self.options.run_events) self.options.run_events(event);
    // Stored before the loop is told to quit, since run() reads it as soon as the loop returns.
    self.exit_code = code;
    if (self.loop != nullptr) g_main_loop_quit(self.loop);
  });
}

// Turns the main context by hand until `done` holds or the time is up, and tells which. It suits
// callers on the main thread that have to wait without run().
bool Shell::pump_until(const std::function<bool()>& done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Without this timer the blocking iteration could sleep past the deadline when no other source
  // is ready.
  guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // Tested once before the loop, so a condition that already holds succeeds even with a timeout of
  // zero.
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(tick);
  return ok;
}

void Shell::set_default_icon(const std::vector<uint8_t>& rgba, int width, int height) {
  // The buffer has to match the size exactly: 32 x 32 needs 4,096 bytes. Anything else leaves the
  // icon unchanged. The casts make the product a size_t, so large sides do not overflow an int.
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) return;
  // Copies the pixels, so the caller's vector may go away afterwards.
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  // Eight bits per channel with alpha, and rows of width * 4 bytes without padding, 128 for a
  // width of 32.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

// The pointer is borrowed: no reference is added, and it stops being valid when the window is
// destroyed. Null means an unknown label.
void* Shell::gtk_window(const std::string& label) const {
  std::lock_guard lock(impl_->registry_mu);
  View* v = impl_->find(label);
  return v != nullptr ? v->window : nullptr;
}

// Borrowed in the same way; the caller casts it back to a WebKitWebView.
void* Shell::web_view(const std::string& label) const {
  std::lock_guard lock(impl_->registry_mu);
  View* v = impl_->find(label);
  return v != nullptr ? v->view : nullptr;
}

// An unknown label gives 0, the same as a window whose first load has not ended.
int Shell::loads_finished(const std::string& label) const {
  std::lock_guard lock(impl_->registry_mu);
  View* v = impl_->find(label);
  return v != nullptr ? v->loads : 0;
}

}  // namespace quon_app_lib::shell
