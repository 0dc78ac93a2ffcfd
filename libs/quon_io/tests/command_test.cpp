/*
 * Exercises the one-shot calls `probe` and `request` and the long-lived `ControlLink` against
 * services on loopback. A handler on the service side stores what arrived, and the test compares
 * that with what was sent, with the value returned and, for the link, with the text captured from
 * stderr. Handlers run beside the test thread, so shared data sits behind a mutex or in an atomic,
 * and tests wait for `finished()` before reading what a handler stores at the end of a connection.
 * For `ControlLink`, dropping the last sender is what lets the worker finish and the service see
 * the end of the stream.
 */
#include "quon_io/command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/testing/fake_clock.hpp"
#include "base/text.hpp"
#include "quon_io/testing/fake_net_glasses.hpp"
#include "quon_io/testing/fake_usb.hpp"
#include "vorta/wire.hpp"

namespace {

using namespace std::chrono_literals;
using base::testing::FakeClock;
using quon_io::command::ControlLink;
using quon_io::command::probe;
using quon_io::command::request;
using quon_io::testing::answer_requests;
using quon_io::testing::Bytes;
using quon_io::testing::CaptureFd;
using quon_io::testing::LoopbackService;
using quon_io::testing::Peer;
using quon_io::testing::reply_frame;
using quon_io::testing::wait_until;

// The handlers that call `read_exact(12)` take this frame as exactly 12 bytes.
const Bytes kReadBrightness = vorta::wire::read_frame(10011, 7);

// What a service received, connection by connection.
struct Received {
  std::mutex mu;
  std::vector<Bytes> connections;

  // An entry appears only once the client has closed, because `read_to_end` comes first. The
  // handler keeps `this`, so the object has to stay alive while a connection is being served.
  LoopbackService::Handler keep_all() {
    return [this](Peer& p) {
      const Bytes all = p.read_to_end();
      std::lock_guard lock(mu);
      connections.push_back(all);
    };
  }
  std::vector<Bytes> get() {
    std::lock_guard lock(mu);
    return connections;
  }
};

// A thread can exit between the directory listing and the read of its `comm`; the failed read is
// then skipped. The kernel ends `comm` with a newline, hence the trim, and keeps at most 15
// characters of a name.
bool command_has_thread(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const auto comm = base::read_file(task.path() / "comm");
    if (comm && base::trim(*comm) == name) return true;
  }
  return false;
}

TEST(Probe, OpenClosedAndUnparsable) {
  LoopbackService up;
  Received got;
  up.set_handler(got.keep_all());
  EXPECT_TRUE(probe("127.0.0.1", up.port()));
  ASSERT_TRUE(wait_until([&] { return up.finished() == 1; }));
  EXPECT_EQ(got.get(), std::vector<Bytes>{Bytes{}});  // connected, sent nothing, closed

  LoopbackService down(false);
  EXPECT_FALSE(probe("127.0.0.1", down.port()));
  // A host name and an empty host are refused although the service is listening; the accept count
  // staying at 1 shows that no connection was made for them.
  EXPECT_FALSE(probe("localhost", up.port()));
  EXPECT_FALSE(probe("", up.port()));
  EXPECT_EQ(up.accepted(), 1);
}

