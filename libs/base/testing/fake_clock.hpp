#pragma once
// A clock for tests: time moves only when a thread sleeps on it or the test advances it. Every pause is
// recorded, so a test can check the pauses a loop asked for without waiting for them.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "base/clock.hpp"

namespace base::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(uint64_t start_ns = 1'000'000'000) : now_(start_ns) {}

  uint64_t now_ns() override { return now_.load(); }

  // 2023-11-14 22:13:20 UTC plus the time this clock has run.
  uint64_t unix_ns() override { return kUnixOrigin + now_.load(); }
  static constexpr uint64_t kUnixOrigin = 1'700'000'000'000'000'000;

  // Sleeps (as sleep_ns does) until the deadline, with the lock released: time moves only when a thread sleeps.
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadline_ns) override;

  // Records the pause, advances time by it, then runs the hook (outside the lock) if one is set.
  void sleep_ns(uint64_t ns) override;

  void advance_ns(uint64_t ns) { now_ += ns; }
  void advance_secs(double s) { now_ += static_cast<uint64_t>(s * 1e9); }

  std::vector<uint64_t> sleeps() const;
  // The recorded pauses in seconds.
  std::vector<double> sleeps_secs() const;
  void clear_sleeps();

  // Called after every sleep with the pause just taken; lets a test stop a loop or hand over data.
  void on_sleep(std::function<void(uint64_t ns)> hook);

  // Blocks until at least `n` sleeps have been recorded or the real-time limit passes; false on time-out.
  bool wait_for_sleeps(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::atomic<uint64_t> now_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<uint64_t> sleeps_;
  std::function<void(uint64_t)> hook_;
};

}  // namespace base::testing
