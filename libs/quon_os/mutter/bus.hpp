#pragma once
// The session bus as the GNOME backend uses it: one private GDBus connection per process, opened on first use and
// kept for the life of the process, and a thread "quon-mutter" that runs the signal subscriptions on a GLib main
// context of its own. Mutter ends a screen-cast or remote-desktop session when the connection that made it closes,
// so everything made through it (virtual monitors among them) goes with the process, also when it is killed.
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/unique.hpp"

namespace quon_os::mutter::bus {

using Variant = base::Unique<GVariant, g_variant_unref>;
using Connection = base::Unique<GDBusConnection, g_object_unref>;

inline constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
inline constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
inline constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";
inline constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
inline constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
inline constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
inline constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
inline constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

// A method call's answer timeout.
inline constexpr int kCallTimeoutMs = 5000;

// Calls `method` of `iface` on the object `path` of `name` with `args` (a floating GVariant tuple, taken; null
// for none). The reply when its type is `reply_type` (null: any); the bus's error text otherwise, and "no hay
// bus de sesión" when no connection could be opened.
base::Result<Variant> call(const char* name, const char* path, const char* iface, const char* method, GVariant* args,
                           const char* reply_type, int timeout_ms = kCallTimeoutMs);

// The value of a property, through org.freedesktop.DBus.Properties.Get.
base::Result<Variant> property(const char* name, const char* path, const char* iface, const char* prop);

// Called on the bus thread with the sending object's path and the signal's parameters.
using SignalHandler = std::function<void(const char* path, GVariant* params)>;

// A signal subscription; the handler is called until the subscription is destroyed (and never once the destructor
// has returned, unless the destructor runs inside the handler itself).
class Subscription {
 public:
  Subscription() = default;
  ~Subscription();
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  explicit operator bool() const { return state_ != nullptr; }

  struct State;

 private:
  friend Subscription subscribe(const char*, const char*, const char*, const char*, SignalHandler);
  void reset();
  std::shared_ptr<State> state_;
};

// A new remote-desktop session of Mutter's (CreateSession): its object path.
base::Result<std::string> create_remote_desktop_session();

// Subscribes to `member` of `iface` sent by `sender` (null: anyone) from `path` (null: any object). An empty
// subscription when there is no bus.
Subscription subscribe(const char* sender, const char* iface, const char* member, const char* path,
                       SignalHandler handler);

// Runs `fn` on the bus thread and waits for it (at once when called there). False when there is no bus.
bool run_on_bus(const std::function<void()>& fn);

// A new private connection to the session bus (not the process's); null when there is none.
Connection open_private();

// The process's connection (opened on first use); null when there is no session bus.
GDBusConnection* connection();

// The unique name of our connection on the bus (":1.42"), "" when there is none.
std::string unique_name();

}  // namespace quon_os::mutter::bus
