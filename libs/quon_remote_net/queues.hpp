#pragma once
// The queues between a display session's threads and its tasks on the host's run time: the control queue
// (unbounded, many producers, the control writer its one consumer) and a display's video queue (bounded, one
// pipeline thread producing, the display's video sender consuming). Producers may be on any thread; the
// consumer waits on the run time without polling.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "quon_remote/msg.hpp"
#include "quon_remote_net/quic.hpp"
#include "quon_remote_net/wake.hpp"

namespace quon_remote_net::host {

// Messages a video queue holds at most.
inline constexpr size_t VIDEO_QUEUE = 16;

namespace detail {
struct ControlState;
struct VideoState;
}  // namespace detail

// The sending end of a control queue. Copies share the queue; it closes for the receiver once every copy is
// gone and it is drained. Thread-safe.
class ControlSender {
 public:
  ControlSender() = default;
  explicit ControlSender(std::shared_ptr<detail::ControlState> s);
  ControlSender(const ControlSender& o);
  ControlSender(ControlSender&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  ControlSender& operator=(ControlSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~ControlSender() { release(); }

  // Queues the message; false (the message dropped) when the receiver is gone or this end was released.
  bool send(quon_remote::msg::HostMsg m) const;
  void release();

 private:
  std::shared_ptr<detail::ControlState> s_;
};

// The receiving end; used on the run time only. Dropping it makes later sends fail.
class ControlReceiver {
 public:
  ControlReceiver() = default;
  explicit ControlReceiver(std::shared_ptr<detail::ControlState> s) : s_(std::move(s)) {}
  ControlReceiver(ControlReceiver&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  ControlReceiver& operator=(ControlReceiver&& o) noexcept;
  ControlReceiver(const ControlReceiver&) = delete;
  ControlReceiver& operator=(const ControlReceiver&) = delete;
  ~ControlReceiver() { release(); }

  // The next message; none once every sender is gone and the queue is empty.
  quic::Task<std::optional<quon_remote::msg::HostMsg>> recv();

 private:
  void release();
  std::shared_ptr<detail::ControlState> s_;
};

std::pair<ControlSender, ControlReceiver> control_queue();

// The producing end of a video queue: one pipeline thread. Dropping it closes the queue (the sender finishes
// its stream after what is queued).
class VideoSender {
 public:
  VideoSender() = default;
  explicit VideoSender(std::shared_ptr<detail::VideoState> s) : s_(std::move(s)) {}
  VideoSender(VideoSender&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  VideoSender& operator=(VideoSender&& o) noexcept;
  VideoSender(const VideoSender&) = delete;
  VideoSender& operator=(const VideoSender&) = delete;
  ~VideoSender() { close(); }

  // Queues one video message, blocking while VIDEO_QUEUE messages wait. False (the message dropped) when the
  // receiving end is gone, this end was closed, or `stop` was requested before there was room.
  bool send(std::vector<uint8_t> message, std::stop_token stop = {}) const;
  void close();

 private:
  std::shared_ptr<detail::VideoState> s_;
};

// The receiving end; used on the run time only. Dropping it frees a blocked producer, whose send gives false.
class VideoReceiver {
 public:
  VideoReceiver() = default;
  explicit VideoReceiver(std::shared_ptr<detail::VideoState> s) : s_(std::move(s)) {}
  VideoReceiver(VideoReceiver&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  VideoReceiver& operator=(VideoReceiver&& o) noexcept;
  VideoReceiver(const VideoReceiver&) = delete;
  VideoReceiver& operator=(const VideoReceiver&) = delete;
  ~VideoReceiver() { release(); }

  // The next message, its slot freed at once; none once the sender closed and the queue is empty.
  quic::Task<std::optional<std::vector<uint8_t>>> recv();

 private:
  void release();
  std::shared_ptr<detail::VideoState> s_;
};

std::pair<VideoSender, VideoReceiver> video_queue();

}  // namespace quon_remote_net::host
