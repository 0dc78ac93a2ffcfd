// Frames on a real control stream: the test phone writes, the host reads with read_frame and read_phone_msg,
// and the other way round with write_msg.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/testing/alloc_count.hpp"
#include "quon_remote/wire.hpp"
#include "quon_remote_net/framed.hpp"
#include "quon_remote_net/host.hpp"
#include "quon_remote_net/testing/loop.hpp"
#include "quon_remote_net/testing/phone.hpp"
#include "quon_remote_net/tls.hpp"
#include "quon_remote_net/udp.hpp"

namespace {

using namespace quon_remote_net;
using namespace std::chrono_literals;
using framed::FrameError;
using quon_remote_net::testing::run_loop;
using quon_remote_net::testing::TestPhone;
using quon_remote_net::testing::within;
using Bytes = std::vector<uint8_t>;
namespace hm = quon_remote::msg::host_msg;
namespace pm = quon_remote::msg::phone_msg;

// A frame's length prefix: four bytes, lowest first. 33,554,433 is 0x02000001 and becomes 01 00 00
// 02.
Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Variadic rather than an initializer list of vectors, which g++ 12 cannot put in a coroutine frame.
template <class... B>
Bytes cat(const B&... chunks) {
  // The fold over the comma operator appends the chunks in argument order; an empty chunk adds
  // nothing.
  Bytes out;
  (out.insert(out.end(), chunks.begin(), chunks.end()), ...);
  return out;
}

// A connected phone with its control stream open and the host's end of that stream.
struct StreamLink {
  // Members are destroyed in reverse order, so the endpoint goes last, after the streams, the
  // connection and the phone that depend on it.
  quic::Endpoint ep;
  // Empty at first: the endpoint has to exist before the phone can dial its port.
  std::optional<TestPhone> phone;
  quic::Connection conn;
  quic::BiStream control;
};

// Builds the pair in the only order that works: endpoint, phone, control stream, a first message,
// and then the host's accepts. Any step that fails or times out gives nullopt, so each test checks
// the result before using it. The identity is generated once and shared by all the links.
quic::Task<std::optional<StreamLink>> link(asio::io_context& io) {
  static const tls::Identity id = *tls::Identity::generate();
  auto ep = udp::endpoint(io.get_executor(), 0, *tls::server_config(id));
  if (!ep) co_return std::nullopt;
  StreamLink l{std::move(*ep), std::nullopt, {}, {}};
  auto phone =
      co_await TestPhone::connect(io.get_executor(), {asio::ip::address_v4::loopback(), l.ep.local_address().port});
  if (!phone) co_return std::nullopt;
  l.phone.emplace(std::move(*phone));
  if (!co_await l.phone->open_control()) co_return std::nullopt;
  // The host sees the stream once the phone has written on it.
  if (!co_await l.phone->send(quon_remote::msg::PhoneMsg(pm::Ping{1}))) co_return std::nullopt;
  auto c = co_await within(l.ep.accept(), 5s);
  if (!c || !*c) co_return std::nullopt;
  l.conn = std::move(**c);
  auto bi = co_await within(l.conn.accept_bi(), 5s);
  if (!bi || !*bi) co_return std::nullopt;
  l.control = std::move(**bi);
  // Takes the opening Ping off the stream, so a test's own bytes are the next thing the host
  // reads.
  auto first = co_await host::read_phone_msg(l.control.recv);
  if (!first || *first != quon_remote::msg::PhoneMsg(pm::Ping{1})) co_return std::nullopt;
  co_return l;
}

// 20 MiB is 20,971,520 bytes, below the 33,554,432 limit, and far more than arrives in one piece,
// so the reader has to assemble it.
TEST(FramedStream, ATwentyMebibyteFrameIsReadWhole) {
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto l = co_await link(io);
    CO_REQUIRE(l.has_value());
    Bytes payload(20u << 20);
    // Mixing in the higher bits of the index keeps the pattern from repeating every 256 bytes
    // (byte 0 is 0, byte 256 is 1), so a chunk lost or put in the wrong place is likely to show.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 17));
    CO_REQUIRE((co_await l->phone->send_raw(cat(le32(static_cast<uint32_t>(payload.size())), payload))).has_value());
    auto got = co_await within(framed::read_frame(l->control.recv), 60s);
    // Three layers to check: the wait did not time out, the read gave no error, and the result is
    // a frame rather than the end mark.
    CO_REQUIRE(got && got->has_value() && got->value().has_value());
    EXPECT_TRUE(**got == payload);
  }));
}

