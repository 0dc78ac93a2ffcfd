/*
 * Carries motion-capture bytes between a phone connection and the application. The application's
 * end is an Inner: what it sends waits in an OutQueue, and what the phone sends reaches it through
 * a base channel. On the connection's side, two detached readers put control frames and datagrams
 * into an Inbox, and the loop in serve takes from there and from the OutQueue. A single wake-up
 * covers these sources, so whoever adds something must notify after storing it. When the loop
 * ends, it clears the shared alive flag, closes the connection and then shuts both directions
 * towards the application.
 */
#include "quon_remote_net/mocap.hpp"

#include <random>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "quon_remote/wire.hpp"
#include "quon_remote_net/framed.hpp"

namespace quon_remote_net::mocap {

namespace msg = quon_remote::msg;

// Success means only that the message was queued, not that it was sent. Once the receiver has
// closed, the caller gets its message back in the error.
std::expected<void, Out> OutQueue::push(Out out) {
  {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return std::unexpected(std::move(out));
    queue_.push_back(std::move(out));
  }
  wake_.notify();
  return {};
}

// The notify matters even though nothing was queued: a loop asleep on the wake would otherwise not
// learn that the application has gone.
void OutQueue::close_senders() {
  {
    std::lock_guard lock(mu_);
    senders_gone_ = true;
  }
  wake_.notify();
}

// Never waits. None means only that the queue is empty now; senders_gone tells whether more can
// come.
std::optional<Out> OutQueue::take() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  Out out = std::move(queue_.front());
  queue_.pop_front();
  return out;
}

bool OutQueue::senders_gone() const {
  std::lock_guard lock(mu_);
  return senders_gone_;
}

// Messages still queued are dropped, and under the same lock later pushes start to fail, so
// nothing can be stranded in between.
void OutQueue::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_gone_ = true;
  queue_.clear();
}

Inner::~Inner() { tx_->close_senders(); }

// The lock is held during the channel's recv, so concurrent callers take turns.
std::optional<Bytes> Inner::recv() {
  std::lock_guard lock(rx_mu_);
  auto m = rx_.recv();
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::expected<void, Out> Inner::send(Out out) { return tx_->push(std::move(out)); }

std::pair<std::shared_ptr<Inner>, Ends> channel() {
  auto [to_app, rx] = base::channel<Bytes>();
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto out = std::make_shared<OutQueue>();
  auto inner = std::make_shared<Inner>(std::move(rx), alive, out);
  return {std::move(inner), Ends{std::move(to_app), std::move(out), std::move(alive)}};
}

namespace {

// What the two readers of a connection hand to its loop.
struct FrameIn {
  Bytes payload;
};
struct DatagramIn {
  Bytes payload;
};
struct ControlOver {};    // the control stream finished or failed
struct DatagramsOver {};  // the connection can no longer receive datagrams
using Incoming = std::variant<FrameIn, DatagramIn, ControlOver, DatagramsOver>;

struct Inbox {
  explicit Inbox(const wake::Wake& w) : wake(w) {}
  // An end marker goes into the same queue as its reader's data, so the loop sees ControlOver only
  // after the frames read before it.
  void put(Incoming in) {
    {
      std::lock_guard lock(mu);
      (std::holds_alternative<FrameIn>(in) || std::holds_alternative<ControlOver>(in) ? control : datagrams)
          .push_back(std::move(in));
    }
    wake.notify();
  }
  std::optional<Incoming> take(bool from_control) {
    std::lock_guard lock(mu);
    auto& q = from_control ? control : datagrams;
    if (q.empty()) return std::nullopt;
    Incoming in = std::move(q.front());
    q.pop_front();
    return in;
  }

  std::mutex mu;
  std::deque<Incoming> control;
  std::deque<Incoming> datagrams;
  wake::Wake wake;
};

quic::Task<void> read_control(quic::RecvStream recv, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    auto frame = co_await framed::read_frame(recv);
    // A failed read and a finished stream both end the reader, and both are reported as
    // ControlOver.
    if (!frame || !*frame) break;
    inbox->put(FrameIn{std::move(**frame)});
  }
  inbox->put(ControlOver{});
}

quic::Task<void> read_datagrams(quic::Connection conn, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    auto d = co_await conn.read_datagram();
    if (!d) break;
    inbox->put(DatagramIn{std::move(*d)});
  }
  inbox->put(DatagramsOver{});
}

quic::Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  asio::error_code ec;
  // The error goes into ec, so cancelling the timer does not throw.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

