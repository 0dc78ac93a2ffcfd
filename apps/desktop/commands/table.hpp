#pragma once
// The UI's command table: one call from a page (a command name, its arguments object, who sent it, the
// application handle and a one-shot responder), the 37 handlers by exact name, and the decoding of their
// arguments. Every call that reaches a handler is answered exactly once: success as compact JSON ("null" for
// nothing), failure as one text.
//
// Only the windows "main" and "popover" showing our own pages (quon://localhost, or a development build's dev
// server) are served; any other caller is refused with "Command <name> not allowed by ACL" and nothing runs.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "shell/app.hpp"
#include "store/settings.hpp"

namespace quon_app_lib {

namespace shell {
struct Call;
class Reply;
}  // namespace shell

// The answer of a call: compact JSON text, or the error text.
using Answer = std::expected<std::string, std::string>;

// Takes the one answer of a call. The first resolve or reject counts; later ones do nothing. Dropping a responder
// unanswered sends nothing (its owner answers, as the shell does for an unknown name). Move-only; used by one
// thread at a time.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::move_only_function<void(Answer)> deliver) : deliver_(std::move(deliver)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;

  void resolve(std::string json) { answer(Answer(std::move(json))); }
  void reject(std::string text) { answer(std::unexpected(std::move(text))); }
  void answer(Answer a);
  bool answered() const { return answered_; }

 private:
  std::move_only_function<void(Answer)> deliver_;
  bool answered_ = false;
};

struct Call {
  std::string name;
  base::Json args;     // the arguments object; anything else reads as an object without keys
  std::string label;   // the calling web view's window
  std::string origin;  // the calling page's origin
  AppHandle app;
  Responder respond;
};

// Runs the handler of `call.name` with the call and answers true, or answers false (the call dropped unanswered)
// when no command has that name; the caller then rejects it with `not_found_text`. A refused caller is answered
// "Command <name> not allowed by ACL" (true). Runs on the main thread.
bool invoke_handler(Call call);

// "Command <name> not found".
std::string not_found_text(std::string_view name);

// The page bridge's entry for the application's commands: decodes the arguments text (at most 1 MiB, 64 levels),
// runs invoke_handler with a responder that answers `reply`, and rejects an unknown name itself. Main thread.
bool serve_page_call(const AppHandle& app, const shell::Call& call, shell::Reply& reply);

namespace commands {

using Handler = void (*)(Call&& call);

// The 37 command names.
extern const std::array<std::string_view, 37> kNames;

// The handler of `name`, or null: the name's length picks the candidate names, compared byte for byte. Allocates
// nothing.
Handler find(std::string_view name);

// Argument decoding. Each answers the value or the whole rejection text: "invalid args `<key>` for command
// `<name>`: <reason>", the reason "command <name> missing required key <key>" for an absent key.
namespace args {
std::expected<std::string, std::string> text(const Call& call, std::string_view key);
// A string, or none for null or an absent key.
std::expected<std::optional<std::string>, std::string> optional_text(const Call& call, std::string_view key);
std::expected<bool, std::string> boolean(const Call& call, std::string_view key);
// An integer written without point or exponent, 0 to 4294967295.
std::expected<uint32_t, std::string> u32(const Call& call, std::string_view key);
// Any JSON number, as the nearest 32-bit float.
std::expected<float, std::string> number(const Call& call, std::string_view key);
// The one-key object of "set_setting".
std::expected<settings::Setting, std::string> setting(const Call& call, std::string_view key);
}  // namespace args

}  // namespace commands
}  // namespace quon_app_lib
