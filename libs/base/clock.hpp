#pragma once
// Time as loops see it. Every loop takes its Clock from the caller, so tests drive time themselves.
#include <chrono>
#include <cstdint>

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic nanoseconds from an arbitrary origin.
  virtual uint64_t now_ns() = 0;
  // Pauses the calling thread.
  virtual void sleep_ns(uint64_t ns) = 0;

  void sleep(std::chrono::nanoseconds d) { sleep_ns(d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0); }
  void sleep_secs(double seconds);
};

// The steady clock of the machine and real sleeping. Lives for the whole process.
Clock& system_clock();

}  // namespace base
