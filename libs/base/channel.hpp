#pragma once
// An unbounded multi-producer, single-consumer channel. Senders are copied freely; the channel ends for
// the receiver once every sender is gone and the queue is drained. A send after the receiver is gone fails.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "base/clock.hpp"

namespace base {

enum class RecvError { Empty, Timeout, Closed };

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 1;
  bool receiver = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // False when the receiver is gone, or this sender was moved from (the value is dropped).
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver) return false;
      s_->queue.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return true;
  }

 private:
  void release() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver = false;
    s_->queue.clear();
  }

  // Blocks for the next value; Closed once every sender is gone and nothing is left.
  std::expected<T, RecvError> recv() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop();
  }

  // As recv, but Timeout once `timeout` has passed on `clock` with nothing to take.
  std::expected<T, RecvError> recv_for(std::chrono::nanoseconds timeout, Clock& clock) {
    const uint64_t start = clock.now_ns();
    const uint64_t wait = timeout.count() > 0 ? static_cast<uint64_t>(timeout.count()) : 0;
    const uint64_t deadline = start + std::min(wait, UINT64_MAX - start);
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (!s_->queue.empty() || s_->senders == 0) return pop();
      if (clock.now_ns() >= deadline) return std::unexpected(RecvError::Timeout);
      clock.wait_until(s_->cv, lock, deadline);
    }
  }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(s_->mu);
    if (s_->queue.empty() && s_->senders > 0) return std::unexpected(RecvError::Empty);
    return pop();
  }

 private:
  std::expected<T, RecvError> pop() {
    if (s_->queue.empty()) return std::unexpected(RecvError::Closed);
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace base
