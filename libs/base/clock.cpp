/*
 * Implements the machine's clock on the steady clock, plus the defaults other Clock types inherit:
 * wall time from the system clock and a condition wait measured with the virtual now_ns.
 */
#include "base/clock.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

#include "base/num.hpp"

namespace base {
namespace {

class SystemClock final : public Clock {
 public:
  uint64_t now_ns() override {
    auto d = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  void sleep_ns(uint64_t ns) override { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }
};

}  // namespace

void Clock::sleep_secs(double seconds) { sleep_ns(sat_cast<uint64_t>(seconds * 1e9)); }

uint64_t Clock::unix_ns() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A wall clock set before 1970 reads as 0 instead of wrapping to a huge value.
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

void Clock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadline_ns) {
  const uint64_t now = now_ns();
  if (now >= deadline_ns) return;
  // The cap keeps the unsigned difference within the signed nanosecond count; a deadline of
  // UINT64_MAX could otherwise turn negative.
  cv.wait_for(lock, std::chrono::nanoseconds(std::min<uint64_t>(deadline_ns - now, INT64_MAX)));
}

Clock& system_clock() {
  static SystemClock* clock = new SystemClock();  // never destroyed: detached threads may still use it
  return *clock;
}

}  // namespace base
