/*
 * Sends each virtual-display request to one of two backends, asking the session again on every
 * call whether it runs on Mutter. The Mutter calls leave out the hidpi flag, the X11 ones the
 * clock. Beside this, one process-wide slot under a mutex keeps the reconfiguration handler, which
 * display change notices reach through `reconfigured`. `OsVirtual` puts the same free functions
 * behind the phone link's interface.
 */
#include "quon_os/vdisplay.hpp"

#include <mutex>

#include "quon_os/display.hpp"
#include "quon_os/mutter/vdisplay.hpp"
#include "quon_os/session.hpp"
#include "quon_os/x11/vdisplay.hpp"

namespace quon_os::vdisplay {
namespace {

bool mutter() { return session::is_mutter(); }

struct Slot {
  std::mutex mu;
  std::function<void()> fn;
  bool set = false;
};

Slot& on_reconfigure_slot() {
  static auto* s = new Slot;  // never destroyed: the notice thread calls it until the process ends
  return *s;
}

}  // namespace

std::optional<uint32_t> create(uint32_t width, uint32_t height, bool hidpi, uint32_t refresh, std::string_view name,
                               base::Clock& clock) {
  if (mutter()) return mutter::vdisplay::create(width, height, refresh, name, clock);
  return x11::vdisplay::create(width, height, hidpi, refresh, name);
}

bool available() {
  if (mutter()) return mutter::vdisplay::available();
  return x11::vdisplay::available();
}

bool set_mode(uint32_t id, uint32_t width, uint32_t height, bool hidpi, uint32_t refresh, base::Clock& clock) {
  if (mutter()) return mutter::vdisplay::set_mode(id, width, height, refresh, clock);
  return x11::vdisplay::set_mode(id, width, height, hidpi, refresh);
}

int ensure_mode(uint32_t id, uint32_t width, uint32_t height, bool hidpi, base::Clock& clock) {
  if (mutter()) return mutter::vdisplay::ensure_mode(id, width, height, clock);
  return x11::vdisplay::ensure_mode(id, width, height, hidpi);
}

bool enable(uint32_t id, bool on) {
  if (mutter()) return mutter::vdisplay::enable(id, on);
  return x11::vdisplay::enable(id, on);
}

void destroy(uint32_t id) {
  if (mutter()) return mutter::vdisplay::destroy(id);
  x11::vdisplay::destroy(id);
}

bool install_reconfigure(std::function<void()> fn) {
  Slot& s = on_reconfigure_slot();
  {
    std::lock_guard lock(s.mu);
    // The flag decides, not `fn`: installing an empty function also uses up the slot.
    if (s.set) return false;
    s.fn = std::move(fn);
    s.set = true;
  }
  // Registered after the lock is released, since a notice runs `reconfigured`, which takes the
  // same mutex. On X11 the tracking call comes before the handler.
  display::on_reconfigure([](uint32_t) {
    if (!mutter()) x11::vdisplay::keep_tracking();
    reconfigured();
  });
  return true;
}

void reconfigured() {
  Slot& s = on_reconfigure_slot();
  std::function<void()> f;
  {
    std::lock_guard lock(s.mu);
    // The handler is copied under the lock and called outside it, so it may itself call
    // `reconfigured` or `install_reconfigure` without deadlocking.
    f = s.fn;
  }
  if (f) f();
}

bool OsVirtual::can_add(uint32_t limit) { return display::list().size() < limit && available(); }

base::Result<quon_remote::platform::AddedDisplay> OsVirtual::add(uint32_t width, uint32_t height, uint8_t refresh,
                                                                 std::string_view name) {
  auto id = create(width, height, false, refresh, name, clock_);
  if (!id)
    return base::fail(base::ErrorKind::Unsupported,
                      mutter() ? "Mutter no creó el monitor virtual" : "el servidor X no creó el monitor virtual");
  return quon_remote::platform::AddedDisplay{*id, false};
}

void OsVirtual::remove(uint32_t display) { destroy(display); }

bool OsVirtual::set_mode(uint32_t display, uint32_t width, uint32_t height) {
  // The qualifier is needed: a bare `set_mode` would find this member. The interface carries no
  // rate, so 0 is passed.
  return vdisplay::set_mode(display, width, height, false, 0, clock_);
}

bool OsVirtual::arrange(std::span<const quon_remote::platform::PlacedDisplay>) { return false; }

}  // namespace quon_os::vdisplay
