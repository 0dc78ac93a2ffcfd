/*
 * Takes a page's call to its handler and carries the answer back. serve_page_call decodes the
 * argument text and wraps the shell's reply in a Responder; invoke_handler checks the access list,
 * looks the name up with find and hands the call over; the handler decodes its arguments through
 * args and resolves or rejects. The access check comes before the lookup, so a refused caller is
 * never told whether find knows the name. A call that no handler takes is answered by
 * serve_page_call itself.
 */
#include "commands/table.hpp"

#include <fmt/format.h>

#include <limits>

#include "commands/display_controls.hpp"
#include "commands/login.hpp"
#include "commands/phone.hpp"
#include "commands/space.hpp"
#include "commands/window.hpp"
#include "shell/acl.hpp"
#include "shell/shell.hpp"

namespace quon_app_lib {

// The flag is set and the function moved out before delivery, so a deliver that calls back into
// this responder finds it already answered, and no member is touched afterwards. Without a deliver
// function the answer is dropped but still counts as given.
void Responder::answer(Answer a) {
  if (answered_) return;
  answered_ = true;
  if (deliver_) {
    auto deliver = std::move(deliver_);
    deliver(std::move(a));
  }
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace commands {

// The same names in the same order as the tables in find, shortest first. find does not read this
// array, so a new command needs an entry in both places, and the count in the type must grow here
// and in the header: too many names do not compile, too few leave empty ones at the end.
const std::array<std::string_view, 37> kNames = {
    "quit",
    "launch",
    "tracking",
    "monitors",
    "recenter",
    "stop_space",
    "pcvr_start",
    "app_version",
    "add_monitor",
    "set_setting",
    "set_compact",
    "pcvr_status",
    "mocap_moved",
    "get_settings",
    "remote_state",
    "replay_guide",
    "update_ready",
    "mocap_status",
    "mocap_camera",
    "space_running",
    "glasses_state",
    "remote_phones",
    "remote_forget",
    "remove_monitor",
    "install_update",
    "mocap_calibrate",
    "pcvr_get_steamvr",
    "pcvr_open_steamvr",
    "permissions_status",
    "request_permission",
    "get_launch_at_login",
    "set_launch_at_login",
    "set_display_control",
    "pcvr_open_dashboard",
    "list_display_controls",
    "set_monitor_resolution",
    "refresh_display_controls",
};

namespace {

struct Entry {
  std::string_view name;
  Handler handler;
};

// N is deduced from the table, so a case can gain or lose candidates without a separate count. A
// name of the right length that is not listed gives null.
template <size_t N>
Handler pick(std::string_view name, const Entry (&candidates)[N]) {
  for (const Entry& e : candidates) {
    if (e.name == name) return e.handler;
  }
  return nullptr;
}

}  // namespace

// An entry must stand under the case of its name's exact length, or it is never found: "quit" has
// 4 characters, so under case 6 it would not be compared with a call for "quit" at all.
Handler find(std::string_view name) {
  switch (name.size()) {
    case 4: {
      static constexpr Entry c[] = {{"quit", quit}};
      return pick(name, c);
    }
    case 6: {
      static constexpr Entry c[] = {{"launch", launch}};
      return pick(name, c);
    }
    case 8: {
      static constexpr Entry c[] = {{"tracking", tracking}, {"monitors", monitors}, {"recenter", recenter}};
      return pick(name, c);
    }
    case 10: {
      static constexpr Entry c[] = {{"stop_space", stop_space}, {"pcvr_start", pcvr_start}};
      return pick(name, c);
    }
    case 11: {
      static constexpr Entry c[] = {{"app_version", app_version}, {"add_monitor", add_monitor},
                                    {"set_setting", set_setting}, {"set_compact", set_compact},
                                    {"pcvr_status", pcvr_status}, {"mocap_moved", mocap_moved}};
      return pick(name, c);
    }
    case 12: {
      static constexpr Entry c[] = {{"get_settings", get_settings}, {"remote_state", remote_state},
                                    {"replay_guide", replay_guide}, {"update_ready", update_ready},
                                    {"mocap_status", mocap_status}, {"mocap_camera", mocap_camera}};
      return pick(name, c);
    }
    case 13: {
      static constexpr Entry c[] = {{"space_running", space_running},
                                    {"glasses_state", glasses_state},
                                    {"remote_phones", remote_phones},
                                    {"remote_forget", remote_forget}};
      return pick(name, c);
    }
    case 14: {
      static constexpr Entry c[] = {{"remove_monitor", remove_monitor}, {"install_update", install_update}};
      return pick(name, c);
    }
    case 15: {
      static constexpr Entry c[] = {{"mocap_calibrate", mocap_calibrate}};
      return pick(name, c);
    }
    case 16: {
      static constexpr Entry c[] = {{"pcvr_get_steamvr", pcvr_get_steamvr}};
      return pick(name, c);
    }
    case 17: {
      static constexpr Entry c[] = {{"pcvr_open_steamvr", pcvr_open_steamvr}};
      return pick(name, c);
    }
    case 18: {
      static constexpr Entry c[] = {{"permissions_status", permissions_status},
                                    {"request_permission", request_permission}};
      return pick(name, c);
    }
    case 19: {
      static constexpr Entry c[] = {{"get_launch_at_login", get_launch_at_login},
                                    {"set_launch_at_login", set_launch_at_login},
                                    {"set_display_control", set_display_control},
                                    {"pcvr_open_dashboard", pcvr_open_dashboard}};
      return pick(name, c);
    }
    case 21: {
      static constexpr Entry c[] = {{"list_display_controls", list_display_controls}};
      return pick(name, c);
    }
    case 22: {
      static constexpr Entry c[] = {{"set_monitor_resolution", set_monitor_resolution}};
      return pick(name, c);
    }
    case 24: {
      static constexpr Entry c[] = {{"refresh_display_controls", refresh_display_controls}};
      return pick(name, c);
    }
    // Lengths that no command has, such as 5, 20 or the 0 of an empty name, end here without a
    // comparison.
    default:
      return nullptr;
  }
}

namespace args {
namespace {

std::string invalid(const Call& call, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, reason);
}

// For the key id of remove_monitor the whole text reads: invalid args `id` for command
// `remove_monitor`: command remove_monitor missing required key id.
std::string missing(const Call& call, std::string_view key) {
  return invalid(call, key, fmt::format("command {} missing required key {}", call.name, key));
}

// What was sent instead, for the reason text: numbers, booleans and null as written, other values by kind.
std::string shown(const base::Json& v) {
  switch (v.type()) {
    // Strings, arrays and objects are named by kind alone, so a long value sent by the page is not
    // copied into the error text.
    case base::Json::value_t::string:
      return "a string";
    case base::Json::value_t::array:
      return "an array";
    case base::Json::value_t::object:
      return "an object";
    default:
      return v.dump();
  }
}

std::string mismatch(const Call& call, std::string_view key, std::string_view expected, const base::Json& v) {
  return invalid(call, key, fmt::format("expected {}, got {}", expected, shown(v)));
}

// The pointer leads into call.args and holds only while the call lives and its arguments stay
// unchanged. A key that is present with the value null is found, so the callers can tell it from
// an absent one; arguments that are no object have no keys.
const base::Json* lookup(const Call& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  for (auto it = call.args.begin(); it != call.args.end(); ++it) {
    if (it.key() == key) return &it.value();
  }
  return nullptr;
}

}  // namespace

std::expected<std::string, std::string> text(const Call& call, std::string_view key) {
  const base::Json* v = lookup(call, key);
  if (v == nullptr) return std::unexpected(missing(call, key));
  if (!v->is_string()) return std::unexpected(mismatch(call, key, "a string", *v));
  return v->get<std::string>();
}

// The outer layer tells a wrong type, the inner one whether there is a string. A missing string is
// thus a success, and callers must test the outer layer before looking at the inner one.
std::expected<std::optional<std::string>, std::string> optional_text(const Call& call, std::string_view key) {
  const base::Json* v = lookup(call, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(mismatch(call, key, "a string or null", *v));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<bool, std::string> boolean(const Call& call, std::string_view key) {
  const base::Json* v = lookup(call, key);
  if (v == nullptr) return std::unexpected(missing(call, key));
  if (!v->is_boolean()) return std::unexpected(mismatch(call, key, "a boolean", *v));
  return v->get<bool>();
}

std::expected<uint32_t, std::string> u32(const Call& call, std::string_view key) {
  const base::Json* v = lookup(call, key);
  if (v == nullptr) return std::unexpected(missing(call, key));
  // Integers are only those written without point or exponent (1e0 and 1.0 read as floats).
  if (v->is_number_unsigned()) {
    const uint64_t n = v->get<uint64_t>();
    // Compared at 64 bits before narrowing, since 4294967296 would turn into 0 if it were cast
    // first. A number out of range falls through to the shared rejection below.
    if (n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
  } else if (v->is_number_integer()) {
    const int64_t n = v->get<int64_t>();
    // A negative number fails the first test: -1 is rejected with "got -1" and does not wrap to
    // 4294967295.
    if (n >= 0 && n <= int64_t{std::numeric_limits<uint32_t>::max()}) return static_cast<uint32_t>(n);
  }
  return std::unexpected(mismatch(call, key, "an integer from 0 to 4294967295", *v));
}

std::expected<float, std::string> number(const Call& call, std::string_view key) {
  const base::Json* v = lookup(call, key);
  if (v == nullptr) return std::unexpected(missing(call, key));
  if (!v->is_number()) return std::unexpected(mismatch(call, key, "a number", *v));
  return static_cast<float>(v->get<double>());
}

// The shape of the value is left to parse_setting; its message is wrapped with the key and the
// command so that it reads like the other rejections.
std::expected<settings::Setting, std::string> setting(const Call& call, std::string_view key) {
  const base::Json* v = lookup(call, key);
  if (v == nullptr) return std::unexpected(missing(call, key));
  auto parsed = settings::parse_setting(*v);
  if (!parsed) return std::unexpected(invalid(call, key, parsed.error().message));
  return *parsed;
}

}  // namespace args
}  // namespace commands

bool invoke_handler(Call call) {
  // Our own pages (the embedded ones, or a development build's dev server) in the windows the access list names,
  // and nobody else.
  if (auto allowed = acl::check(acl::app_access_list(), call.name, call.label, call.origin == call.app.page_origin());
      !allowed) {
    call.respond.reject(allowed.error());
    // True because the call has been answered. On false, serve_page_call would reject once more on
    // the reply itself, past the Responder that stops second answers.
    return true;
  }
  // Looked up before the call is moved, since the handler may take the name along with the rest.
  const commands::Handler handler = commands::find(call.name);
  if (handler == nullptr) return false;
  handler(std::move(call));
  return true;
}

bool serve_page_call(const AppHandle& app, const shell::Call& call, shell::Reply& reply) {
  base::JsonLimits limits;
  limits.max_depth = 64;
  limits.max_bytes = size_t(1) << 20;
  auto parsed = base::parse_json(call.args, limits);
  // Shared between the responder's function and this one: the responder keeps the reply alive if a
  // handler answers after this function has returned, and this function still needs it to reject
  // an unknown name.
  auto held = std::make_shared<shell::Reply>(std::move(reply));
  // Argument text that cannot be parsed, or that exceeds the limits, becomes an empty object: a
  // command without arguments still runs, and one that requires a key reports it missing.
  Call c{call.name,
         parsed ? std::move(*parsed) : base::Json::object(),
         call.label,
         call.origin,
         app,
         Responder([held](Answer a) {
           if (a) {
             held->resolve(std::move(*a));
           } else {
             held->reject(std::move(a.error()));
           }
         })};
  // The name comes from the shell's call, which was copied from and not moved, so it is still
  // whole here.
  if (!invoke_handler(std::move(c))) held->reject(not_found_text(call.name));
  return true;
}

}  // namespace quon_app_lib
