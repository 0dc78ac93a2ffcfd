#include "base/clock.hpp"

#include <cmath>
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

Clock& system_clock() {
  static SystemClock* clock = new SystemClock();  // never destroyed: detached threads may still use it
  return *clock;
}

}  // namespace base
