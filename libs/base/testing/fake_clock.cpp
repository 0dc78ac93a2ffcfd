/*
 * Simulates time for tests: a sleep is recorded, moves the clock at once, wakes wait_for_sleeps
 * and runs the hook. One mutex guards the recorded pauses and the hook, while the time itself is
 * atomic.
 */
#include "base/testing/fake_clock.hpp"

#include <thread>

namespace base::testing {

void FakeClock::sleep_ns(uint64_t ns) {
  std::function<void(uint64_t)> hook;
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(ns);
    now_ += ns;
    // Copied so that the hook runs unlocked and may itself call sleeps or on_sleep, which take the
    // same mutex.
    hook = hook_;
  }
  cv_.notify_all();
  if (hook) hook(ns);
  // Let other threads run, as a real pause would.
  std::this_thread::yield();
}

void FakeClock::wait_until(std::condition_variable&, std::unique_lock<std::mutex>& lock, uint64_t deadline_ns) {
  const uint64_t now = now_ns();
  if (now >= deadline_ns) return;
  // Released so that the hook or another thread can change what the caller's lock guards. At time
  // 100 with deadline 150, a pause of 50 is recorded.
  lock.unlock();
  sleep_ns(deadline_ns - now);
  lock.lock();
}

std::vector<uint64_t> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

std::vector<double> FakeClock::sleeps_secs() const {
  std::lock_guard lock(mu_);
  std::vector<double> out;
  for (uint64_t ns : sleeps_) out.push_back(static_cast<double>(ns) / 1e9);
  return out;
}

void FakeClock::clear_sleeps() {
  std::lock_guard lock(mu_);
  sleeps_.clear();
}

void FakeClock::on_sleep(std::function<void(uint64_t)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

bool FakeClock::wait_for_sleeps(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return sleeps_.size() >= n; });
}

}  // namespace base::testing
