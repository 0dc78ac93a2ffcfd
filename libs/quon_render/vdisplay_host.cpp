/*
 * Creates, reuses and retires virtual displays by moving their ids between active_ and pool_, with
 * the platform work done by four replaceable functions. create takes an id out of the pool or
 * makes a new one, and destroy puts it back. names_ covers both lists: an entry goes only when its
 * display is really destroyed, because the name is how create finds a pooled display.
 */
#include "quon_render/vdisplay_host.hpp"

#include <algorithm>
#include <utility>

#include "quon_os/vdisplay.hpp"

namespace quon_render::os {

VirtualDisplayPrimitives vdisplay_primitives() {
  VirtualDisplayPrimitives p;
  p.create = [](std::uint32_t width, std::uint32_t height, bool hidpi, std::uint32_t refresh, std::string_view name) {
    return quon_os::vdisplay::create(width, height, hidpi, refresh, name, base::system_clock());
  };
  p.enable = [](std::uint32_t id, bool on) { return quon_os::vdisplay::enable(id, on); };
  p.set_mode = [](std::uint32_t id, std::uint32_t width, std::uint32_t height, bool hidpi, std::uint32_t refresh) {
    return quon_os::vdisplay::set_mode(id, width, height, hidpi, refresh, base::system_clock());
  };
  p.destroy = [](std::uint32_t id) { quon_os::vdisplay::destroy(id); };
  return p;
}

OsVirtualDisplayHost::OsVirtualDisplayHost(VirtualDisplayPrimitives primitives) : os_(std::move(primitives)) {}

std::optional<std::uint32_t> OsVirtualDisplayHost::create(const port::VirtualDisplaySpec& spec) {
  if (spec.name.find('\0') != std::string::npos) return std::nullopt;
  std::optional<std::uint32_t> id;
  // Only the first pooled display of that name is tried.
  auto it = std::find_if(pool_.begin(), pool_.end(), [&](std::uint32_t p) {
    auto n = names_.find(p);
    return n != names_.end() && n->second == spec.name;
  });
  if (it != pool_.end()) {
    const std::uint32_t pooled = *it;
    // Taken out before it is tried, so a display that fails here is not offered again.
    pool_.erase(it);
    // The mode is set only once the display is on; if either call fails, the display is dropped
    // and id stays empty, which leads to os_.create below.
    if (os_.enable(pooled, true) && os_.set_mode(pooled, spec.width, spec.height, spec.hidpi, 0)) {
      id = pooled;
    } else {
      os_.destroy(pooled);
      names_.erase(pooled);
    }
  }
  if (!id) id = os_.create(spec.width, spec.height, spec.hidpi, 0, spec.name);
  if (!id) return std::nullopt;
  names_[*id] = spec.name;
  active_.push_back(*id);
  return id;
}

void OsVirtualDisplayHost::destroy(std::uint32_t display) {
  auto it = std::find(active_.begin(), active_.end(), display);
  if (it == active_.end()) return;
  active_.erase(it);
  if (os_.enable(display, false)) {
    // The name stays in names_, or create could not match this display later.
    pool_.push_back(display);
  } else {
    os_.destroy(display);
    names_.erase(display);
  }
}

bool OsVirtualDisplayHost::set_mode(std::uint32_t display, const port::VirtualDisplaySpec& spec) {
  if (std::find(active_.begin(), active_.end(), display) == active_.end()) return false;
  return os_.set_mode(display, spec.width, spec.height, spec.hidpi, 0);
}

}  // namespace quon_render::os
