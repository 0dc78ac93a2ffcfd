#pragma once
// Collects what a capture delivers, for tests that wait on it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "base/testing/until.hpp"

namespace quon_os::testing {

template <class Frame>
class Frames {
 public:
  void push(Frame f) {
    {
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(f));
    }
    cv_.notify_all();
  }
  // Waits until at least n frames arrived (false after `limit`).
  bool wait_count(size_t n, std::chrono::milliseconds limit = base::testing::kUntilLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
  }
  // Waits until `pred` holds for the frames so far.
  bool wait_until(const std::function<bool(const std::vector<Frame>&)>& pred,
                  std::chrono::milliseconds limit = base::testing::kUntilLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(frames_); });
  }
  std::vector<Frame> all() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
};

}  // namespace quon_os::testing
