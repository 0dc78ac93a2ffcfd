// The QUIC transport and the TLS policy over loopback, each case with the test phone.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quon_remote_net/testing/certs.hpp"
#include "quon_remote_net/testing/loop.hpp"
#include "quon_remote_net/testing/phone.hpp"
#include "quon_remote_net/tls.hpp"
#include "quon_remote_net/udp.hpp"

namespace {

using namespace quon_remote_net;
using namespace std::chrono_literals;
using quon_remote_net::testing::TestPhone;
using quon_remote_net::testing::run_loop;
using quon_remote_net::testing::within;
using Bytes = std::vector<uint8_t>;

#define CO_REQUIRE(cond)                          \
  if (!(cond)) {                                  \
    ADD_FAILURE() << "falló: " #cond;             \
    co_return;                                    \
  }

const tls::Identity& host_identity() {
  static const tls::Identity id = *tls::Identity::generate();
  return id;
}

bool ipv6_loopback_available() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct Family {
  const char* name;
  asio::ip::address loopback;
};

std::vector<Family> families() {
  std::vector<Family> out{{"IPv4", asio::ip::address_v4::loopback()}};
  if (ipv6_loopback_available()) {
    out.push_back({"IPv6", asio::ip::address_v6::loopback()});
  } else {
    std::printf("[::1] no está disponible en esta máquina: solo se prueba 127.0.0.1\n");
  }
  return out;
}

struct Host {
  quic::Endpoint ep;
  asio::ip::udp::endpoint addr(const asio::ip::address& loopback) const {
    return {loopback, ep.local_address().port()};
  }
};

Host start_host(asio::io_context& io, const quic::TransportSettings& ts = {}) {
  auto config = tls::server_config(host_identity(), ts);
  EXPECT_TRUE(config.has_value());
  auto ep = udp::endpoint(io.get_executor(), 0, std::move(*config));
  EXPECT_TRUE(ep.has_value()) << ep.error().message;
  return Host{std::move(*ep)};
}

TEST(Handshake, PhoneConnectsBothSidesAgreeOnIdentitiesAndExporter) {
  for (const auto& fam : families()) {
    SCOPED_TRACE(fam.name);
    ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
      Host host = start_host(io);
      auto phone = co_await TestPhone::connect(io.get_executor(), host.addr(fam.loopback));
      CO_REQUIRE(phone.has_value());
      auto accepted = co_await within(host.ep.accept(), 5s);
      CO_REQUIRE(accepted && *accepted);
      quic::Connection conn = std::move(**accepted);
      CO_REQUIRE((co_await conn.established()).has_value());

      EXPECT_EQ(conn.alpn(), "quonix-desk/1");
      EXPECT_EQ(phone->connection().alpn(), "quonix-desk/1");
      EXPECT_EQ(tls::peer_fingerprint(conn), tls::fingerprint(phone->certificate()));
      EXPECT_EQ(phone->desktop_fingerprint(), tls::fingerprint(host_identity().cert));

      auto host_x = tls::pairing_exporter(conn);
      auto phone_x = phone->exporter();
      CO_REQUIRE(host_x && phone_x);
      EXPECT_EQ(*host_x, *phone_x);
      EXPECT_NE(*host_x, (std::array<uint8_t, 32>{}));
      // Another label gives other bytes: the label goes into the derivation.
      auto other = conn.export_keying_material("EXPORTER-otra-cosa", 32);
      CO_REQUIRE(other.has_value());
      EXPECT_FALSE(std::equal(other->begin(), other->end(), host_x->begin()));

      conn.close(0, "fin");
      auto why = co_await within(phone->connection().closed(), 5s);
      CO_REQUIRE(why.has_value());
      EXPECT_EQ(why->kind, quic::ConnectionError::Kind::ApplicationClosed);
      EXPECT_EQ(why->reason, "fin");
    }));
  }
}

}  // namespace
