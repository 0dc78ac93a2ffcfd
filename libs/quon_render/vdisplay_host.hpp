#pragma once
// The virtual display host over the platform's virtual displays. A display that is no longer wanted is switched
// off and kept in a pool; a later request for a display of the same name switches that one on again with the
// new mode, so switching the space's kind, or closing and reopening it, reuses the same system displays.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quon_render/port.hpp"

namespace quon_render::os {

// The four platform operations the host is built on. A refresh rate of 0 means 60 Hz.
struct VirtualDisplayPrimitives {
  std::function<std::optional<std::uint32_t>(std::uint32_t width, std::uint32_t height, bool hidpi,
                                             std::uint32_t refresh, std::string_view name)>
      create;
  std::function<bool(std::uint32_t id, bool on)> enable;
  std::function<bool(std::uint32_t id, std::uint32_t width, std::uint32_t height, bool hidpi, std::uint32_t refresh)>
      set_mode;
  std::function<void(std::uint32_t id)> destroy;
};

// The primitives over the X server's virtual displays ($DISPLAY). HiDPI is accepted and ignored (the scale is
// always 1 on X11).
VirtualDisplayPrimitives vdisplay_primitives();

// Not locked: the application calls it only under its space lock.
class OsVirtualDisplayHost final : public port::VirtualDisplayHost {
 public:
  explicit OsVirtualDisplayHost(VirtualDisplayPrimitives primitives);

  // A pooled display of the spec's name switched on with the spec's mode, else a new one; none when neither
  // works or the name holds a NUL.
  std::optional<std::uint32_t> create(const port::VirtualDisplaySpec& spec) override;
  // Switches a display this host handed out off and pools it (dropped when it cannot be switched off); other
  // ids change nothing.
  void destroy(std::uint32_t display) override;
  // False for a display that is not handed out and enabled.
  bool set_mode(std::uint32_t display, const port::VirtualDisplaySpec& spec) override;

  // The displays handed out and enabled, in the order they were handed out.
  const std::vector<std::uint32_t>& active() const { return active_; }
  // The displays switched off instead of dropped, in the order they were switched off.
  const std::vector<std::uint32_t>& pool() const { return pool_; }
  // The name of every display handed out or pooled.
  const std::map<std::uint32_t, std::string>& names() const { return names_; }

 private:
  VirtualDisplayPrimitives os_;
  std::vector<std::uint32_t> active_;
  std::vector<std::uint32_t> pool_;
  std::map<std::uint32_t, std::string> names_;
};

}  // namespace quon_render::os
