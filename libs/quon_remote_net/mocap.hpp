#pragma once
// The motion-capture channel: a phone's connection that carries motion-capture messages between the phone and
// the application, as bytes the host never looks into. The connection side runs `serve` on the host's run
// time; the application holds the shared `Inner`, from threads that run no Asio: `recv` blocks its caller.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/channel.hpp"
#include "quon_remote_net/quic.hpp"
#include "quon_remote_net/wake.hpp"

namespace quon_remote_net::mocap {

using Bytes = std::vector<uint8_t>;

// One message for the phone and how it travels.
struct Out {
  enum class Kind : uint8_t {
    Reliable = 0,  // MocapOut on the control stream
    Datagram = 1,  // one datagram of exactly these bytes; MocapOut when no datagram can carry it
  };
  Kind kind = Kind::Reliable;
  Bytes data;

  friend bool operator==(const Out&, const Out&) = default;
};

// The queue of Outs toward the connection: many application threads put, the connection's loop takes.
class OutQueue {
 public:
  OutQueue() = default;

  // Thread-safe. Gives the Out back when the loop has ended.
  std::expected<void, Out> push(Out out);
  // Thread-safe. The application has released its last Inner: the loop is woken and sees the queue closed.
  void close_senders();
  // The loop's side, on the run time.
  std::optional<Out> take();
  bool senders_gone() const;
  void close_receiver();
  const wake::Wake& wake() const { return wake_; }

 private:
  mutable std::mutex mu_;
  std::deque<Out> queue_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
  wake::Wake wake_;
};

// The application's end of one channel; shared by reference count. Releasing the last one closes the Out queue,
// on which the connection says Bye 0 to the phone and closes.
class Inner {
 public:
  Inner(base::Receiver<Bytes> rx, std::shared_ptr<std::atomic<bool>> alive, std::shared_ptr<OutQueue> tx)
      : rx_(std::move(rx)), alive_(std::move(alive)), tx_(std::move(tx)) {}
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;
  ~Inner();

  // Blocks for the next message from the phone (its Mocap payload or a whole datagram); none once the
  // connection's loop has ended and every queued message has been taken. Receivers take turns.
  std::optional<Bytes> recv();
  // Queues at once, never waits; gives the Out back once the loop has ended.
  std::expected<void, Out> send(Out out);
  // True from creation until the connection's loop ends.
  bool alive() const { return alive_->load(); }

 private:
  std::mutex rx_mu_;
  base::Receiver<Bytes> rx_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::shared_ptr<OutQueue> tx_;
};

// What the connection task keeps of a channel.
struct Ends {
  base::Sender<Bytes> to_app;
  std::shared_ptr<OutQueue> from_app;
  std::shared_ptr<std::atomic<bool>> alive;
};

// A new channel: the application's Inner and the connection's ends.
std::pair<std::shared_ptr<Inner>, Ends> channel();

// The connection's loop: forwards the phone's Mocap messages and datagrams to the application and the
// application's Outs to the phone, until the phone says Bye, the control stream or the connection ends, a
// write fails, or the application releases the channel (then Bye 0 first, given up to `bye_wait` to be
// delivered). It then sets `alive` false, closes the connection with code 0 and reason "bye" and releases its
// ends.
quic::Task<void> serve(quic::Connection connection, quic::BiStream control, Ends ends,
                       std::chrono::milliseconds bye_wait = std::chrono::milliseconds(300));

}  // namespace quon_remote_net::mocap