// The announced length covers four bytes besides the body, so 4 means an empty body and 65,536
// means 65,532 bytes. The neighbours 3 and 65,537 must be refused.
TEST(Request, ReplyLengthLimits) {
  const struct {
    uint32_t length;
    std::optional<size_t> payload;  // none: no answer
  } cases[] = {{3, std::nullopt}, {4, 0}, {5, 1}, {65'536, 65'532}, {65'537, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    LoopbackService control;
    std::mutex mu;
    std::vector<Bytes> requests;
    // The length is unsigned, so subtracting 4 from 3 would wrap to 4,294,967,295 and ask for a
    // huge buffer.
    Bytes body(c.length >= 4 ? c.length - 4 : 0);
    // The pattern makes neighbouring bytes differ (0, 7, 14, and 3 at index 37 after wrapping), so
    // a shifted body would not compare equal.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
    control.set_handler(answer_requests([&](const Bytes& r) -> std::optional<Bytes> {
      std::lock_guard lock(mu);
      requests.push_back(r);
      return reply_frame(c.length, body);  // first two bytes differ from the request's property id
    }));
    const auto reply = request("127.0.0.1", control.port(), kReadBrightness, 3s);
    if (c.payload) {
      ASSERT_TRUE(reply);
      EXPECT_EQ(*reply, body);
      EXPECT_EQ(reply->size(), *c.payload);
    } else {
      EXPECT_FALSE(reply);
    }
    // No wait is needed: the handler stores the request before it hands back the reply that
    // `request` has already read. The single entry also shows that a refused reply does not lead
    // to a second try.
    std::lock_guard lock(mu);
    EXPECT_EQ(requests, std::vector<Bytes>{kReadBrightness});
  }
}

TEST(Request, FailuresGiveNoAnswer) {
  // A body that ends before its announced length.
  LoopbackService short_body;
  short_body.set_handler([](Peer& p) {
    // Taking the whole request first matters, since closing a socket with unread data can send a
    // reset in place of an orderly end of stream.
    p.read_exact(12);
    // A length of 10 leaves six body bytes after the four it also covers, and only five are given.
    p.write(reply_frame(10, Bytes{1, 2, 3, 4, 5}));  // 10 announced, 9 sent; the connection then ends
  });
  EXPECT_FALSE(request("127.0.0.1", short_body.port(), kReadBrightness, 3s));

  // A head cut short.
  LoopbackService short_head;
  short_head.set_handler([](Peer& p) {
    p.read_exact(12);
    // A head is a two-byte id and a four-byte length, so four bytes cannot complete it.
    p.write(Bytes{0, 0, 0, 0});
  });
  EXPECT_FALSE(request("127.0.0.1", short_head.port(), kReadBrightness, 3s));

  // Nothing comes back within the time-out.
  LoopbackService silent;
  silent.set_handler([](Peer& p) { p.read_to_end(); });
  EXPECT_FALSE(request("127.0.0.1", silent.port(), kReadBrightness, 100ms));

  LoopbackService down(false);
  EXPECT_FALSE(request("127.0.0.1", down.port(), kReadBrightness, 3s));
  EXPECT_FALSE(request("glasses", down.port(), kReadBrightness, 3s));
}

TEST(Request, EmptyFrameSendsNothingAndStillReadsTheReply) {
  LoopbackService control;
  Received got;
  control.set_handler([&](Peer& p) {
    // The reply has to go out before the read: with an empty frame nothing arrives, and
    // `read_to_end` returns only when the client closes.
    p.write(reply_frame(Bytes{0x22, 0x02, 0x10, 0x07}));
    const Bytes all = p.read_to_end();
    std::lock_guard lock(got.mu);
    got.connections.push_back(all);
  });
  EXPECT_EQ(request("127.0.0.1", control.port(), Bytes{}, 3s), (Bytes{0x22, 0x02, 0x10, 0x07}));
  ASSERT_TRUE(wait_until([&] { return control.finished() == 1; }));
  EXPECT_EQ(got.get(), std::vector<Bytes>{Bytes{}});
}

// Text after the last newline is left out, so a line still being written is not counted: "a\nb"
// gives only "a".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// While the service is down every frame costs one connection attempt and one line, and is dropped; the pause
// follows every message. Once the service is back the next frame goes out alone.
TEST(ControlLink, FramesWithoutALinkAreDroppedAndNeverResent) {
  LoopbackService control(false);
  Received got;
  control.set_handler(got.keep_all());
  auto clock = std::make_shared<FakeClock>();
  std::string err;
  {
    CaptureFd capture(2);
    std::optional<ControlLink> link = ControlLink::spawn("127.0.0.1", control.port(), clock);
    // A true result means the frame was queued, not delivered, as the service is still down. The
    // three frames differ in size so that each log line can be matched to its frame.
    EXPECT_TRUE(link->send(Bytes(14, 0xA1), 250ms));
    EXPECT_TRUE(link->send(Bytes(12, 0xA2), 0ms));
    // Both drops must be logged before the service starts listening; otherwise the second frame
    // could still find it up and be delivered.
    ASSERT_TRUE(wait_until([&] { return lines(capture.text()).size() == 2; }));
    control.listen();
    EXPECT_TRUE(link->send(Bytes(17, 0xA3), 0ms));
    link.reset();
    ASSERT_TRUE(wait_until([&] { return control.finished() == 1; }));
    err = capture.text();
  }
  EXPECT_EQ(err,
            "[quon-control] sin enlace — frame descartado (14 B)\n"
            "[quon-control] sin enlace — frame descartado (12 B)\n");
  EXPECT_EQ(got.get(), std::vector<Bytes>{Bytes(17, 0xA3)});
  // Only the 250 ms pause is recorded; the zero pauses leave no entry.
  EXPECT_EQ(clock->sleeps_secs(), std::vector<double>{0.25});
}

// Frames of several senders arrive on one connection in the order each queued them; the connection stays
// open while a sender is left and closes once the last one is gone and the queue is drained.
TEST(ControlLink, OrderedDeliveryOnOneConnectionClosedAfterTheLastSender) {
  LoopbackService control;
  Received got;
  // `all` is stored only when the stream ends, so this counter is how the test sees data arrive
  // while the connection is still open.
  std::atomic<size_t> bytes{0};
  control.set_handler([&](Peer& p) {
    Bytes all;
    while (auto b = p.read_exact(4)) {
      all.insert(all.end(), b->begin(), b->end());
      bytes += 4;
    }
    std::lock_guard lock(got.mu);
    got.connections.push_back(all);
  });
  constexpr int kSenders = 4;
  constexpr int kFrames = 200;
  std::optional<ControlLink> last = ControlLink::spawn("127.0.0.1", control.port());
  EXPECT_TRUE(wait_until([] { return command_has_thread("quon-control"); }));
  {
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      // Each thread holds its own copy of the link, so after the joins `last` is the only sender
      // left.
      senders.emplace_back([link = *last, s] {
        for (int i = 0; i < kFrames; ++i) {
          Bytes frame;
          // Sender and index are two big-endian bytes each: sender 2, frame 199 is 00 02 00 C7.
          // That matches the handler's four-byte reads.
          base::put_be(frame, static_cast<uint16_t>(s));
          base::put_be(frame, static_cast<uint16_t>(i));
          EXPECT_TRUE(link.send(frame, 0ns));
        }
      });
    }
    for (auto& t : senders) t.join();
  }
  // 4 senders × 200 frames × 4 bytes is 3,200 bytes.
  ASSERT_TRUE(wait_until([&] { return bytes.load() == size_t{kSenders * kFrames * 4}; }));
  EXPECT_EQ(control.finished(), 0);  // one sender is left: the connection stays
  last.reset();
  ASSERT_TRUE(wait_until([&] { return control.finished() == 1; }));
  EXPECT_EQ(control.accepted(), 1);

  const auto connections = got.get();
  ASSERT_EQ(connections.size(), 1u);
  // Holds the next index due from each sender. Senders may interleave freely, but a gap, repeat or
  // swap within one sender breaks the match, and the final totals show that no frame is missing at
  // the end.
  std::vector<int> next(kSenders, 0);
  const Bytes& all = connections[0];
  for (size_t at = 0; at + 4 <= all.size(); at += 4) {
    const int s = base::load_be<uint16_t>(all.data() + at);
    const int i = base::load_be<uint16_t>(all.data() + at + 2);
    ASSERT_LT(s, kSenders);
    EXPECT_EQ(i, next[s]++) << "sender " << s;
  }
  EXPECT_EQ(next, std::vector<int>(kSenders, kFrames));
}

