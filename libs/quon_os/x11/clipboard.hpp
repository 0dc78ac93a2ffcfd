#pragma once
// The clipboard for the phone link: the X11 CLIPBOARD selection. A process-wide service per X server keeps a
// connection and thread of its own for the life of the process, with a hidden window that owns the selection
// after `set` and serves it (UTF8_STRING and TARGETS, INCR for large texts), and counts owner changes seen with
// XFixes, except changes to its own window.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quon_remote/platform.hpp"

namespace quon_os::clipboard {

// Text from other programs is outside input: a read that takes longer or grows larger gives none.
inline constexpr std::chrono::milliseconds kReadTimeout{1000};
inline constexpr size_t kReadLimit = 4u << 20;

class Service;

class OsClipboard final : public quon_remote::platform::Clipboard {
 public:
  // x_display: the server ($DISPLAY when empty).
  explicit OsClipboard(std::string x_display = {});
  // None on the first poll of the process (what is on the clipboard when polling starts is never sent), when
  // the owner did not change since the previous poll or `set`, and when the owner gives no text in time.
  std::optional<std::string> poll() override;
  // Takes the selection with the text (NUL bytes removed); this change is not reported back by `poll`.
  void set(std::string_view text) override;

 private:
  std::string x_display_;
};

}  // namespace quon_os::clipboard