quic::Task<void> deliver_bye(quic::SendStream& s) {
  const msg::HostMsg bye = msg::host_msg::Bye{msg::ByeReason::None};
  if (!co_await framed::write_msg(s, bye)) co_return;
  co_await s.delivered();
}

// Bye 0, given up to `wait` to reach the phone before the connection is closed.
quic::Task<void> say_bye(quic::SendStream& s, std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever side finishes first cancels the other: a delivered Bye or a failed write cuts the
  // sleep short, and the timer cuts off a slow delivery.
  co_await (deliver_bye(s) || sleep_for(wait));
}

}  // namespace

// Runs until the application releases its Inner, a control write fails, the phone says Bye, or a
// reader reports its end. Only the first case sends a Bye to the phone.
quic::Task<void> serve(quic::Connection connection, quic::BiStream control, Ends ends,
                       std::chrono::milliseconds bye_wait) {
  auto ex = co_await asio::this_coro::executor;
  // The readers and the application share the loop's one wake-up.
  auto inbox = std::make_shared<Inbox>(ends.from_app->wake());
  asio::co_spawn(ex, read_control(control.recv, inbox), asio::detached);
  asio::co_spawn(ex, read_datagrams(connection, inbox), asio::detached);

  std::minstd_rand coin(std::random_device{}());
  auto write = [&](Bytes data) -> quic::Task<bool> {
    // Built before the co_await: g++ 12 mishandles aggregate temporaries inside a co_await expression.
    const msg::HostMsg out = msg::host_msg::MocapOut{std::move(data)};
    auto r = co_await framed::write_msg(control.send, out);
    co_return r.has_value();
  };

  // One source per step: the application's queue, the control stream, the datagrams. None has priority: each
  // turn starts at a source drawn at random.
  enum class Step { Nothing, Went, End };
  auto from_app = [&]() -> quic::Task<Step> {
    auto out = ends.from_app->take();
    if (!out) {
      if (!ends.from_app->senders_gone()) co_return Step::Nothing;
      co_await say_bye(control.send, bye_wait);
      co_return Step::End;
    }
    if (out->kind == Out::Kind::Datagram) {
      auto sent = connection.send_datagram(out->data);
      // A lost connection is not treated as the end here; the readers report that. After any other
      // datagram error the same bytes go over the control stream instead, so they must not be
      // moved into send_datagram.
      if (sent || sent.error() == quic::DatagramError::ConnectionLost) co_return Step::Went;
    }
    co_return (co_await write(std::move(out->data))) ? Step::Went : Step::End;
  };
  auto from_phone = [&](bool control_side) -> Step {
    auto in = inbox->take(control_side);
    if (!in) return Step::Nothing;
    if (auto* f = std::get_if<FrameIn>(&*in)) {
      auto m = quon_remote::wire::decode(f->payload);
      if (!m) {
        base::logger::debug("quon_remote_net::mocap", "mocap: un mensaje que no se entiende (más nuevo?): {}",
                            m.error().to_string());
        return Step::Went;
      }
      if (auto* data = std::get_if<msg::phone_msg::Mocap>(&*m)) {
        ends.to_app.send(std::move(data->data));
        return Step::Went;
      }
      // Other messages are ignored but count as progress, so the loop looks again before sleeping.
      return std::holds_alternative<msg::phone_msg::Bye>(*m) ? Step::End : Step::Went;
    }
    if (auto* d = std::get_if<DatagramIn>(&*in)) {
      ends.to_app.send(std::move(d->payload));
      return Step::Went;
    }
    return Step::End;  // the control stream or the connection is over
  };

  for (bool over = false; !over;) {
    bool went = false;
    // With first = 2 the turn goes datagrams, application, control stream; each source gives at
    // most one item per turn.
    const unsigned first = coin() % 3;
    for (unsigned i = 0; i < 3 && !over; ++i) {
      Step s = Step::Nothing;
      switch ((first + i) % 3) {
        case 0:
          s = co_await from_app();
          break;
        case 1:
          s = from_phone(true);
          break;
        default:
          s = from_phone(false);
          break;
      }
      over = s == Step::End;
      went = went || s == Step::Went;
    }
    // Sleeps only after a full turn in which all three sources were empty.
    if (!over && !went) co_await inbox->wake.wait();
  }

  // The flag falls before the connection closes and before pushes start to fail.
  ends.alive->store(false);
  connection.close(0, "bye");
  ends.from_app->close_receiver();
  // Releasing the sending end lets `recv` give none after the last queued message.
  { auto gone = std::move(ends.to_app); }
}

}  // namespace quon_remote_net::mocap
