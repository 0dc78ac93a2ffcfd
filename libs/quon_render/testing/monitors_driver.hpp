#pragma once
// Applies the monitor manager's events the way the application does, over fakes, so tests replay scripts: one
// queue, the feedback events (`Created`, `ModeSet`) to its back, the last `Arrange` and `Save` kept, `Follow`
// and `Publish` as flags, and after the queue is empty the kept work in order (arrange, follow, save, publish).
// Everything carried out is written to one log, one line per call.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "quon_render/monitors.hpp"
#include "quon_render/port.hpp"

namespace quon_render::testing {

// Virtual displays numbered from `next_id`; `create` and `set_mode` answer from their scripts (true when a
// script is empty). Calls go to `log`: "create Quonix 1 1280x720 -> 100" ("-> none"), "destroy 100",
// "set_mode 100 1920x1080 -> false".
class FakeVirtualDisplayHost final : public port::VirtualDisplayHost {
 public:
  explicit FakeVirtualDisplayHost(std::vector<std::string>& log) : log_(log) {}
  std::optional<std::uint32_t> create(const port::VirtualDisplaySpec& spec) override;
  void destroy(std::uint32_t display) override;
  bool set_mode(std::uint32_t display, const port::VirtualDisplaySpec& spec) override;

  std::uint32_t next_id = 100;
  std::deque<bool> create_ok;
  std::deque<bool> mode_ok;

 private:
  std::vector<std::string>& log_;
};

class MonitorsDriver {
 public:
  // `engine`: whether a render engine exists (its calls are then logged: "engine add 100 1280x720 key 1",
  // "engine remove 100", "engine replace 100 -> 101 1920x1080", "engine follow").
  MonitorsDriver(monitors::Monitors manager, bool engine);

  // Applies one posted event with everything it leads to. Effects log "full", "save", "settle 100",
  // "arrange 100 101", "publish".
  void post(monitors::Event event);

  monitors::Monitors manager;
  bool engine = true;
  std::vector<std::string> log;
  FakeVirtualDisplayHost host{log};
  std::vector<monitors::SavedSpace> saved;  // every saved copy
  // The display of the step's last `CreateDisplay`, when it is live after the step (the answer to the phone's
  // add request).
  std::optional<std::uint32_t> added;

  // The application's side of the manager's effects.
  struct Effects {
    MonitorsDriver& d;
    void full();
    void save(const monitors::SavedSpace& space);
    void settle(std::uint32_t display);
    void arrange(std::span<const monitors::PlacedDisplay> placed);
    bool set_mode(std::uint32_t display, const port::VirtualDisplaySpec& spec);
  };
  Effects effects{*this};
};

}  // namespace quon_render::testing
