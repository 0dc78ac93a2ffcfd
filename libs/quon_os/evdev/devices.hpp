#pragma once
// The input devices the arrange chord reads on GNOME on Wayland, where a program cannot ask the desktop which keys
// are held: the kernel's event nodes (/dev/input/event*), readable by the "input" group. A keyboard is a node with
// the keys Left Control, Left Alt and R; a pointer one with relative X and Y motion and a left button (a mouse; a
// touchpad gives absolute positions and is neither).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"

namespace quon_os::evdev::devices {

inline constexpr std::string_view kInputDir = "/dev/input";

struct Kinds {
  bool keyboard = false;
  bool pointer = false;
  friend bool operator==(const Kinds&, const Kinds&) = default;
};

// The kinds from a node's capability bits as EVIOCGBIT gives them (bit n of byte n / 8): its event types, its keys
// and buttons, its relative axes. A shorter span lacks the bits past its end.
Kinds classify(std::span<const uint8_t> types, std::span<const uint8_t> keys, std::span<const uint8_t> rels);

// The kinds of an open event node, asked with EVIOCGBIT; none for anything else.
Kinds kinds_of(int fd);

struct Found {
  std::string path;
  base::Fd fd;
  Kinds kinds;
};

// Every node "event<N>" under `dir` this user may open for reading that is a keyboard or a pointer, opened
// non-blocking and close-on-exec; `skip`: paths already open.
std::vector<Found> scan(std::string_view dir, std::span<const std::string> skip = {});

// Whether the nodes found hold a keyboard and a pointer, the two the arrange chord needs.
bool keyboard_and_pointer(std::span<const Found> found);

// Whether `dir` holds a keyboard and a pointer this user may read (opens them and closes them again).
bool readable(std::string_view dir = kInputDir);

}  // namespace quon_os::evdev::devices
