#pragma once
// Refresh keeping: the glasses' display runs at its native rate while the space is open, and at no more than
// 60 Hz while the power profile is "power-saver". The record remembers the rate the display had at the opening;
// the compositor checks twice a second whether a refresh cycle is due, and a cycle asks the main thread for the
// display's native mode at the wanted rate and records the rate that results.
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "shell/app.hpp"

namespace quon_app_lib::space {

struct RefreshRecord {
  std::optional<std::pair<double, double>> last;  // (wanted, measured) of the last finished cycle
  bool busy = false;                              // a cycle is under way
  double native_hz = 0;                           // the display's rate when the space opened
  uint32_t display = 0;
};

// The process-wide record; absent until the first opening with glasses, emptied by closing.
struct GlassesRefresh {
  std::mutex mu;
  std::optional<RefreshRecord> record;
};
GlassesRefresh& glasses_refresh(const AppHandle& app);

inline constexpr double kLowPowerCapHz = 60;
inline constexpr double kRefreshThresholdHz = 0.5;
inline constexpr uint64_t kRefreshAnswerNs = 5'000'000'000;

// At the opening on glasses display `display`: a fresh record when there is none or it belongs to another
// display, and the display reports a rate above 0.
void note_refresh(const AppHandle& app, uint32_t display);
// The compositor's check: starts at most one keep_refresh thread; nothing while the switch lock is held.
void refresh_check(const AppHandle& app);
// The thread body: the switch lock held around one low_power cycle.
void keep_refresh(const AppHandle& app);
// One refresh cycle (the caller holds the switch lock).
void low_power(const AppHandle& app);

}  // namespace quon_app_lib::space
