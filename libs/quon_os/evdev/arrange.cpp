#include "quon_os/evdev/arrange.hpp"

#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>

#include "base/thread.hpp"
#include "quon_os/session.hpp"

namespace quon_os::evdev::arrange {
namespace {

namespace tap = quon_os::arrange;

// The modifier keys a device holds down, one bit each.
constexpr unsigned kHeldLeftCtrl = 1u << 0;
constexpr unsigned kHeldRightCtrl = 1u << 1;
constexpr unsigned kHeldLeftAlt = 1u << 2;
constexpr unsigned kHeldLeftMeta = 1u << 3;
constexpr unsigned kHeldRightMeta = 1u << 4;

unsigned held_bit(uint16_t code) {
  switch (code) {
    case KEY_LEFTCTRL:
      return kHeldLeftCtrl;
    case KEY_RIGHTCTRL:
      return kHeldRightCtrl;
    case KEY_LEFTALT:
      return kHeldLeftAlt;
    case KEY_LEFTMETA:
      return kHeldLeftMeta;
    case KEY_RIGHTMETA:
      return kHeldRightMeta;
    default:
      return 0;
  }
}

unsigned modifiers_of(unsigned held) {
  unsigned m = 0;
  if (held & (kHeldLeftCtrl | kHeldRightCtrl)) m |= tap::kControl;
  if (held & kHeldLeftAlt) m |= tap::kAlt;
  if (held & (kHeldLeftMeta | kHeldRightMeta)) m |= tap::kSuper;
  return m;
}

// Records read at once.
constexpr size_t kBatch = 64;

}  // namespace

DevicePorts system_device_ports() {
  DevicePorts p;
  p.grab = [](int fd, bool on) { return ioctl(fd, EVIOCGRAB, on ? 1 : 0) == 0; };
  p.read = [](int fd, void* buf, size_t size) { return ::read(fd, buf, size); };
  return p;
}

void Reader::add(devices::Found device) { open_.push_back(Open{std::move(device)}); }

std::vector<std::string> Reader::paths() const {
  std::vector<std::string> out;
  for (const Open& d : open_) out.push_back(d.device.path);
  return out;
}

std::vector<int> Reader::fds() const {
  std::vector<int> out;
  for (const Open& d : open_) out.push_back(d.device.fd.get());
  return out;
}

void Reader::apply(Open& d, uint16_t type, uint16_t code, int32_t value) {
  if (type == EV_SYN) {
    if (code == SYN_DROPPED) {
      // The kernel lost events: what the device holds is unknown until keys move again, so it holds nothing.
      d.dropped = true;
      d.held = 0;
      update_modifiers();
    } else if (code == SYN_REPORT) {
      d.dropped = false;
    }
    return;
  }
  if (d.dropped) return;
  if (type == EV_REL) {
    if (code == REL_X) tap_.on_motion(value, 0);
    if (code == REL_Y) tap_.on_motion(0, value);
    return;
  }
  if (type != EV_KEY) return;
  // value: 1 down, 0 up, 2 auto-repeat.
  if (const unsigned bit = held_bit(code)) {
    if (value == 0) d.held &= ~bit;
    if (value == 1) d.held |= bit;
    update_modifiers();
  } else if (code == KEY_R && value == 1) {
    tap_.on_key_r();
  } else if ((code == BTN_LEFT || code == BTN_RIGHT) && value != 2) {
    tap_.on_button(code == BTN_LEFT ? 1 : 3, value == 1);
  }
}

void Reader::update_modifiers() {
  unsigned held = 0;
  for (const Open& d : open_) held |= d.held;
  modifiers_ = modifiers_of(held);
  tap_.on_modifiers(modifiers_);
}

void Reader::drop(size_t i) {
  open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
  update_modifiers();
}

bool Reader::read_ready(int fd) {
  size_t i = 0;
  while (i < open_.size() && open_[i].device.fd.get() != fd) ++i;
  if (i == open_.size()) return false;
  std::array<input_event, kBatch> batch;
  for (;;) {
    const ssize_t n = ports_.read(fd, batch.data(), sizeof batch);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      drop(i);
      return false;
    }
    const size_t records = static_cast<size_t>(n) / sizeof(input_event);
    for (size_t k = 0; k < records; ++k) apply(open_[i], batch[k].type, batch[k].code, batch[k].value);
    if (static_cast<size_t>(n) < sizeof batch) return true;
  }
}

