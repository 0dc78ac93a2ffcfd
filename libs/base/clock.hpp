#pragma once
// Time as loops see it. Every loop takes its Clock from the caller, so tests drive time themselves.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic nanoseconds from an arbitrary origin.
  virtual uint64_t now_ns() = 0;
  // Pauses the calling thread.
  virtual void sleep_ns(uint64_t ns) = 0;

  // Wall-clock nanoseconds since 1970 (it may jump); the machine's own unless a test clock says otherwise.
  virtual uint64_t unix_ns();

  // Waits on `cv` (whose mutex `lock` holds) until it is notified or this clock reaches `deadline_ns`; may
  // return early, so callers check their condition and the time again. The machine's clock waits in real time.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadline_ns);

  void sleep(std::chrono::nanoseconds d) { sleep_ns(d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0); }
  void sleep_secs(double seconds);
};

// Whole seconds since 1970 of the clock's wall time.
inline uint64_t unix_seconds(Clock& clock) { return clock.unix_ns() / 1'000'000'000; }

// The steady clock of the machine and real sleeping. Lives for the whole process.
Clock& system_clock();

}  // namespace base
