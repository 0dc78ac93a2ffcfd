// The page's calls: the bridge's messages, the shell's own commands (events, windows, opening links) and the
// application's commands behind the access list.
#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include "base/json.hpp"
#include "shell/acl.hpp"
#include "shell/shell_impl.hpp"

namespace quon_app_lib::shell {

// Entry point for each call a page makes. It builds the call from the window's label, the origin
// of the address the view shows and the message's two members, then sends "plugin:" names to the
// shell's own commands and the others to the application. Label and origin come from the view,
// never from the message, because the access list decides on them.
void Shell::Impl::on_message(View& v, JSCValue* value, WebKitScriptMessageReply* raw) {
  auto state = std::make_shared<Reply::State>();
  // The reply and its script context get references of their own, kept in shared state, so an
  // answer can still be given after this handler has returned.
  state->reply.reset(webkit_script_message_reply_ref(raw));
  state->context.reset(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
  Reply reply(state);

  Call call;
  call.label = v.label;
  const char* uri = webkit_web_view_get_uri(v.view);
  call.origin = origin_of(uri != nullptr ? uri : "");
  if (!jsc_value_is_object(value)) return reply.reject("malformed call");
  {
    const quon_os::glib::Object<JSCValue> name{jsc_value_object_get_property(value, "name")};
    const quon_os::glib::Object<JSCValue> args{jsc_value_object_get_property(value, "args")};
    if (name && jsc_value_is_string(name.get())) {
      const quon_os::glib::Chars s{jsc_value_to_string(name.get())};
      call.name = s.get();
    }
    // Missing, undefined and null arguments, and values without a JSON form, all become an empty
    // object, so commands can count on JSON text.
    if (args && !jsc_value_is_undefined(args.get()) && !jsc_value_is_null(args.get())) {
      const quon_os::glib::Chars s{jsc_value_to_json(args.get(), 0)};
      call.args = s ? s.get() : "{}";
    } else {
      call.args = "{}";
    }
  }
  if (call.name.empty()) return reply.reject("malformed call");

  if (call.name.starts_with("plugin:")) return plugin_command(call, reply);
  // The application's commands answer only our own pages in the windows the access list names.
  if (auto allowed = acl::check(acl::app_access_list(), call.name, call.label, call.origin == options.page_origin);
      !allowed)
    return reply.reject(allowed.error());
  // The handler returns whether it knows the name. A known command may still be unanswered here,
  // and only an unknown one that gave no answer is rejected below.
  bool known = options.commands ? options.commands(call, reply) : false;
  if (!known && !reply.answered()) reply.reject(fmt::format("Command {} not found", call.name));
}

// Runs one of the shell's own commands. The access check comes before any argument is read, and a
// permitted name that matches no branch ends in the same "not allowed" wording at the bottom.
void Shell::Impl::plugin_command(const Call& call, Reply& reply) {
  auto not_allowed = [&] { reply.reject(fmt::format("Command {} not allowed by ACL", call.name)); };
  if (auto allowed = acl::check(acl::app_access_list(), call.name, call.label, call.origin == options.page_origin);
      !allowed)
    return reply.reject(allowed.error());
  auto args = parse_args(call.args);
  // Gives nothing both for a missing key and for arguments that did not parse; each command
  // decides whether that is an error or has a default.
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
    // The id is the only thing the shell hands out here; the bridge uses it as the key of its
    // listener map. The atomic counter keeps ids distinct across windows.
    return reply.resolve(std::to_string(next_page_listener.fetch_add(1)));
  }
  // Nothing to undo on this side, as the bridge has already dropped the listener.
  if (n == "plugin:event|unlisten") return reply.resolve("null");
  if (n == "plugin:window|get_all_windows") {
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
    // Without a label the command acts on the window that made the call, which is how the bridge's
    // drag and maximise calls work: they send no arguments.
    auto label = text("label").value_or(call.label);
    View* v = nullptr;
    {
      std::lock_guard lock(registry_mu);
      v = find(label);
    }
    if (v == nullptr) return reply.reject(fmt::format("window not found: {}", label));
    if (n == "plugin:window|show") {
      gtk_widget_show(v->window.get());
    } else if (n == "plugin:window|hide") {
      gtk_widget_hide(v->window.get());
    } else if (n == "plugin:window|set_focus") {
      focus_now(*v);
    } else if (n == "plugin:window|start_dragging") {
      start_dragging(*v);
    } else {
      if (gtk_window_is_maximized(GTK_WINDOW(v->window.get()))) {
        gtk_window_unmaximize(GTK_WINDOW(v->window.get()));
      } else {
        gtk_window_maximize(GTK_WINDOW(v->window.get()));
      }
    }
    return reply.resolve("null");
  }
  if (n == "plugin:opener|open_url") {
    auto url = text("url");
    if (!url) return reply.reject("missing required key url");
    // The address has to pass its own check as well; permission to use the command does not cover
    // every address.
    if (auto allowed = acl::check_open_url(acl::app_access_list(), *url); !allowed)
      return reply.reject(allowed.error());
    // A configured opener replaces the desktop's default handler.
    auto opened = options.open_url ? options.open_url(*url) : open_with_gio(*url);
    if (!opened) return reply.reject(opened.error().message);
    return reply.resolve("null");
  }
  not_allowed();
}

base::Result<void> Shell::Impl::open_with_gio(const std::string& url) {
  GError* raw = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw);
  // Wrapped only after the call, since the launch is what fills the raw pointer. The error may
  // still be null, hence the fallback text.
  const quon_os::glib::Error error{raw};
  if (!launched) return base::fail(base::ErrorKind::Io, error ? error->message : "no handler");
  return {};
}

// The string members of the argument objects of the shell's own commands; the application's commands parse
// their arguments themselves.
std::optional<std::map<std::string, std::string>> Shell::Impl::parse_args(const std::string& json) {
  // Bounds what a page can make the parser do: 16 levels of nesting and 1 << 20 = 1048576 bytes.
  base::JsonLimits limits;
  limits.max_depth = 16;
  limits.max_bytes = size_t(1) << 20;
  auto doc = base::parse_json(json, limits);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  // Other members are dropped without an error: {"label":"main","n":3} yields only label, so a
  // number given for a required key counts as missing.
  for (auto& [k, v] : doc->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

std::string Shell::Impl::json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Where char is signed, bytes of multi-byte UTF-8 characters are negative and would pass for
    // control characters; as unsigned values they are copied through unchanged.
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

// Signal handler that passes the message on to the view given as its data, so that view must
// outlive the connection. TRUE tells WebKit the message is handled and stops further handlers.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* v = static_cast<View*>(data);
  v->impl->on_message(*v, value, reply);
  return TRUE;
}

}  // namespace quon_app_lib::shell
