// A display's video queue and its sender on a loopback connection.
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quon_remote/video.hpp"
#include "quon_remote_net/session.hpp"
#include "quon_remote_net/testing/loop.hpp"
#include "quon_remote_net/testing/phone.hpp"
#include "quon_remote_net/udp.hpp"

namespace {

using namespace quon_remote_net;
using namespace std::chrono_literals;
using quon_remote_net::testing::run_loop;
using quon_remote_net::testing::TestPhone;
using quon_remote_net::testing::within;
namespace video = quon_remote::video;

// Generated on the first call and kept for the whole run, so the tests that connect share one
// identity.
const tls::Identity& tasks_identity() {
  static const tls::Identity id = *tls::Identity::generate();
  return id;
}

// The host's end of one phone connection on loopback, and the phone.
struct TaskEnds {
  // Members are destroyed in reverse order: the connection first, then the phone, then the
  // endpoint that accepted the connection.
  quic::Endpoint ep;
  TestPhone phone;
  quic::Connection conn;
};

// Port 0 lets the system pick a free port, which the phone then reads from local_address(). A
// failure at any step gives none, and the calling test reports it.
quic::Task<std::optional<TaskEnds>> connect(asio::io_context& io) {
  auto config = tls::server_config(tasks_identity());
  if (!config) co_return std::nullopt;
  auto ep = udp::endpoint(io.get_executor(), 0, std::move(*config));
  if (!ep) co_return std::nullopt;
  const quic::SocketAddress to{asio::ip::address_v4::loopback(), ep->local_address().port};
  auto phone = co_await TestPhone::connect(io.get_executor(), to);
  if (!phone) co_return std::nullopt;
  // Two layers: the outer optional is empty when 10 s pass, the inner result when accept() itself
  // fails.
  auto c = co_await within(ep->accept(), 10s);
  if (!c || !*c) co_return std::nullopt;
  quic::Connection conn = std::move(**c);
  if (!co_await conn.established()) co_return std::nullopt;
  TaskEnds ends{std::move(*ep), std::move(*phone), std::move(conn)};
  co_return ends;
}

// Length and content both depend on `seq`: frame 3 carries 103 bytes of value 3. A lost, repeated
// or swapped frame therefore changes the bytes of the stream. Only frame 0 is a key frame.
std::vector<uint8_t> frame_message(uint32_t seq) {
  video::stream_head::Frame f;
  f.seq = seq;
  f.key = seq == 0;
  const video::StreamHead head = f;
  const std::vector<uint8_t> payload(100 + seq, static_cast<uint8_t>(seq));
  return video::encode_message(head, payload);
}

// Nobody receives here, so VIDEO_QUEUE messages fill the queue and the next send has to wait.
TEST(VideoQueue, ABlockedProducerGivesUpWhenToldToStopOrWhenTheReceiverGoes) {
  auto [tx, rx] = host::video_queue();
  for (uint32_t i = 0; i < host::VIDEO_QUEUE; ++i) ASSERT_TRUE(tx.send(frame_message(i)));
  std::stop_source stop;
  // Starts true so that only send's own result can make it false. The thread writes it and the
  // test reads it after join(), so a plain bool is enough.
  bool sent = true;
  std::thread producer([&] { sent = tx.send(frame_message(99), stop.get_token()); });
  // The stop may come before or after the producer starts waiting; with the queue full, both must
  // end in false.
  stop.request_stop();
  producer.join();
  EXPECT_FALSE(sent);

  sent = true;
  // No stop token this time: only the receiver's destruction below can release this send.
  std::thread second([&] { sent = tx.send(frame_message(100)); });
  { auto gone = std::move(rx); }
  second.join();
  EXPECT_FALSE(sent);
}

TEST(SendVideo, MessagesFromAnotherThreadFollowOpenInOrderAndTheStreamFinishes) {
  // Three times what the queue holds, so the producer can finish only if the sender drains the
  // queue meanwhile.
  constexpr uint32_t kCount = 3 * host::VIDEO_QUEUE;
  const video::stream_head::Open open{7, quon_remote::msg::Codec::Hevc, 640, 360};
  std::vector<uint8_t> expected = video::encode_message(video::StreamHead(open), {});
  for (uint32_t i = 0; i < kCount; ++i) {
    const auto m = frame_message(i);
    expected.insert(expected.end(), m.begin(), m.end());
  }
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto ends = co_await connect(io);
    if (!ends) {
      ADD_FAILURE() << "sin conexión";
      co_return;
    }
    auto [tx, rx] = host::video_queue();
    asio::co_spawn(io, host::send_video(ends->conn, open, std::move(rx)), asio::detached);
    // The thread owns `tx`; the lambda is mutable because a captured object would otherwise be
    // const.
    std::thread producer([tx = std::move(tx)]() mutable {
      for (uint32_t i = 0; i < kCount; ++i) {
        if (!tx.send(frame_message(i))) return;
      }
      tx.close();
    });
    auto got = co_await within(ends->phone.read_next_uni(), 20s);
    // Joined before the early return below: destroying a std::thread that is still joinable ends
    // the process.
    producer.join();
    if (!got || !*got) {
      ADD_FAILURE() << "sin flujo de vídeo terminado";
      co_return;
    }
    // One comparison of bytes covers Open coming first, the order and number of frames, and their
    // framing.
    EXPECT_EQ(**got, expected);
    ends->phone.close(0, "fin");
  }));
}

TEST(SendVideo, AFailedWriteEndsTheTaskAndTheProducerFindsTheQueueClosed) {
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto ends = co_await connect(io);
    if (!ends) {
      ADD_FAILURE() << "sin conexión";
      co_return;
    }
    auto [tx, rx] = host::video_queue();
    const video::stream_head::Open open{1, quon_remote::msg::Codec::H264, 64, 32};
    asio::co_spawn(io, host::send_video(ends->conn, open, std::move(rx)), asio::detached);
    ends->conn.close(0, "fuera");
    // Atomic because the loop reads it while the producer thread may be writing it.
    std::atomic<bool> refused = false;
    std::thread producer([&, tx = std::move(tx)]() mutable {
      // Bounded: a sender that never ends would keep the producer blocked on a full queue, failing the test.
      for (uint32_t i = 0; i < 10'000; ++i) {
        if (!tx.send(frame_message(i % 50))) {
          refused = true;
          return;
        }
      }
    });
    co_await quon_remote_net::testing::sleep_for(1ms);
    // Waits up to 10 s (5,000 times 2 ms) by suspending. Joining straight away would block the
    // loop's thread, which the sender needs in order to meet the failed write and let go of the
    // queue.
    for (int i = 0; i < 5'000 && !refused; ++i) co_await quon_remote_net::testing::sleep_for(2ms);
    producer.join();
    EXPECT_TRUE(refused);
  }));
}

}  // namespace