TEST(FramedStream, AnAnnouncementPastTheLimitIsRefusedBeforeItsPayloadIsRead) {
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto l = co_await link(io);
    CO_REQUIRE(l.has_value());
    // 33,554,433 announced, then a Ping frame: after the refusal the Ping is still there to read, so not one
    // byte past the prefix was taken.
    const Bytes ping = quon_remote::wire::encode(quon_remote::msg::PhoneMsg(pm::Ping{300}));
    // One byte over the limit of 32 MiB, which is 33,554,432. The encoded Ping already carries its
    // own prefix.
    CO_REQUIRE((co_await l->phone->send_raw(cat(le32(33'554'433), ping))).has_value());
    auto refused = co_await framed::read_frame(l->control.recv);
    CO_REQUIRE(!refused.has_value());
    EXPECT_EQ(refused.error(), FrameError::too_large(33'554'433));
    EXPECT_EQ(refused.error().to_string(), "mensaje de 33554433 B: pasa el máximo");
    auto next = co_await framed::read_frame(l->control.recv);
    CO_REQUIRE(next && *next);
    // The payload without its prefix: tag 0x0C, then 300 as a varint. Its low seven bits are 0x2C,
    // sent as 0xAC with the continuation bit, and the remaining 2 follows.
    EXPECT_EQ(**next, (Bytes{0x0C, 0xAC, 0x02}));
  }));
}

// A peer that announces 32 MiB and sends 1,000 bytes makes the reader hold about what it sent, not 32 MiB.
TEST(FramedStream, MemoryFollowsTheBytesThatArrive) {
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto l = co_await link(io);
    CO_REQUIRE(l.has_value());
    // Exactly the limit, so the announcement is accepted and the reader goes on to the payload.
    CO_REQUIRE((co_await l->phone->send_raw(cat(le32(33'554'432), Bytes(1000, 0x55)))).has_value());
    // Ending the stream turns the shortfall into an error; without it the reader would wait for
    // the rest.
    CO_REQUIRE(l->phone->finish_control().has_value());
    // Opened after the sending is done, so the test's own buffers are not counted.
    base::testing::AllocScope scope;
    auto r = co_await framed::read_frame(l->control.recv);
    // Taken straight after the read, before the checks below can allocate anything.
    const uint64_t largest = scope.largest();
    CO_REQUIRE(!r.has_value());
    EXPECT_EQ(r.error(), FrameError::torn(1000, 33'554'432));
    // The bound is 1 MiB; reserving the announced size up front would take 32 times that.
    EXPECT_LT(largest, 1u << 20) << "the reader allocated " << largest << " bytes at once";
  }));
}

// The end of the stream is clean only between frames. read_frame tells a clean end from a torn
// one, whereas read_phone_msg reports both as no message, so every case runs through both readers.
TEST(FramedStream, ACleanEndAfterAFrameIsTheEndMarkButTwoBytesIntoAPrefixIsAnError) {
  struct Case {
    const char* what;
    Bytes tail;
    std::optional<FrameError> error;  // none: the end-of-stream mark
  };
  // torn() takes the bytes that came and the bytes that were due. In the last case the prefix
  // announces 5 and a single byte follows: torn(1, 5).
  const Case cases[] = {
      {"ends after the frame", {}, std::nullopt},
      {"ends two bytes into the next prefix", {0x03, 0x00}, FrameError::torn(2, 4)},
      {"ends inside a payload", {0x05, 0x00, 0x00, 0x00, 0x0D}, FrameError::torn(1, 5)},
  };
  for (const auto& c : cases) {
    for (const bool as_messages : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (as_messages ? " (read_phone_msg)" : " (read_frame)"));
      // Every run needs a fresh link, because finishing the control stream is final.
      ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
        auto l = co_await link(io);
        CO_REQUIRE(l.has_value());
        const Bytes bye = quon_remote::wire::encode(quon_remote::msg::PhoneMsg(pm::Bye{}));
        CO_REQUIRE((co_await l->phone->send_raw(cat(bye, c.tail))).has_value());
        CO_REQUIRE(l->phone->finish_control().has_value());
        if (as_messages) {
          auto m = co_await host::read_phone_msg(l->control.recv);
          CO_REQUIRE(m.has_value());
          EXPECT_EQ(*m, quon_remote::msg::PhoneMsg(pm::Bye{}));
          EXPECT_FALSE((co_await host::read_phone_msg(l->control.recv)).has_value());
          co_return;
        }
        auto first = co_await framed::read_frame(l->control.recv);
        CO_REQUIRE(first && *first);
        EXPECT_EQ(**first, Bytes{0x0D});
        auto second = co_await framed::read_frame(l->control.recv);
        if (c.error) {
          CO_REQUIRE(!second.has_value());
          EXPECT_EQ(second.error(), *c.error);
        } else {
          CO_REQUIRE(second.has_value());
          // A value that holds no frame is the end mark; a torn end would have been an error
          // instead.
          EXPECT_FALSE(second->has_value());
        }
      }));
    }
  }
}

