/*
 * Finds the event nodes in a folder that can serve as keyboard or pointer and hands them over
 * already open. A scan filters entries by name, opens each candidate, asks the kernel for its
 * capability bits and classifies those; nodes of neither kind are closed again. No state is kept
 * between calls, so a caller that rescans passes the paths it already holds.
 */
#include "quon_os/evdev/devices.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <filesystem>

namespace quon_os::evdev::devices {
namespace {

// KEY_R is 19, so it is bit 3 of byte 2; the size check comes first so that a short span is never
// read past its end.
bool bit(std::span<const uint8_t> bits, unsigned n) { return n / 8 < bits.size() && (bits[n / 8] >> (n % 8)) & 1; }

// Whether a directory entry is named event<digits>.
bool event_node(std::string_view name) {
  constexpr std::string_view kPrefix = "event";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Kinds classify(std::span<const uint8_t> types, std::span<const uint8_t> keys, std::span<const uint8_t> rels) {
  Kinds k;
  const bool has_keys = bit(types, EV_KEY);
  k.keyboard = has_keys && bit(keys, KEY_LEFTCTRL) && bit(keys, KEY_LEFTALT) && bit(keys, KEY_R);
  k.pointer = has_keys && bit(types, EV_REL) && bit(rels, REL_X) && bit(rels, REL_Y) && bit(keys, BTN_LEFT);
  return k;
}

Kinds kinds_of(int fd) {
  std::array<uint8_t, EV_MAX / 8 + 1> types{};
  std::array<uint8_t, KEY_MAX / 8 + 1> keys{};
  std::array<uint8_t, REL_MAX / 8 + 1> rels{};
  if (ioctl(fd, EVIOCGBIT(0, types.size()), types.data()) < 0) return {};
  // Keys and axes are asked for only when the node reports that event type; otherwise their bits
  // stay zero.
  if (bit(types, EV_KEY) && ioctl(fd, EVIOCGBIT(EV_KEY, keys.size()), keys.data()) < 0) return {};
  if (bit(types, EV_REL) && ioctl(fd, EVIOCGBIT(EV_REL, rels.size()), rels.data()) < 0) return {};
  return classify(types, keys, rels);
}

std::vector<Found> scan(std::string_view dir, std::span<const std::string> skip) {
  namespace fs = std::filesystem;
  std::vector<Found> found;
  std::error_code ec;
  // With the error code nothing throws here: a missing folder gives an empty result, and an error
  // midway keeps what was found so far.
  for (fs::directory_iterator it(fs::path(dir), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!event_node(name)) continue;
    std::string path = it->path().string();
    // Paths are compared as text, so `dir` must be spelled as in the scan that produced `skip`, or
    // a device is opened twice.
    if (std::find(skip.begin(), skip.end(), path) != skip.end()) continue;
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    const Kinds kinds = kinds_of(fd.get());
    if (!kinds.keyboard && !kinds.pointer) continue;
    found.push_back({std::move(path), std::move(fd), kinds});
  }
  // Directory order is unspecified; this order is by text, so event10 comes before event2.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.path < b.path; });
  return found;
}

bool keyboard_and_pointer(std::span<const Found> found) {
  bool keyboard = false, pointer = false;
  for (const Found& f : found) {
    keyboard = keyboard || f.kinds.keyboard;
    pointer = pointer || f.kinds.pointer;
  }
  return keyboard && pointer;
}

bool readable(std::string_view dir) { return keyboard_and_pointer(scan(dir)); }

}  // namespace quon_os::evdev::devices
