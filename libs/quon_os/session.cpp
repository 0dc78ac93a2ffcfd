#include "quon_os/session.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/unique.hpp"
#include "quon_os/evdev/devices.hpp"
#include "quon_os/mutter/bus.hpp"
#include "quon_os/os_log.hpp"

namespace quon_os::session {

std::string_view capability_key(Capability c) {
  switch (c) {
    case Capability::Capture:
      return "capture";
    case Capability::VirtualDisplays:
      return "virtual_displays";
    case Capability::DisplayModes:
      return "display_modes";
    case Capability::Input:
      return "input";
    case Capability::Text:
      return "text";
    case Capability::Clipboard:
      return "clipboard";
    case Capability::ArrangeChord:
      return "arrange_chord";
    case Capability::Pointer:
      return "pointer";
    case Capability::Fullscreen:
      return "fullscreen";
  }
  return "";
}

PlatformStatus decide(const Facts& facts) {
  PlatformStatus s;
  s.session_type = facts.session_type;
  const bool wayland = !facts.wayland_display.empty() && facts.session_type == "wayland";
  if (!wayland) {
    s.desktop = !facts.x_display.empty();
    return s;
  }
  if (facts.mutter_on_bus) {
    s.backend = Backend::Mutter;
    // Mutter lets a program in the background type only the keys of the keyboard layout (input goes through it),
    // and gives it no global chord: the chord, and with it the pointer outside a capture, come from reading the
    // input devices, which only their group ("input") may. Our own window goes full screen through GTK's Wayland
    // backend; the clipboard is the selection of a remote-desktop session.
    s.missing = {Capability::Text};
    if (!facts.evdev_readable) {
      s.missing.push_back(Capability::ArrangeChord);
      s.missing.push_back(Capability::Pointer);
    }
    return s;
  }
  // Xwayland shows only the programs that run under it: nothing of the desktop works as it should.
  s.supported = false;
  s.missing.assign(std::begin(kAll), std::end(kAll));
  return s;
}

namespace {

using Variant = base::Unique<GVariant, g_variant_unref>;
using GError_ = base::Unique<GError, g_error_free>;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Whether a name has an owner on the session bus, asked on a connection of its own that goes right after.
bool name_has_owner(const char* name) {
  auto conn = mutter::bus::open_private();
  if (!conn) return false;
  GError* raw = nullptr;
  Variant reply{g_dbus_connection_call_sync(conn.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw)};
  GError_ err{raw};
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned != FALSE;
}

}  // namespace

Facts facts() {
  Facts f;
  f.wayland_display = env("WAYLAND_DISPLAY");
  f.session_type = env("XDG_SESSION_TYPE");
  f.x_display = env("DISPLAY");
  if (!f.wayland_display.empty() && f.session_type == "wayland")
    f.mutter_on_bus = name_has_owner("org.gnome.Mutter.ScreenCast");
  if (f.mutter_on_bus) f.evdev_readable = evdev::devices::readable();
  return f;
}

const PlatformStatus& status() {
  static const PlatformStatus s = [] {
    PlatformStatus decided = decide(facts());
    if (!decided.supported) os_log::write(2, fmt::format("[quon] {}", kUnsupportedDesktop));
    if (!decided.desktop) os_log::write(2, fmt::format("[quon] {}", kNoDesktop));
    return decided;
  }();
  return s;
}

bool has(Capability c) {
  const auto& m = status().missing;
  return std::find(m.begin(), m.end(), c) == m.end();
}

}  // namespace quon_os::session