// The service drops the connection: the next frame's write fails and it is dropped with a line; the frame after
// it opens a new connection.
TEST(ControlLink, FailedWriteDropsTheFrameAndReconnectsForTheNext) {
  LoopbackService control;
  Received got;
  std::atomic<int> connection{0};
  control.set_handler([&](Peer& p) {
    if (connection++ == 0) {
      const auto first = p.read_exact(3);
      std::lock_guard lock(got.mu);
      got.connections.push_back(first.value_or(Bytes{}));
      // A reset makes the next write fail. After an ordinary close the first write could still
      // succeed locally, and the frame would vanish without a log line.
      p.reset_on_close();
      return;
    }
    const Bytes all = p.read_to_end();
    std::lock_guard lock(got.mu);
    got.connections.push_back(all);
  });
  std::string err;
  {
    CaptureFd capture(2);
    std::optional<ControlLink> link = ControlLink::spawn("127.0.0.1", control.port());
    link->send(Bytes{1, 1, 1}, 0ns);
    // The second frame must not be queued before the service has dropped the connection, or its
    // write could succeed.
    ASSERT_TRUE(wait_until([&] { return control.finished() == 1; }));
    link->send(Bytes{2, 2, 2, 2}, 0ns);
    ASSERT_TRUE(wait_until([&] { return !capture.text().empty(); }));
    link->send(Bytes{3, 3, 3, 3, 3}, 0ns);
    link.reset();
    ASSERT_TRUE(wait_until([&] { return control.finished() == 2; }));
    err = capture.text();
  }
  // The size identifies the second frame, which is also absent from both connections below.
  EXPECT_EQ(err, "[quon-control] sin enlace — frame descartado (4 B)\n");
  EXPECT_EQ(got.get(), (std::vector<Bytes>{{1, 1, 1}, {3, 3, 3, 3, 3}}));
}

TEST(ControlLink, AHostThatIsNoLiteralEndsTheWorker) {
  std::string err;
  bool refused = false;
  {
    CaptureFd capture(2);
    const auto link = ControlLink::spawn("glasses.local", 52999);
    // The worker ends on its own thread, so early sends may still be queued and return true; the
    // loop repeats until one is refused.
    refused = wait_until([&] { return !link.send(Bytes{1}, 0ns); });
    err = capture.text();
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(err, "[quon-control] dirección inválida glasses.local:52999\n");
}

}  // namespace
