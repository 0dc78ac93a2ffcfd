#pragma once
// This program's own virtual displays, whatever the desktop: on X11 spare RandR outputs given modes of ours
// (quon_os/x11/vdisplay.hpp), on GNOME on Wayland Mutter's virtual monitors held by their screen-cast streams
// (quon_os/mutter/vdisplay.hpp). Every display list recognises them as ours. The scale is always 1: the HiDPI
// flags are accepted and ignored.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/clock.hpp"
#include "quon_remote/platform.hpp"

namespace quon_os::vdisplay {

inline constexpr uint32_t kMaxWidth = 3840;
inline constexpr uint32_t kMaxHeight = 2160;

// A display of width x height at `refresh` Hz (0: 60) named `name` ("Quonix Monitor" when empty, NUL bytes
// removed); none when the desktop made none. The size is not capped here. Waits for the desktop on `clock`.
std::optional<uint32_t> create(uint32_t width, uint32_t height, bool hidpi, uint32_t refresh, std::string_view name,
                               base::Clock& clock = base::system_clock());

// Whether one more virtual display can be made.
bool available();

// Gives one of ours a new mode; false above kMaxWidth x kMaxHeight, for a size of 0 or another display.
bool set_mode(uint32_t id, uint32_t width, uint32_t height, bool hidpi, uint32_t refresh,
              base::Clock& clock = base::system_clock());

// 1 when the display already shows width x height, 2 when it was switched to that size, 0 otherwise.
int ensure_mode(uint32_t id, uint32_t width, uint32_t height, bool hidpi, base::Clock& clock = base::system_clock());

// Switches a display off (it stays ours, with its mode) or back on. A desktop without such an "off" (Mutter's
// virtual monitors exist only while shown) answers false to switching off: the caller destroys the display.
bool enable(uint32_t id, bool on);

// Ends one of ours; other ids change nothing.
void destroy(uint32_t id);

// The application's reconfiguration handler, set once: a second call discards `fn` and answers false. The
// first call also has the display module deliver its change notices to `reconfigured`.
bool install_reconfigure(std::function<void()> fn);
// Runs the installed handler; nothing before one is installed.
void reconfigured();

// The phone link's virtual displays.
class OsVirtual final : public quon_remote::platform::VirtualDisplays {
 public:
  // Waits for the desktop on `clock`, which outlives this object.
  explicit OsVirtual(base::Clock& clock) : clock_(clock) {}

  // Fewer active displays than `limit`, and room for one more.
  bool can_add(uint32_t limit) override;
  // "el servidor X no creó el monitor virtual" (or "Mutter no creó el monitor virtual") when none could be made.
  base::Result<quon_remote::platform::AddedDisplay> add(uint32_t width, uint32_t height, uint8_t refresh,
                                                        std::string_view name) override;
  void remove(uint32_t display) override;
  bool set_mode(uint32_t display, uint32_t width, uint32_t height) override;
  // Arranging is the application's work: false.
  bool arrange(std::span<const quon_remote::platform::PlacedDisplay> placed) override;

 private:
  base::Clock& clock_;
};

}  // namespace quon_os::vdisplay