TEST(FramedStream, MessagesThisHostCannotReadAreSkippedWithADebugLine) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The skipped messages are reported at Debug, so the level is raised to let them reach the sink.
  base::logger::set_max_level(base::logger::Level::Debug);
  base::logger::set_sink([&](const base::logger::Record& r) {
    std::lock_guard lock(mu);
    if (r.level == base::logger::Level::Debug) lines.push_back(std::string(r.target) + " | " + std::string(r.text));
  });
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto l = co_await link(io);
    CO_REQUIRE(l.has_value());
    // The length is right but the tag is one the host does not know.
    const Bytes unknown_tag = cat(le32(1), Bytes{21});
    // A 32-bit varint needs at most five bytes of seven bits each, so a sixth cannot be valid. The
    // 7 counts the tag and the six bytes.
    const Bytes long_varint = cat(le32(7), Bytes{0x04, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});  // Watch, 6-byte u32
    // A complete frame with no payload, and so without even a tag.
    const Bytes empty = le32(0);
    const Bytes ping = quon_remote::wire::encode(quon_remote::msg::PhoneMsg(pm::Ping{300}));
    CO_REQUIRE((co_await l->phone->send_raw(cat(unknown_tag, long_varint, empty, ping, le32(33'554'433)))).has_value());
    // This single call passes over the three unreadable frames and returns the Ping behind them.
    // Their lengths were valid, so the reader still knew where the next frame began.
    auto m = co_await host::read_phone_msg(l->control.recv);
    CO_REQUIRE(m.has_value());
    EXPECT_EQ(*m, quon_remote::msg::PhoneMsg(pm::Ping{300}));
    // A frame over the limit ends the reading like the stream's end.
    EXPECT_FALSE((co_await host::read_phone_msg(l->control.recv)).has_value());
  }));
  base::logger::set_sink({});
  base::logger::set_max_level(base::logger::Level::Info);
  // One line for each skipped message; the frame over the limit adds none at this level.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    // rfind from position 0 can only match at the very start, so this tests the prefix. The reason
    // after it differs from message to message and is left open.
    EXPECT_EQ(
        line.rfind("quon_remote_net::host | mensaje del teléfono que no se entiende (más nuevo?): mensaje ilegible: ",
                   0),
        0u)
        << line;
  }
}

TEST(FramedStream, TheHostsMessagesReachThePhoneAsFrames) {
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto l = co_await link(io);
    CO_REQUIRE(l.has_value());
    using quon_remote::msg::HostMsg;
    CO_REQUIRE((co_await framed::write_msg(l->control.send, HostMsg(hm::PairPrompt{}))).has_value());
    CO_REQUIRE((co_await framed::write_msg(l->control.send, HostMsg(hm::Bye{quon_remote::msg::ByeReason::OldVersion})))
                   .has_value());
    const Bytes raw{0x02, 0x00, 0x00, 0x00, 0x09, 0x00};  // a frame written as bytes: Pong 0
    // The bytes go out as they are, prefix included: the phone reads them back below as Pong 0.
    CO_REQUIRE((co_await framed::write_frame(l->control.send, raw)).has_value());
    CO_REQUIRE((co_await framed::write_msg(l->control.send, HostMsg(hm::Pong{300}))).has_value());
    // Marks the end of the host's messages, which the phone's last read reports as no message.
    CO_REQUIRE(l->control.send.finish().has_value());

    // The first two are read as raw frames to pin their exact bytes, the rest as decoded messages.
    auto f1 = co_await l->phone->read_frame();
    auto f2 = co_await l->phone->read_frame();
    CO_REQUIRE(f1 && *f1 && f2 && *f2);
    EXPECT_EQ(**f1, Bytes{0x01});          // PairPrompt: 01 00 00 00 01
    EXPECT_EQ(**f2, (Bytes{0x0A, 0x03}));  // Bye 3: 02 00 00 00 0a 03
    auto m = co_await l->phone->read_host_msg();
    CO_REQUIRE(m.has_value());
    EXPECT_EQ(*m, HostMsg(hm::Pong{0}));
    m = co_await l->phone->read_host_msg();
    CO_REQUIRE(m.has_value());
    EXPECT_EQ(*m, HostMsg(hm::Pong{300}));
    EXPECT_FALSE((co_await l->phone->read_host_msg()).has_value());
    // write_frame neither finished nor reset the stream: finish did, once.
    EXPECT_FALSE(l->control.send.finish().has_value());
  }));
}

}  // namespace
