#pragma once
// The clipboard for the phone link on GNOME: the selection of Mutter's org.gnome.Mutter.RemoteDesktop, which a
// program in the background may read and own. A process-wide remote-desktop session of its own, with the
// clipboard enabled, counts owner changes made by others (SelectionOwnerChanged), reads the text of the newest
// owner through a pipe (SelectionRead), owns the selection after `set` (SetSelection) and hands its text to every
// program that pastes it (SelectionTransfer, SelectionWrite). It is made again when Mutter closes it. Both ways are
// checked on Mutter 43.

#include <optional>
#include <string>
#include <string_view>

#include "quon_remote/platform.hpp"

namespace quon_os::mutter::clipboard {

// The text types offered and asked for, best first.
inline constexpr std::string_view kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING",
                                                  "TEXT"};

// The type to ask an owner offering `offered` for; none when it offers no text.
std::optional<std::string> text_type(const std::vector<std::string>& offered);

class MutterClipboard final : public quon_remote::platform::Clipboard {
 public:
  // Opens the process's session if it is not open, so owner changes count from now on.
  MutterClipboard();
  // As on X11: none on the process's first poll, when no other program took the selection since the previous
  // poll, and when the owner gives no text in time (kReadTimeout) or gives more than kReadLimit.
  std::optional<std::string> poll() override;
  // Owns the selection with the text (NUL bytes removed); this change is not reported back by `poll`.
  void set(std::string_view text) override;
};

}  // namespace quon_os::mutter::clipboard
