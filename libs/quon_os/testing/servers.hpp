#pragma once
// The servers that scripts/test-server starts for tests (CTest fixtures xvfb, xorg, pulse, mutter; for avahi the
// machine's mDNS daemon, started only when it is not running), and small helpers to drive an X server from a test.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/fd.hpp"

// Xlib's own declaration of the connection type, without Xlib's macros (None, Status, Success...), which
// would break other headers included after this one.
struct _XDisplay;
typedef struct _XDisplay Display;  // NOLINT: the same declaration as Xlib's

namespace quon_os::testing {

// The X display name (":N") of the running server of `kind` ("xvfb", "xorg"), from
// $QUON_TEST_SERVERS/<kind>/display; empty when there is none (the test was run outside CTest).
std::string x_display(std::string_view kind);

// The variables a client of the server needs (DISPLAY, or XDG_RUNTIME_DIR and PULSE_SERVER, or for "mutter"
// WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, PIPEWIRE_RUNTIME_DIR, XDG_SESSION_TYPE..., or for
// "avahi" DBUS_SYSTEM_BUS_ADDRESS), from $QUON_TEST_SERVERS/<kind>/env; empty when there is none.
std::map<std::string, std::string> server_env(std::string_view kind);

// Makes the process (and the programs it starts) a client of the server: its variables set in the environment,
// and for "mutter" DISPLAY unset (the session has no X server). False when there is none (outside CTest).
bool use_server(std::string_view kind);

// A borderless, override-redirect window filled with one colour (0xRRGGBB) at a root position, mapped and
// painted before this returns; its XID. Destroyed with its connection.
unsigned long colour_window(Display* d, int x, int y, unsigned width, unsigned height, uint32_t rgb);

// The id of the RandR output called `name` ("DUMMY1"); 0 when the server has none of that name.
uint32_t output_named(Display* d, std::string_view name);

// Gives RandR output `output` the EDID block of a monitor called `name` (at most 13 bytes), as plugging that
// monitor in would; `clear_monitor_name` takes the block away again. Both wait for the server.
void set_monitor_name(Display* d, uint32_t output, std::string_view name);
void clear_monitor_name(Display* d, uint32_t output);

// Runs a command line through /bin/sh with DISPLAY set; its exit status.
int run_with_display(const std::string& display, const std::string& command);

// An X display number whose socket accepts connections and never answers: an X server that hangs.
class SilentXServer {
 public:
  SilentXServer();
  ~SilentXServer();
  SilentXServer(const SilentXServer&) = delete;
  SilentXServer& operator=(const SilentXServer&) = delete;
  const std::string& display() const { return display_; }
  // Closes the socket and every connection it accepted (their clients then fail).
  void close();

 private:
  base::Fd listen_fd_;
  std::string display_;
  struct Accepted;
  std::unique_ptr<Accepted> accepted_;
};

}  // namespace quon_os::testing
