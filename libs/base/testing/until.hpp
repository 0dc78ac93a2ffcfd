#pragma once
// Polling a condition another thread makes true, in real time. The limit is a guard against a hang, never a
// verdict on speed: keep it generous, since tests run on loaded machines.
#include <chrono>
#include <thread>

namespace base::testing {

inline constexpr auto kUntilLimit = std::chrono::seconds(30);

// Calls `cond` every millisecond until it holds (true) or `limit` has passed (false).
template <class F>
bool until(F cond, std::chrono::steady_clock::duration limit = kUntilLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace base::testing