void Reader::sync_grabs() {
  const bool want = tap_.enabled() && tap_.chord() && chord_held();
  bool any = false;
  for (Open& d : open_) {
    if (!d.device.kinds.pointer || d.device.kinds.keyboard) continue;
    if (d.grabbed != want && ports_.grab(d.device.fd.get(), want)) d.grabbed = want;
    any = any || d.grabbed;
  }
  grabbing_ = any;
}

namespace {

struct Service {
  tap::Tap tap;
  std::mutex start_mu;
  std::atomic<bool> started{false};  // set once the rest is, never cleared
  base::Fd wake;                     // eventfd: the tap was enabled or disabled
  base::Fd watch;                    // inotify on the devices' folder; empty when refused
  std::string dir;
  std::optional<Reader> reader;
};

Service& service() {
  static auto* s = new Service;  // never destroyed: the event thread runs until the process ends
  return *s;
}

void drain(int fd) {
  std::array<char, 4096> buf;
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
}

// Opens the devices that appeared or became readable.
void rescan(Service& s, Reader& r) {
  const auto known = r.paths();
  for (auto& found : devices::scan(s.dir, known)) r.add(std::move(found));
}

void run(Service& s) {
  Reader& r = *s.reader;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({s.wake.get(), POLLIN, 0});
    fds.push_back({s.watch.get(), POLLIN, 0});  // a negative descriptor is skipped
    for (int fd : r.fds()) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      // The thread ends: the mice must not stay taken.
      s.tap.set_enabled(false);
      r.sync_grabs();
      return;
    }
    if (fds[0].revents & POLLIN) {
      drain(s.wake.get());
      // Keys moved while the tap was off were not followed by it.
      s.tap.on_modifiers(r.modifiers());
    }
    if (fds[1].revents & POLLIN) {
      drain(s.watch.get());
      rescan(s, r);
    }
    bool gone = false;
    for (size_t i = 2; i < fds.size(); ++i)
      if (fds[i].revents != 0) gone = !r.read_ready(fds[i].fd) || gone;
    // A device unplugged and plugged again may be back under its old name before its end was read.
    if (gone) rescan(s, r);
    r.sync_grabs();
  }
}

void wake(Service& s) {
  if (!s.started.load()) return;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(s.wake.get(), &one, sizeof one);
}

}  // namespace

bool start(std::string_view dir) {
  if (!session::has(session::Capability::ArrangeChord)) return false;
  auto& s = service();
  std::lock_guard lock(s.start_mu);
  if (s.started.load()) {
    s.tap.set_enabled(true);
    wake(s);
    return true;
  }
  // The folder is watched before it is read, so that a device appearing in between is not missed.
  base::Fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (watch && inotify_add_watch(watch.get(), std::string(dir).c_str(), IN_CREATE | IN_ATTRIB) < 0) watch.reset();
  auto found = devices::scan(dir);
  if (!devices::keyboard_and_pointer(found)) return false;
  base::Fd wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd) return false;
  s.wake = std::move(wake_fd);
  s.watch = std::move(watch);
  s.dir = std::string(dir);
  s.reader.emplace(s.tap, system_device_ports());
  for (auto& f : found) s.reader->add(std::move(f));
  s.tap.set_enabled(true);
  s.started = true;
  base::spawn_named("quon-arrange", [&s] { run(s); });
  return true;
}

void enable(bool on) {
  auto& s = service();
  s.tap.set_enabled(on);
  wake(s);  // grabs follow
}

bool chord_held() {
  auto& s = service();
  return s.started.load() && s.reader->chord_held();
}

tap::Poll poll() {
  auto& s = service();
  const bool live = chord_held();
  auto p = s.tap.poll(live);
  if (!p.chord && s.started.load() && s.reader->grabbing()) wake(s);  // the thread gives the mice back
  return p;
}

}  // namespace quon_os::evdev::arrange
