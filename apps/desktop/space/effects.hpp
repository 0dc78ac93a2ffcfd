#pragma once
// The desktop's side of the monitor manager's decisions (quon_render::monitors::Effects): the "screen is full"
// notice, the saved space file, waiting for a display to settle after a mode change, arranging the system's
// displays after the phone's layout, and a virtual display's mode. Built for one call of the monitors event loop
// and used under the space lock on that loop's thread.
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "quon_render/monitors.hpp"
#include "shell/app.hpp"
#include "space/space.hpp"

namespace quon_app_lib::space {

class OsEffects {
 public:
  OsEffects(AppHandle app, SpaceState& state, Machine& machine) : app_(std::move(app)), state_(state), m_(machine) {}

  // The glasses notice for 5 s from now, and "quon://screen-full" with 5000 to the UI.
  void full();
  // Writes "espacio.json" (never over a damaged file that could not be set aside); a failure is logged and the
  // previous file stays.
  void save(const quon_render::monitors::SavedSpace& space);
  // A background thread reads the display's bounds every 100 ms, at most 20 times, until they differ from the
  // bounds before this batch's last mode change (else the current ones), then posts Recheck.
  void settle(uint32_t display);
  // Arranges the displays around the centre display after the phone's layout.
  void arrange(std::span<const quon_remote::msg::PlacedDisplay> placed);
  // Notes the display's bounds, then asks the host for the mode.
  bool set_mode(uint32_t display, const quon_render::port::VirtualDisplaySpec& spec);

 private:
  AppHandle app_;
  SpaceState& state_;
  Machine& m_;
  std::unordered_map<uint32_t, quon_render::port::Bounds> bounds_before_;
};
static_assert(quon_render::monitors::Effects<OsEffects>);

inline constexpr uint64_t kScreenFullNs = 5'000'000'000;
inline constexpr uint64_t kSettleStepNs = 100'000'000;
inline constexpr int kSettleReadings = 20;

// A coordinate as the arrangement line writes it: shortest exact form, at least one decimal ("1920.0").
std::string coordinate_text(double v);

}  // namespace quon_app_lib::space
