#pragma once
// Which desktop the platform layer talks to, chosen once per process: GNOME on Wayland, through Mutter's own
// D-Bus interfaces, when the session is Wayland (WAYLAND_DISPLAY set, XDG_SESSION_TYPE "wayland") and Mutter's
// screen-cast service has an owner on the session bus; the X server of $DISPLAY otherwise. Another Wayland desktop
// gets the X11 backend too (it reaches only programs running under Xwayland): the status says the desktop is not
// supported and the log says so once. With neither $DISPLAY nor a Wayland session (a console, a remote shell)
// there is no desktop: the status says so and the log says so once. The status also lists what the chosen desktop
// cannot do, for the UI.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quon_os::session {

enum class Backend : uint8_t { X11, Mutter };

// What a desktop may be unable to give.
enum class Capability : uint8_t {
  Capture,          // the pictures of every display
  VirtualDisplays,  // displays of our own
  DisplayModes,     // modes and arrangement of the displays
  Input,            // synthetic pointer and keys
  Text,             // typing characters the keyboard layout has no key for
  Clipboard,        // the clipboard for a program in the background
  ArrangeChord,     // Ctrl+Alt held over any program, with the pointer's movement
  Pointer,          // reading, placing and hiding the pointer outside a capture
  Fullscreen,       // our window full screen on a display of our choice
};

// Every capability, in the order above.
inline constexpr Capability kAll[] = {
    Capability::Capture,   Capability::VirtualDisplays, Capability::DisplayModes, Capability::Input,
    Capability::Text,      Capability::Clipboard,       Capability::ArrangeChord, Capability::Pointer,
    Capability::Fullscreen};

// "capture", "virtual_displays", "display_modes", "input", "text", "clipboard", "arrange_chord", "pointer",
// "fullscreen": the keys the UI names them by.
std::string_view capability_key(Capability c);

// Logged once (warning) and carried by the status when the session is Wayland without Mutter.
inline constexpr std::string_view kUnsupportedDesktop =
    "este escritorio aún no es compatible: entra en GNOME o en una sesión X11";

// Logged once (warning) when there is no desktop session.
inline constexpr std::string_view kNoDesktop =
    "no hay sesión de escritorio (ni DISPLAY ni Wayland): no hay pantallas que mostrar ni controlar";

struct PlatformStatus {
  Backend backend = Backend::X11;
  std::string session_type;  // XDG_SESSION_TYPE as found ("x11", "wayland", "tty"...); "" when unset
  bool supported = true;     // false for a Wayland desktop other than GNOME
  bool desktop = true;       // false with neither $DISPLAY nor a Wayland session: no desktop to ask for displays
  std::vector<Capability> missing;
  friend bool operator==(const PlatformStatus&, const PlatformStatus&) = default;
};

// What the choice rests on.
struct Facts {
  std::string wayland_display;  // WAYLAND_DISPLAY
  std::string session_type;     // XDG_SESSION_TYPE
  bool mutter_on_bus = false;   // org.gnome.Mutter.ScreenCast has an owner on the session bus
  bool evdev_readable = false;  // a keyboard and a mouse among /dev/input's event nodes can be read
  std::string x_display{};      // DISPLAY
};

// The backend and what it lacks for these facts.
PlatformStatus decide(const Facts& facts);

// This process's facts: its environment, and (only for a Wayland session) the session bus's answer and (only with
// Mutter there) whether the input devices can be read.
Facts facts();

// The status decided on the first call, for the life of the process.
const PlatformStatus& status();
inline Backend backend() { return status().backend; }
inline bool is_mutter() { return backend() == Backend::Mutter; }
// False when the chosen desktop cannot give `c`.
bool has(Capability c);
// Whether the chosen desktop is `b`'s and can give `c`: what one backend gives answers "not possible" under the
// other.
inline bool has(Backend b, Capability c) { return backend() == b && has(c); }

}  // namespace quon_os::session
