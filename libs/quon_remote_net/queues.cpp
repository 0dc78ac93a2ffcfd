/*
 * Each queue is one mutex-guarded state that a sending and a receiving handle share through a
 * shared_ptr. A send pushes under the lock and notifies the wake after unlocking; the receive
 * coroutine pops under the lock, or suspends on that wake and looks again. When the sending side
 * ends, queued messages stay to be drained, while releasing the receiver clears them and makes
 * later sends fail. The video queue adds a condition variable, on which a full queue blocks the
 * producer's thread.
 */
#include "quon_remote_net/queues.hpp"

#include <condition_variable>

namespace quon_remote_net::host {

namespace detail {

struct ControlState {
  std::mutex mu;
  std::deque<quon_remote::msg::HostMsg> queue;
  // Starts at 1 for the sender that control_queue() builds from the shared_ptr, since that
  // constructor does not count itself; copies add one and release() takes one off.
  size_t senders = 1;
  bool receiver = true;
  wake::Wake wake;
};

struct VideoState {
  std::mutex mu;
  std::condition_variable_any room;
  std::deque<std::vector<uint8_t>> queue;
  bool sender = true;
  bool receiver = true;
  wake::Wake wake;
};

}  // namespace detail

namespace {

// The receiving end's wait, for either queue: the oldest message, or none once `ended` holds with the queue empty
// (or without a queue). `taken` runs under the lock as a message leaves.
template <class State, class Ended, class Taken>
quic::Task<std::optional<typename decltype(State::queue)::value_type>> receive(std::shared_ptr<State> s, Ended ended,
                                                                               Taken taken) {
  if (!s) co_return std::nullopt;
  for (;;) {
    {
      // The lock's scope closes before the co_await below, so the coroutine never suspends holding
      // the mutex.
      std::lock_guard lock(s->mu);
      if (!s->queue.empty()) {
        auto m = std::move(s->queue.front());
        s->queue.pop_front();
        taken(*s);
        co_return m;
      }
      if (ended(*s)) co_return std::nullopt;
    }
    co_await s->wake.wait();
  }
}

}  // namespace

// ---- control ----

ControlSender::ControlSender(std::shared_ptr<detail::ControlState> s) : s_(std::move(s)) {}

ControlSender::ControlSender(const ControlSender& o) : s_(o.s_) {
  if (s_) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
}

bool ControlSender::send(quon_remote::msg::HostMsg m) const {
  if (!s_) return false;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->receiver) return false;
    s_->queue.push_back(std::move(m));
  }
  s_->wake.notify();
  return true;
}

// The exchange makes a second call do nothing, so the count falls once per handle. Notifying
// before the last sender is gone is harmless: the receiver looks again and waits on.
void ControlSender::release() {
  auto s = std::exchange(s_, nullptr);
  if (!s) return;
  {
    std::lock_guard lock(s->mu);
    --s->senders;
  }
  s->wake.notify();
}

ControlReceiver& ControlReceiver::operator=(ControlReceiver&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::exchange(o.s_, nullptr);
  }
  return *this;
}

void ControlReceiver::release() {
  auto s = std::exchange(s_, nullptr);
  if (!s) return;
  std::lock_guard lock(s->mu);
  s->receiver = false;
  s->queue.clear();
}

quic::Task<std::optional<quon_remote::msg::HostMsg>> ControlReceiver::recv() {
  return receive(
      s_, [](const detail::ControlState& s) { return s.senders == 0; }, [](detail::ControlState&) {});
}

std::pair<ControlSender, ControlReceiver> control_queue() {
  auto s = std::make_shared<detail::ControlState>();
  return {ControlSender(s), ControlReceiver(s)};
}

// ---- video ----

VideoSender& VideoSender::operator=(VideoSender&& o) noexcept {
  if (this != &o) {
    close();
    s_ = std::exchange(o.s_, nullptr);
  }
  return *this;
}

bool VideoSender::send(std::vector<uint8_t> message, std::stop_token stop) const {
  if (!s_) return false;
  {
    std::unique_lock lock(s_->mu);
    // Gives the predicate's value, so false means `stop` came while the queue was full. With 16
    // messages queued this blocks until recv() takes one; a stop requested while there is room
    // still lets the message in.
    const bool room = s_->room.wait(lock, stop, [&] { return !s_->receiver || s_->queue.size() < VIDEO_QUEUE; });
    if (!room || !s_->receiver || !s_->sender) return false;
    s_->queue.push_back(std::move(message));
  }
  s_->wake.notify();
  return true;
}

void VideoSender::close() {
  auto s = std::exchange(s_, nullptr);
  if (!s) return;
  {
    std::lock_guard lock(s->mu);
    s->sender = false;
  }
  s->wake.notify();
}

VideoReceiver& VideoReceiver::operator=(VideoReceiver&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::exchange(o.s_, nullptr);
  }
  return *this;
}

void VideoReceiver::release() {
  auto s = std::exchange(s_, nullptr);
  if (!s) return;
  {
    std::lock_guard lock(s->mu);
    s->receiver = false;
    s->queue.clear();
  }
  // Wakes a producer blocked on a full queue; it then sees `receiver` false and gives up.
  s->room.notify_all();
}

quic::Task<std::optional<std::vector<uint8_t>>> VideoReceiver::recv() {
  return receive(
      s_, [](const detail::VideoState& s) { return !s.sender; }, [](detail::VideoState& s) { s.room.notify_all(); });
}

std::pair<VideoSender, VideoReceiver> video_queue() {
  auto s = std::make_shared<detail::VideoState>();
  return {VideoSender(s), VideoReceiver(s)};
}

}  // namespace quon_remote_net::host
