/*
 * Answers where the pointer is from the newest cursor record and forwards moves to the process's
 * remote-desktop input, both only while the session grants the Pointer capability under Mutter;
 * otherwise neither is touched.
 */
#include "quon_os/mutter/pointer.hpp"

#include "quon_os/mutter/cursor.hpp"
#include "quon_os/mutter/input.hpp"
#include "quon_os/session.hpp"

namespace quon_os::mutter::pointer {

std::optional<quon_os::pointer::On> on() {
  if (!session::has(session::Backend::Mutter, session::Capability::Pointer)) return std::nullopt;
  const auto seen = cursor::newest();
  if (!seen) return std::nullopt;
  return quon_os::pointer::On{seen->display, seen->x, seen->y};
}

bool warp(uint32_t display, double x, double y, base::Clock& clock) {
  if (!session::has(session::Backend::Mutter, session::Capability::Pointer)) return false;
  return input::place_pointer(display, x, y, clock);
}

}  // namespace quon_os::mutter::pointer
