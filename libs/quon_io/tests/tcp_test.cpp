/*
 * Checks the text-to-address parser and the blocking TCP stream, the latter over 127.0.0.1. The
 * parser table goes through show, which prints a parsed address back as text so that a mismatch
 * can be read in the failure message. The stream test then meets one service after another: one
 * that refuses the connection, one that echoes three bytes and ends, and one that stays silent.
 * They give the error kinds Io, Closed and Timeout in turn.
 */
#include "quon_io/tcp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "quon_io/testing/fake_net_glasses.hpp"
#include "quon_io/testing/fake_usb.hpp"

namespace {

using namespace std::chrono_literals;
using quon_io::tcp::parse_address;
using quon_io::testing::Bytes;
using quon_io::testing::LoopbackService;
using quon_io::testing::Peer;

// Prints the scope id of an IPv6 address even when it is 0, so "[::1]:80" comes back as "[::1%0]
// 80". Ports are stored in network byte order, hence ntohs. A family other than AF_INET is read as
// IPv6.
std::string show(const quon_io::tcp::Address& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + " " + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "%" + std::to_string(v6->sin6_scope_id) + "] " +
         std::to_string(ntohs(v6->sin6_port));
}

TEST(TcpAddress, NumericLiteralsOnly) {
  const struct {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"169.254.2.1:52999", "169.254.2.1 52999"},
      {"127.0.0.1:0", "127.0.0.1 0"},
      {"127.0.0.1:65535", "127.0.0.1 65535"},
      {"[::1]:80", "[::1%0] 80"},
      {"[fe80::1%3]:52998", "[fe80::1%3] 52998"},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.1: 80", nullptr},
      {"127.0.0.1", nullptr},
      {"localhost:80", nullptr},
      {"glasses.local:52999", nullptr},
      {"::1:80", nullptr},  // an IPv6 literal needs its brackets
      {"[127.0.0.1]:80", nullptr},
      {"[fe80::1%eth0]:80", nullptr},
      {"1.2.3:80", nullptr},
      {"1.2.3.256:80", nullptr},
      {" 1.2.3.4:80", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = parse_address(c.text);
    if (!c.want) {
      EXPECT_FALSE(a);
    } else {
      ASSERT_TRUE(a);
      EXPECT_EQ(show(*a), c.want);
    }
  }
  const auto service = quon_io::tcp::service_address("169.254.2.1", 52998);
  ASSERT_TRUE(service);
  EXPECT_EQ(show(*service), "169.254.2.1 52998");
  EXPECT_FALSE(quon_io::tcp::service_address("fe80::1", 1));
}

TEST(TcpStream, ConnectReadWriteAndTheirFailures) {
  // Built with false, the service still has a port number to aim at, but connecting there must
  // fail as Io within the two seconds.
  LoopbackService down(false);
  const auto refused = quon_io::tcp::Stream::connect(*quon_io::tcp::service_address("127.0.0.1", down.port()), 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, base::ErrorKind::Io);

  LoopbackService echo;
  echo.set_handler([](Peer& p) {
    if (auto b = p.read_exact(3)) p.write(*b);  // one echo, then the connection ends
  });
  auto s = quon_io::tcp::Stream::connect(*quon_io::tcp::service_address("127.0.0.1", echo.port()), 2s);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(s->set_read_timeout(5s));
  ASSERT_TRUE(s->write_all(Bytes{}));  // nothing to write
  ASSERT_TRUE(s->write_all(Bytes{1, 2, 3}));
  // One byte larger than the reply on purpose: read_exact fills three of the four bytes, then
  // meets the end. The error does not wipe what had already arrived.
  Bytes back(4);
  const auto short_read = s->read_exact(back);  // three bytes, then the end of the stream
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind, base::ErrorKind::Closed);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 3), (Bytes{1, 2, 3}));

  LoopbackService silent;
  // The handler sends nothing, so the 50 ms limit is what ends read_some below.
  silent.set_handler([](Peer& p) { p.read_to_end(); });
  auto q = quon_io::tcp::Stream::connect(*quon_io::tcp::service_address("127.0.0.1", silent.port()), 2s);
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->set_read_timeout(50ms));
  Bytes one(1);
  const auto timed_out = q->read_some(one);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, base::ErrorKind::Timeout);
  q->close();
  EXPECT_FALSE(q->is_open());
  EXPECT_TRUE(quon_io::testing::wait_until([&] { return silent.finished() == 1; }));  // the peer saw the close
}

}  // namespace
