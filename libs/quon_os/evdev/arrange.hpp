#pragma once
// The arrange chord on GNOME on Wayland, where a program in the background hears no keys and Mutter 43 offers it
// no global shortcut: a thread reads the keyboards and mice themselves (evdev, readable by the "input" group) and
// feeds the same `Tap` as the X11 backend. Control (left or right) and Left Alt (Right Alt is AltGr on most
// layouts) form the chord, Super (left or right) breaks it. While the chord is held and the tap enabled the mice
// are grabbed (EVIOCGRAB), so their motion and clicks reach no other program and the desktop's pointer stays
// still; the keyboards are never grabbed (Control and Alt must still reach the desktop when let go), so R also
// reaches the focused program. A device that goes away is dropped; new ones are opened as they appear.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quon_os/arrange.hpp"
#include "quon_os/evdev/devices.hpp"

namespace quon_os::evdev::arrange {

// What the reader does to a device besides deciding what its events mean: the system's calls by default, a
// test's to watch them.
struct DevicePorts {
  // Takes (on) or gives back (off) the device for this process alone; false when refused.
  std::function<bool(int fd, bool on)> grab;
  // read(2) of a non-blocking descriptor.
  std::function<ssize_t(int fd, void* buf, size_t size)> read;
};
DevicePorts system_device_ports();

// Decodes the devices' events (struct input_event records) into a tap and keeps the mice grabbed while the chord
// is held. Used by one thread; modifiers() from any.
class Reader {
 public:
  Reader(quon_os::arrange::Tap& tap, DevicePorts ports) : tap_(tap), ports_(std::move(ports)) {}

  void add(devices::Found device);
  // The open devices' paths and descriptors, in the order added.
  std::vector<std::string> paths() const;
  std::vector<int> fds() const;

  // Reads every whole record device `fd` has ready and feeds the tap. The device is dropped (its keys count as let
  // go, its grab ends with its descriptor) at the end of its file or on a read error such as ENODEV (unplugged).
  // False when it was dropped or is not open.
  bool read_ready(int fd);

  // Takes the mice while the tap is enabled and the chord held, gives them back otherwise; a refused grab is
  // asked again at the next call. Mice that are keyboards too are never taken.
  void sync_grabs();

  // The modifiers held now over every device, as quon_os::arrange bits.
  unsigned modifiers() const { return modifiers_.load(); }
  bool chord_held() const { return quon_os::arrange::is_chord(modifiers()); }
  bool grabbing() const { return grabbing_.load(); }

 private:
  struct Open {
    devices::Found device;
    unsigned held = 0;     // the modifier keys down (bits of kHeld... in the .cpp)
    bool dropped = false;  // SYN_DROPPED seen: events up to the next SYN_REPORT are skipped
    bool grabbed = false;
  };
  void apply(Open& d, uint16_t type, uint16_t code, int32_t value);
  void update_modifiers();
  void drop(size_t i);

  quon_os::arrange::Tap& tap_;
  DevicePorts ports_;
  std::vector<Open> open_;
  std::atomic<unsigned> modifiers_{0};
  std::atomic<bool> grabbing_{false};
};

// Starts the thread "quon-arrange" once per process over the keyboards and mice under `dir`; later calls only
// enable the tap. False (nothing remembered, so a later call tries again) when the session lacks the chord or no
// keyboard or no mouse there can be read.
bool start(std::string_view dir = devices::kInputDir);
// Off: every event passes and nothing is grabbed.
void enable(bool on);
// The accumulated state; the chord counts only while the keys held still form it.
quon_os::arrange::Poll poll();
// Whether the keys held right now form the chord; false before a start.
bool chord_held();

}  // namespace quon_os::evdev::arrange
