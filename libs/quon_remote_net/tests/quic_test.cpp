// The QUIC transport and the TLS policy over loopback, each case with the test phone.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "quon_remote/wire.hpp"
#include "quon_remote_net/framed.hpp"
#include "quon_remote_net/host.hpp"
#include "quon_remote_net/testing/certs.hpp"
#include "quon_remote_net/testing/loop.hpp"
#include "quon_remote_net/testing/phone.hpp"
#include "quon_remote_net/tls.hpp"
#include "quon_remote_net/udp.hpp"

namespace {

using namespace quon_remote_net;
using namespace std::chrono_literals;
using quon_remote_net::testing::run_loop;
using quon_remote_net::testing::TestPhone;
using quon_remote_net::testing::within;
using Bytes = std::vector<uint8_t>;

const tls::Identity& host_identity() {
  static const tls::Identity id = *tls::Identity::generate();
  return id;
}

bool ipv6_loopback_available() {
  const base::Fd fd{::socket(AF_INET6, SOCK_DGRAM, 0)};
  if (!fd) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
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
  quic::SocketAddress addr(const asio::ip::address& loopback) const { return {loopback, ep.local_address().port}; }
};

Host start_host(asio::io_context& io, const quic::TransportSettings& ts = {}) {
  auto config = tls::server_config(host_identity(), ts);
  EXPECT_TRUE(config.has_value());
  auto ep = udp::endpoint(io.get_executor(), 0, std::move(*config));
  EXPECT_TRUE(ep.has_value()) << ep.error().message;
  return Host{std::move(*ep)};
}

using quon_remote::msg::HostMsg;
using quon_remote::msg::PhoneMsg;
using quon_remote_net::testing::PhoneOptions;
using quon_remote_net::testing::sleep_for;
namespace hm = quon_remote::msg::host_msg;
namespace pm = quon_remote::msg::phone_msg;

// The host side of one phone: the next connection, once its handshake is complete.
quic::Task<std::optional<quic::Connection>> accept_established(const quic::Endpoint& ep) {
  auto c = co_await within(ep.accept(), 10s);
  if (!c || !*c) co_return std::nullopt;
  quic::Connection conn = std::move(**c);
  auto ok = co_await within(conn.established(), 10s);
  if (!ok || !*ok) co_return std::nullopt;
  co_return conn;
}

// One phone dialled at `to` and the host's end of its connection on `host`, both established.
struct Ends {
  TestPhone phone;
  quic::Connection conn;
};

// Both ends, or none after a failure that names the end that failed.
quic::Task<std::optional<Ends>> connect_phone(asio::io_context& io, const quic::Endpoint& host, quic::SocketAddress to,
                                              PhoneOptions opts) {
  auto phone = co_await TestPhone::connect(io.get_executor(), to, std::move(opts));
  if (!phone) {
    ADD_FAILURE() << "el teléfono no se conectó: " << phone.error().to_string();
    co_return std::nullopt;
  }
  auto conn = co_await accept_established(host);
  if (!conn) {
    ADD_FAILURE() << "el host no tiene la conexión del teléfono establecida";
    co_return std::nullopt;
  }
  Ends ends{std::move(*phone), std::move(*conn)};
  co_return ends;
}

// A phone with the default options.
quic::Task<std::optional<Ends>> connect_phone(asio::io_context& io, const quic::Endpoint& host,
                                              quic::SocketAddress to) {
  return connect_phone(io, host, to, PhoneOptions{});
}

int64_t now_s() { return static_cast<int64_t>(std::time(nullptr)); }

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 16));
  return b;
}

// Collects the debug lines of the host's log target while alive.
class DebugLines {
 public:
  DebugLines() {
    base::logger::set_max_level(base::logger::Level::Debug);
    base::logger::set_sink([this](const base::logger::Record& r) {
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(r.target) + ": " + std::string(r.text));
    });
  }
  ~DebugLines() {
    base::logger::set_sink({});
    base::logger::set_max_level(base::logger::Level::Info);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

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

// A phone is known by its certificate alone: expired, not yet valid, issued to any name or by anyone, it is
// accepted as long as it proves it holds the key. With a chain, the first certificate is the phone.
TEST(Handshake, AnyPhoneCertificateIsAcceptedAndTheFirstOfAChainIsFingerprinted) {
  const auto ca = quon_remote_net::testing::self_signed("autoridad de prueba", now_s() - 86'400, now_s() + 86'400);
  const auto leaf = quon_remote_net::testing::issued_by(ca, "hoja", now_s() - 86'400, now_s() + 86'400);
  struct Case {
    const char* what;
    std::vector<Bytes> chain;
    Bytes key;
  };
  std::vector<Case> cases;
  for (auto [what, nb, na] : {std::tuple{"expired", int64_t{946'684'800}, int64_t{978'307'200}},
                              std::tuple{"not yet valid", now_s() + 86'400 * 3650, now_s() + 86'400 * 7300},
                              std::tuple{"self-signed for another name", now_s() - 60, now_s() + 60}}) {
    auto c = quon_remote_net::testing::self_signed(what, nb, na);
    cases.push_back({what, {c.der}, c.key});
  }
  cases.push_back({"a chain of two", {leaf.der, ca.der}, leaf.key});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
      Host host = start_host(io);
      PhoneOptions opts;
      opts.chain = c.chain;
      opts.key = c.key;
      auto ends = co_await connect_phone(io, host.ep, host.addr(asio::ip::address_v4::loopback()), std::move(opts));
      CO_REQUIRE(ends.has_value());
      auto& [phone, conn] = *ends;
      EXPECT_EQ(conn.peer_certificates(), c.chain);
      EXPECT_EQ(tls::peer_fingerprint(conn), tls::fingerprint(c.chain.front()));
      if (c.chain.size() > 1) {
        EXPECT_NE(tls::peer_fingerprint(conn), tls::fingerprint(c.chain[1]));
      }
    }));
  }
}

// What the desktop refuses: no certificate, no protocol it speaks, TLS 1.2, a key it cannot prove. The phone
// sees the TLS alert the desktop sent (0x100 + alert); the accept loop gets the connection with the same end,
// never an established one. A ClientHello without the protocol (even without any) or without TLS 1.3 is
// refused while it is read, before the desktop answers it: no refusal text of the later check comes with it.
TEST(Handshake, RefusedPhones) {
  struct Case {
    const char* what;
    PhoneOptions opts;
    uint64_t code;  // 0: any TLS alert
    bool at_hello = true;
  };
  std::vector<Case> cases(5);
  cases[0].what = "no certificate";
  cases[0].opts.present_certificate = false;
  cases[0].code = 0x100 + 116;  // certificate_required
  cases[0].at_hello = false;    // the certificate comes after the desktop's answer
  cases[1].what = "another protocol";
  cases[1].opts.alpn = std::vector<std::string>(1, "h3");
  cases[1].code = 0x100 + 120;  // no_application_protocol
  cases[2].what = "no protocol at all";
  cases[2].opts.alpn.clear();
  cases[2].code = 0x100 + 120;
  cases[3].what = "TLS 1.2 only";
  cases[3].opts.tls12_only = true;
  cases[3].code = 0;
  // Any certificate is taken, but the phone must prove it holds its key: a CertificateVerify made with
  // another key fails the handshake.
  const auto shown = quon_remote_net::testing::self_signed("robado", now_s() - 60, now_s() + 3600);
  const auto held = quon_remote_net::testing::self_signed("propio", now_s() - 60, now_s() + 3600);
  cases[4].what = "a certificate whose key it does not hold";
  cases[4].opts.chain = std::vector<Bytes>(1, shown.der);
  cases[4].opts.key = held.key;
  cases[4].opts.unchecked_key = true;
  cases[4].code = 0x100 + 51;  // decrypt_error
  cases[4].at_hello = false;

  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
      Host host = start_host(io);
      auto phone = co_await within(
          TestPhone::connect(io.get_executor(), host.addr(asio::ip::address_v4::loopback()), std::move(c.opts)), 15s);
      CO_REQUIRE(phone.has_value());  // it ended rather than hanging
      CO_REQUIRE(!phone->has_value());
      const quic::ConnectionError& e = phone->error();
      EXPECT_EQ(e.kind, quic::ConnectionError::Kind::Transport) << e.to_string();
      EXPECT_TRUE(e.remote) << e.to_string();
      EXPECT_TRUE(e.is_tls_alert()) << e.to_string();
      if (c.code != 0) {
        EXPECT_EQ(e.code, c.code) << e.to_string();
      }
      auto conn = co_await within(host.ep.accept(), 5s);
      CO_REQUIRE(conn && *conn);
      auto ok = co_await within((*conn)->established(), 5s);
      CO_REQUIRE(ok.has_value());
      CO_REQUIRE(!ok->has_value());
      const quic::ConnectionError& here = ok->error();
      EXPECT_EQ(here.kind, quic::ConnectionError::Kind::Transport) << here.to_string();
      EXPECT_FALSE(here.remote);
      EXPECT_EQ(here.code, e.code) << here.to_string();
      if (c.at_hello) {
        EXPECT_EQ(here.reason, "") << here.to_string();
      }
      host.ep.close(0, "");
    }));
  }
}

TEST(Connection, ClosingTheEndpointReachesEveryPhoneAndDroppingAConnectionClosesIt) {
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    Host host = start_host(io);
    const auto to = host.addr(asio::ip::address_v4::loopback());
    auto a = co_await TestPhone::connect(io.get_executor(), to);
    auto b = co_await TestPhone::connect(io.get_executor(), to);
    auto c = co_await TestPhone::connect(io.get_executor(), to);
    CO_REQUIRE(a && b && c);
    auto ca = co_await accept_established(host.ep);
    auto cb = co_await accept_established(host.ep);
    auto cc = co_await accept_established(host.ep);
    CO_REQUIRE(ca && cb && cc);
    EXPECT_EQ(host.ep.connection_count(), 3u);

    // The last handle of a connection gone: closed with code 0.
    cc.reset();
    auto why = co_await within(c->connection().closed(), 5s);
    CO_REQUIRE(why.has_value());
    EXPECT_EQ(why->kind, quic::ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(why->code, 0u);

    host.ep.close(0, "stop");
    for (TestPhone* p : {&*a, &*b}) {
      auto w = co_await within(p->connection().closed(), 5s);
      CO_REQUIRE(w.has_value());
      EXPECT_EQ(w->kind, quic::ConnectionError::Kind::ApplicationClosed);
      EXPECT_EQ(w->reason, "stop");
    }
    co_await host.ep.wait_idle();
    EXPECT_EQ(host.ep.connection_count(), 0u);
    EXPECT_EQ(ca->close_reason()->kind, quic::ConnectionError::Kind::LocallyClosed);
  }));
}

// ---------------------------------------------------------------------------------------------------------
// Streams

TEST(Streams, UnidirectionalStreamsToThePhoneArriveWholeAndInOrder) {
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    Host host = start_host(io);
    auto ends = co_await connect_phone(io, host.ep, host.addr(asio::ip::address_v4::loopback()));
    CO_REQUIRE(ends.has_value());
    auto& [phone, conn] = *ends;
    const std::vector<Bytes> sent{pattern(10, 1), pattern(1 << 20, 2), Bytes{}};
    for (const Bytes& b : sent) {
      auto s = co_await conn.open_uni();
      CO_REQUIRE(s.has_value());
      CO_REQUIRE((co_await s->write(std::span<const uint8_t>(b))).has_value());
      CO_REQUIRE(s->finish().has_value());
      EXPECT_FALSE(s->finish().has_value());  // once only
      auto done = co_await within(s->delivered(), 10s);
      CO_REQUIRE(done.has_value());
      EXPECT_TRUE(done->has_value());
    }
    for (const Bytes& want : sent) {
      auto got = co_await within(phone.read_next_uni(), 10s);
      CO_REQUIRE(got && got->has_value());
      EXPECT_EQ(**got, want);
    }
    // Path MTU discovery has raised packets above the first 1,200 bytes (loopback carries far more): datagrams
    // of more than 1,200 bytes fit now.
    auto max = conn.max_datagram_size();
    CO_REQUIRE(max.has_value());
    EXPECT_GT(*max, 1200u);
  }));
}

TEST(Streams, ThePhonesOwnStreamsReachTheHost) {
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    Host host = start_host(io);
    auto ends = co_await connect_phone(io, host.ep, host.addr(asio::ip::address_v4::loopback()));
    CO_REQUIRE(ends.has_value());
    auto& [phone, conn] = *ends;

    // An input stream written whole and ended.
    auto input = co_await phone.connection().open_uni();
    CO_REQUIRE(input.has_value());
    const Bytes data = pattern(100'000, 7);
    CO_REQUIRE((co_await input->write(Bytes(data))).has_value());
    CO_REQUIRE(input->finish().has_value());
    auto in = co_await within(conn.accept_uni(), 5s);
    CO_REQUIRE(in && in->has_value());
    Bytes got, buf(4096);
    for (;;) {
      auto n = co_await (*in)->read(buf);
      CO_REQUIRE(n.has_value());
      if (*n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    EXPECT_EQ(got, data);

    // A stream the phone resets: the reader hears the code.
    auto doomed = co_await phone.connection().open_uni();
    CO_REQUIRE(doomed.has_value());
    CO_REQUIRE((co_await doomed->write(pattern(10, 1))).has_value());
    auto seen = co_await within(conn.accept_uni(), 5s);
    CO_REQUIRE(seen && seen->has_value());
    doomed->reset(9);
    for (;;) {
      auto n = co_await within((*seen)->read(buf), 5s);
      CO_REQUIRE(n.has_value());
      if (n->has_value()) continue;  // bytes that came before the reset
      EXPECT_EQ(n->error().kind, quic::StreamError::Kind::Reset);
      EXPECT_EQ(n->error().code, 9u);
      break;
    }
  }));
}

// What the fairness case below shares between its coroutines.
struct BulkAndFrames {
  size_t bulk = 0;
  size_t bulk_read = 0;  // by the phone
  bool bulk_done = false;
  std::vector<size_t> overtaken;  // bulk bytes the phone read while one frame went there and back
  std::vector<double> ms;
  int wrong = 0;
};

quic::Task<bool> send_bulk(quic::Connection conn, BulkAndFrames& run) {
  auto s = co_await conn.open_uni();
  if (!s) co_return false;
  const Bytes chunk = pattern(1 << 20, 4);
  for (size_t at = 0; at < run.bulk; at += chunk.size()) {
    if (!co_await s->write(std::span<const uint8_t>(chunk))) co_return false;
  }
  co_return s->finish().has_value() && (co_await s->delivered()).has_value();
}

quic::Task<void> receive_bulk(quic::Connection conn, BulkAndFrames& run) {
  auto r = co_await conn.accept_uni();
  if (r) {
    Bytes buf(1 << 20);
    for (;;) {
      auto n = co_await r->read(buf);
      if (!n || *n == 0) break;
      run.bulk_read += *n;
    }
  }
  run.bulk_done = true;
}

quic::Task<bool> read_exactly(quic::RecvStream& r, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = co_await r.read(out.subspan(got));
    if (!n || *n == 0) co_return false;
    got += *n;
  }
  co_return true;
}

quic::Task<void> echo_frames(quic::BiStream control) {
  Bytes frame(16);
  while (co_await read_exactly(control.recv, frame)) {
    if (!co_await control.send.write(Bytes(frame))) co_return;
  }
}

quic::Task<void> ping_during_bulk(quic::BiStream control, BulkAndFrames& run) {
  Bytes back(16);
  for (uint8_t i = 0; !run.bulk_done; ++i) {
    co_await sleep_for(5ms);
    if (run.bulk_read == 0) continue;
    const size_t before = run.bulk_read;
    const auto t0 = std::chrono::steady_clock::now();
    if (!co_await control.send.write(Bytes(16, i))) co_return;
    if (!co_await read_exactly(control.recv, back)) co_return;
    if (back != Bytes(16, i)) ++run.wrong;
    run.overtaken.push_back(run.bulk_read - before);
    run.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
}

// A bulk transfer on a unidirectional stream and small frames on the control stream of the same connection:
// each frame gets its turn for the send window at once and overtakes the queued bulk data, so its echo comes back
// while the phone has read little more of the bulk stream than what was already on its way. Measured in bytes of
// the bulk stream, not in time, so that a loaded machine changes nothing. The host's send window is small here so
// that a writer starved of its turn would wait for most of the transfer.
TEST(Streams, ControlFramesAreNotStarvedByABulkTransfer) {
  constexpr uint64_t kWindow = 2 << 20;
  quic::TransportSettings ts;
  ts.send_window = kWindow;
  BulkAndFrames run;
#if defined(__SANITIZE_ADDRESS__)
  run.bulk = 24 << 20;
#else
  run.bulk = 100 << 20;
#endif
  ASSERT_TRUE(run_loop(
      [&](asio::io_context& io) -> quic::Task<void> {
        using namespace asio::experimental::awaitable_operators;
        Host host = start_host(io, ts);
        auto ends = co_await connect_phone(io, host.ep, host.addr(asio::ip::address_v4::loopback()));
        CO_REQUIRE(ends.has_value());
        auto control = co_await ends->phone.connection().open_bi();
        CO_REQUIRE(control.has_value());
        CO_REQUIRE((co_await control->send.write(Bytes(1, 0))).has_value());
        auto host_control = co_await within(ends->conn.accept_bi(), 5s);
        CO_REQUIRE(host_control && host_control->has_value());
        Bytes first(1);
        const bool opened = co_await read_exactly((*host_control)->recv, first);
        CO_REQUIRE(opened);
        asio::co_spawn(io, echo_frames(*control), asio::detached);
        const bool sent = co_await (send_bulk(ends->conn, run) && receive_bulk(ends->phone.connection(), run) &&
                                    ping_during_bulk(**host_control, run));
        EXPECT_TRUE(sent);
      },
      120s));
  EXPECT_EQ(run.bulk_read, run.bulk);
  EXPECT_EQ(run.wrong, 0);
  ASSERT_GE(run.overtaken.size(), 3u);
  std::sort(run.overtaken.begin(), run.overtaken.end());
  std::sort(run.ms.begin(), run.ms.end());
  std::cout << run.overtaken.size() << " tramas: el teléfono leyó " << (run.overtaken[run.overtaken.size() / 2] >> 10)
            << " KiB (mediana) y " << (run.overtaken.back() >> 10) << " KiB (máximo) del flujo masivo mientras; "
            << run.ms[run.ms.size() / 2] << " ms (mediana), " << run.ms.back() << " ms (máximo)\n";
  EXPECT_LE(run.overtaken[run.overtaken.size() / 2], 2 * kWindow);
  EXPECT_LE(run.overtaken.back(), 3 * kWindow);
}

// A write started later (co_spawn) on a temporary copy of the stream with a temporary buffer: by the time it
// runs both are gone, and it sends what was given all the same.
TEST(Streams, AWriteStartedLaterKeepsItsStreamAndItsBuffer) {
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    Host host = start_host(io);
    auto ends = co_await connect_phone(io, host.ep, host.addr(asio::ip::address_v4::loopback()));
    CO_REQUIRE(ends.has_value());
    auto& [phone, conn] = *ends;
    auto s = co_await conn.open_uni();
    CO_REQUIRE(s.has_value());
    const Bytes want = pattern(300'000, 9);
    auto task = quic::SendStream(*s).write(Bytes(want));
    // What the freed buffer held is written over before the write runs.
    std::vector<Bytes> reuse;
    for (int i = 0; i < 4; ++i) reuse.emplace_back(want.size(), uint8_t{0xEE});
    std::optional<bool> wrote;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, std::expected<void, quic::StreamError> r) {
      wrote = !e && r.has_value();
    });
    while (!wrote) co_await sleep_for(1ms);
    EXPECT_TRUE(*wrote);
    CO_REQUIRE(s->finish().has_value());
    auto got = co_await within(phone.read_next_uni(), 10s);
    CO_REQUIRE(got && got->has_value());
    EXPECT_EQ(**got, want);
  }));
}

// A phone that stops reading a display's stream: the host's sender learns it instead of waiting for ever.
TEST(Streams, ASenderLearnsThatThePhoneStoppedTheStream) {
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    Host host = start_host(io);
    auto ends = co_await connect_phone(io, host.ep, host.addr(asio::ip::address_v4::loopback()));
    CO_REQUIRE(ends.has_value());
    auto& [phone, conn] = *ends;
    auto s = co_await conn.open_uni();
    CO_REQUIRE(s.has_value());
    // More than the phone's 8 MiB stream window: the end cannot be delivered while the phone does not read.
    CO_REQUIRE((co_await s->write(pattern(12 << 20, 3))).has_value());
    CO_REQUIRE(s->finish().has_value());
    auto r = co_await within(phone.connection().accept_uni(), 5s);
    CO_REQUIRE(r && r->has_value());
    Bytes buf(1000);
    CO_REQUIRE((co_await (*r)->read(buf)).has_value());
    (*r)->stop(7);
    auto d = co_await within(s->delivered(), 10s);
    CO_REQUIRE(d.has_value());
    CO_REQUIRE(!d->has_value());
    EXPECT_EQ(d->error().kind, quic::StreamError::Kind::Stopped) << d->error().to_string();
    EXPECT_EQ(d->error().code, 7u);
    // Writing more is refused with the same reason.
    auto w = co_await s->write(pattern(10, 1));
    EXPECT_FALSE(w.has_value());
  }));
}

// ---------------------------------------------------------------------------------------------------------
// Datagrams

quic::Task<void> echo_datagrams(quic::Connection conn) {
  for (;;) {
    auto d = co_await conn.read_datagram();
    if (!d) co_return;
    (void)conn.send_datagram(*d);
  }
}

TEST(Datagrams, AThousandEchoed) {
  for (const auto& fam : families()) {
    SCOPED_TRACE(fam.name);
    ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
      Host host = start_host(io);
      auto ends = co_await connect_phone(io, host.ep, host.addr(fam.loopback));
      CO_REQUIRE(ends.has_value());
      auto& [phone, conn] = *ends;
      asio::co_spawn(io, echo_datagrams(conn), asio::detached);

      size_t echoed = 0, resent = 0;
      for (uint32_t seq = 0; seq < 1000; ++seq) {
        Bytes d = pattern(20 + seq % 200, static_cast<uint8_t>(seq));
        std::memcpy(d.data(), &seq, sizeof seq);
        // Datagrams may be lost: one that does not come back in time is sent again.
        for (int attempt = 0; attempt < 5; ++attempt) {
          CO_REQUIRE(phone.send_datagram(d).has_value());
          auto back = co_await within(phone.read_datagram(), 2s);
          if (back && back->has_value() && **back == d) {
            ++echoed;
            break;
          }
          ++resent;
        }
      }
      EXPECT_EQ(echoed, 1000u);
      EXPECT_LE(resent, 10u);
      phone.close(0, "");
      co_await conn.closed();
    }));
  }
}

// The send buffer keeps the newest 2,000 bytes: 30 datagrams of 100 bytes handed over at once leave as the
// last 20.
TEST(Datagrams, TheSendBufferDropsTheOldest) {
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    Host host = start_host(io);
    auto ends = co_await connect_phone(io, host.ep, host.addr(asio::ip::address_v4::loopback()));
    CO_REQUIRE(ends.has_value());
    auto& [phone, conn] = *ends;
    for (uint8_t i = 0; i < 30; ++i) CO_REQUIRE(phone.send_datagram(Bytes(100, i)).has_value());
    std::vector<uint8_t> firsts;
    for (int i = 0; i < 20; ++i) {
      auto d = co_await within(conn.read_datagram(), 5s);
      CO_REQUIRE(d && d->has_value());
      firsts.push_back((**d)[0]);
    }
    std::vector<uint8_t> want;
    for (uint8_t i = 10; i < 30; ++i) want.push_back(i);
    EXPECT_EQ(firsts, want);
    auto extra = co_await within(conn.read_datagram(), 200ms);
    EXPECT_FALSE(extra.has_value());
  }));
}

TEST(Datagrams, TheLargestThatFitsArrivesAndALargerOneIsDroppedWithADebugLine) {
  DebugLines log;
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    Host host = start_host(io);
    auto ends = co_await connect_phone(io, host.ep, host.addr(asio::ip::address_v4::loopback()));
    CO_REQUIRE(ends.has_value());
    auto& [phone, conn] = *ends;
    auto max = conn.max_datagram_size();
    CO_REQUIRE(max.has_value());
    EXPECT_GE(*max, 1100u);  // a 1,200-byte packet carries it even before the path grows
    EXPECT_LE(*max, 1452u);
    const Bytes fits = pattern(*max, 5);
    CO_REQUIRE(conn.send_datagram(fits).has_value());
    auto got = co_await within(phone.read_datagram(), 5s);
    CO_REQUIRE(got && got->has_value());
    EXPECT_EQ(**got, fits);
    max = conn.max_datagram_size();  // the path may have grown meanwhile
    CO_REQUIRE(max.has_value());
    const auto too_big = conn.send_datagram(pattern(*max + 1, 6));
    CO_REQUIRE(!too_big.has_value());
    EXPECT_EQ(too_big.error(), quic::DatagramError::TooLarge);
  }));
  bool logged = false;
  for (const auto& line : log.lines()) logged |= line.find("descartado") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Work handed over from a thread that is not the run time's: datagrams directly, stream writes as a posted task.
TEST(CrossThread, DatagramsAndPostedStreamWork) {
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    Host host = start_host(io);
    auto ends = co_await connect_phone(io, host.ep, host.addr(asio::ip::address_v4::loopback()));
    CO_REQUIRE(ends.has_value());
    auto& [phone, conn] = *ends;
    // Stream data goes through the connection's run time: the other thread posts a task there.
    std::thread sender([c = conn] {
      for (uint8_t i = 0; i < 50; ++i) (void)c.send_datagram(Bytes(20, i));  // 1,000 bytes: within the buffer
      asio::co_spawn(
          c.executor(),
          [c]() mutable -> quic::Task<void> {
            auto s = co_await c.open_uni();
            if (!s) co_return;
            (void)co_await s->write(Bytes(3, 7));
            (void)s->finish();
          },
          asio::detached);
    });
    sender.join();
    for (uint8_t i = 0; i < 50; ++i) {
      auto d = co_await within(phone.read_datagram(), 5s);
      CO_REQUIRE(d && d->has_value());
      EXPECT_EQ(**d, Bytes(20, i));
    }
    auto posted = co_await within(phone.read_next_uni(), 5s);
    CO_REQUIRE(posted && posted->has_value());
    EXPECT_EQ(**posted, Bytes(3, 7));
    conn.close(0, "");
  }));
}

// ---------------------------------------------------------------------------------------------------------
// Admission: how many handshakes and connections a server takes on

// `n` Initial packets of distinct connections, as a phone would send them first: caught on a socket that never
// answers.
quic::Task<std::vector<Bytes>> initial_packets(asio::io_context& io, size_t n) {
  asio::ip::udp::socket sink(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto ep = quic::Endpoint::client(io.get_executor(), asio::ip::address_v4::any());
  auto config = tls::client_config(tls::ClientIdentity{}, {});
  std::vector<quic::Connection> dialled;
  for (size_t i = 0; i < n; ++i) {
    auto c = ep->connect({asio::ip::address_v4::loopback(), sink.local_endpoint().port()}, *config);
    if (c) dialled.push_back(std::move(*c));
  }
  std::vector<Bytes> out;
  std::vector<Bytes> seen_ids;
  Bytes buf(65'536);
  while (out.size() < n) {
    const size_t len = co_await sink.async_receive(asio::buffer(buf), asio::use_awaitable);
    if (len < 7 || 6 + size_t{buf[5]} > len) continue;
    Bytes id(buf.begin() + 6, buf.begin() + 6 + buf[5]);  // the destination connection ID of a long header
    if (std::find(seen_ids.begin(), seen_ids.end(), id) != seen_ids.end()) continue;
    seen_ids.push_back(std::move(id));
    out.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(len));
  }
  for (auto& c : dialled) c.close(0, "");
  co_return out;
}

quic::Task<bool> until_idle(quic::Endpoint ep) {
  co_await ep.wait_idle();
  co_return true;
}

size_t lines_with(DebugLines& log, std::string_view text) {
  size_t n = 0;
  for (const auto& l : log.lines()) n += l.find(text) != std::string::npos;
  return n;
}

// Handshakes that never go on (a peer sends its Initial packet and nothing more): the server keeps at most the
// limit of them per address (dropping the Initial packets past it with a debug line) and, past the limit in
// total, closes the oldest stalled handshake to make room; it ends the others at the handshake deadline. Past the
// limit of connections the oldest connection the application has not vouched for is closed for a newcomer; when
// every one is vouched for, the newcomer gets no answer at all.
TEST(Admission, StalledHandshakesAreCappedAndEndAtTheDeadline) {
  DebugLines log;
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    quic::TransportSettings ts;
    ts.handshake_timeout = 300ms;
    auto config = tls::server_config(host_identity(), ts);
    CO_REQUIRE(config.has_value());
    config->limits.max_handshakes_per_address = 2;
    config->limits.max_handshakes = 3;
    config->limits.max_connections = 4;
    auto ep = udp::endpoint(io.get_executor(), 0, std::move(*config));
    CO_REQUIRE(ep.has_value());
    const asio::ip::udp::endpoint server(asio::ip::address_v4::loopback(), ep->local_address().port);

    auto initials = co_await within(initial_packets(io, 5), 10s);
    CO_REQUIRE(initials.has_value());
    asio::ip::udp::socket a(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    asio::ip::udp::socket b(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.2"), 0));
    // Three from one address (one past its limit), then two from another (one past the total).
    for (size_t i = 0; i < 5; ++i) (i < 3 ? a : b).send_to(asio::buffer((*initials)[i]), server);
    const auto made_room = [&] { return lines_with(log, "para hacer sitio: demasiados saludos"); };
    for (int i = 0; i < 2000 && (lines_with(log, "paquete inicial de") < 1 || made_room() < 1); ++i)
      co_await sleep_for(5ms);
    EXPECT_EQ(lines_with(log, "desde esa dirección (2)"), 1u);
    EXPECT_EQ(lines_with(log, "paquete inicial de"), 1u);
    EXPECT_EQ(made_room(), 1u);
    EXPECT_EQ(ep->connection_count(), 3u);

    // The oldest handshake ended when it made room; the others end at the deadline, and the accept loop learns
    // how each one ended.
    for (int i = 0; i < 4; ++i) {
      auto c = co_await within(ep->accept(), 5s);
      CO_REQUIRE(c && *c);
      auto done = co_await within((*c)->established(), 5s);
      CO_REQUIRE(done.has_value());
      CO_REQUIRE(!done->has_value());
      EXPECT_EQ(done->error().kind,
                i == 0 ? quic::ConnectionError::Kind::LocallyClosed : quic::ConnectionError::Kind::TimedOut);
    }
    auto idle = co_await within(until_idle(*ep), 5s);
    CO_REQUIRE(idle.has_value());

    // Room again: phones connect, up to the limit of connections. The application vouches for all but the last.
    const quic::SocketAddress to{asio::ip::address_v4::loopback(), ep->local_address().port};
    std::vector<Ends> phones;
    for (int i = 0; i < 4; ++i) {
      auto e = co_await connect_phone(io, *ep, to);
      CO_REQUIRE(e.has_value());
      if (i < 3) e->conn.vouch();
      phones.push_back(std::move(*e));
    }
    // A fifth takes the place of the one nobody vouched for.
    auto fifth = co_await connect_phone(io, *ep, to);
    CO_REQUIRE(fifth.has_value());
    auto dropped = co_await within(phones[3].conn.closed(), 5s);
    CO_REQUIRE(dropped.has_value());
    EXPECT_EQ(dropped->kind, quic::ConnectionError::Kind::LocallyClosed);
    EXPECT_EQ(lines_with(log, "para hacer sitio: demasiadas conexiones"), 1u);

    // With every connection vouched for, a newcomer gets no answer.
    fifth->conn.vouch();
    PhoneOptions late;
    late.transport.handshake_timeout = 500ms;
    auto sixth = co_await TestPhone::connect(io.get_executor(), to, late);
    CO_REQUIRE(!sixth.has_value());
    EXPECT_EQ(sixth.error().kind, quic::ConnectionError::Kind::TimedOut);
    EXPECT_GE(lines_with(log, "demasiadas conexiones (4)"), 1u);
    ep->close(0, "");
  }));
}

// ---------------------------------------------------------------------------------------------------------
// Idle time-out and keep-alive (time-outs shortened through the settings)

TEST(Idle, WithoutKeepAliveBothSidesTimeOut) {
  quic::TransportSettings ts;
  ts.max_idle_timeout = 1000ms;
  ts.keep_alive_interval = 0ms;
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    Host host = start_host(io, ts);
    PhoneOptions opts;
    opts.transport = ts;
    auto ends = co_await connect_phone(io, host.ep, host.addr(asio::ip::address_v4::loopback()), std::move(opts));
    CO_REQUIRE(ends.has_value());
    auto& [phone, conn] = *ends;
    auto host_end = co_await within(conn.closed(), 15s);
    auto phone_end = co_await within(phone.connection().closed(), 15s);
    CO_REQUIRE(host_end && phone_end);
    EXPECT_EQ(host_end->kind, quic::ConnectionError::Kind::TimedOut);
    EXPECT_EQ(phone_end->kind, quic::ConnectionError::Kind::TimedOut);
  }));
}

TEST(Idle, TheHostsKeepAliveHoldsAQuietConnection) {
  quic::TransportSettings host_ts;
  host_ts.max_idle_timeout = 1500ms;
  host_ts.keep_alive_interval = 250ms;
  quic::TransportSettings phone_ts = host_ts;
  phone_ts.keep_alive_interval = 0ms;
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    Host host = start_host(io, host_ts);
    PhoneOptions opts;
    opts.transport = phone_ts;
    auto ends = co_await connect_phone(io, host.ep, host.addr(asio::ip::address_v4::loopback()), std::move(opts));
    CO_REQUIRE(ends.has_value());
    auto& [phone, conn] = *ends;
    co_await sleep_for(4s);  // well past the idle time-out of both sides
    EXPECT_FALSE(conn.close_reason().has_value());
    EXPECT_FALSE(phone.connection().close_reason().has_value());
    CO_REQUIRE(phone.send_datagram(Bytes{1, 2, 3}).has_value());
    auto d = co_await within(conn.read_datagram(), 5s);
    CO_REQUIRE(d && d->has_value());
    EXPECT_EQ(**d, (Bytes{1, 2, 3}));
  }));
}

// ---------------------------------------------------------------------------------------------------------
// Two phones on one endpoint, the host on its own thread.

quic::Task<void> serve_pings(quic::Connection conn) {
  auto control = co_await conn.accept_bi();
  if (!control) co_return;
  while (auto m = co_await host::read_phone_msg(control->recv)) {
    if (auto* ping = std::get_if<pm::Ping>(&*m)) {
      if (!co_await framed::write_msg(control->send, HostMsg(hm::Pong{ping->value}))) co_return;
    }
  }
  (void)control->send.finish();
  (void)co_await control->send.delivered();
}

TEST(TwoPhones, AreServedAtOnceOnOneEndpoint) {
  std::promise<uint16_t> port;
  auto port_ready = port.get_future();
  std::thread host_thread([&] {
    EXPECT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
      using namespace asio::experimental::awaitable_operators;
      Host host = start_host(io);
      port.set_value(host.ep.local_address().port);
      auto a = co_await accept_established(host.ep);
      auto b = co_await accept_established(host.ep);
      CO_REQUIRE(a && b);
      EXPECT_NE(tls::peer_fingerprint(*a), tls::peer_fingerprint(*b));
      co_await (serve_pings(*a) && serve_pings(*b));
    }));
  });
  const uint16_t p = port_ready.get();
  const auto fams = families();
  EXPECT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    const asio::ip::address second = fams.back().loopback;  // [::1] when there is one
    auto a = co_await TestPhone::connect(io.get_executor(), {asio::ip::address_v4::loopback(), p});
    auto b = co_await TestPhone::connect(io.get_executor(), {second, p});
    CO_REQUIRE(a && b);
    CO_REQUIRE((co_await a->open_control()).has_value());
    CO_REQUIRE((co_await b->open_control()).has_value());
    CO_REQUIRE((co_await b->send(PhoneMsg(pm::Ping{2}))).has_value());
    CO_REQUIRE((co_await a->send(PhoneMsg(pm::Ping{1}))).has_value());
    auto pa = co_await within(a->read_host_msg(), 5s);
    auto pb = co_await within(b->read_host_msg(), 5s);
    CO_REQUIRE(pa && *pa && pb && *pb);
    EXPECT_EQ(**pa, HostMsg(hm::Pong{1}));
    EXPECT_EQ(**pb, HostMsg(hm::Pong{2}));
    CO_REQUIRE(a->finish_control().has_value());
    CO_REQUIRE(b->finish_control().has_value());
    auto ea = co_await within(a->read_host_msg(), 5s);  // the host ends its half too
    auto eb = co_await within(b->read_host_msg(), 5s);
    EXPECT_TRUE(ea && !*ea);
    EXPECT_TRUE(eb && !*eb);
  }));
  host_thread.join();
}

// ---------------------------------------------------------------------------------------------------------
// The dual-stack socket

TEST(DualStack, AFreePortTakesBothFamiliesOnOneSocket) {
  auto s = udp::dual_stack(0);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_NE(s->local_port(), 0);
  if (!ipv6_loopback_available()) GTEST_SKIP() << "[::1] no está disponible en esta máquina";
  EXPECT_TRUE(s->is_ipv6());
  const uint16_t port = s->local_port();
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto config = tls::server_config(host_identity());
    auto ep = quic::Endpoint::server(io.get_executor(), s->release(), std::move(*config));
    CO_REQUIRE(ep.has_value());
    auto ends = co_await connect_phone(io, *ep, {asio::ip::address_v4::loopback(), port});
    CO_REQUIRE(ends.has_value());
    auto& [phone, conn] = *ends;
    // An IPv4 phone reached through the IPv6 socket shows as an IPv4-mapped address.
    const auto remote = conn.remote_address().ip;
    CO_REQUIRE(remote.is_v6());
    EXPECT_TRUE(remote.to_v6().is_v4_mapped());
    EXPECT_EQ(remote.to_v6().to_v4(), asio::ip::address_v4::loopback());
  }));
}

TEST(DualStack, APortTakenForIPv6OnlyFallsBackToIPv4) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "[::1] no está disponible en esta máquina";
  // Another socket holds the port for IPv6 alone.
  base::Fd v6only{::socket(AF_INET6, SOCK_DGRAM, 0)};
  ASSERT_GE(v6only.get(), 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(v6only.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(v6only.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t len = sizeof any;
  ASSERT_EQ(::getsockname(v6only.get(), reinterpret_cast<sockaddr*>(&any), &len), 0);
  const uint16_t port = ntohs(any.sin6_port);

  auto s = udp::dual_stack(port);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_FALSE(s->is_ipv6());
  EXPECT_EQ(s->local_port(), port);

  // Now both families are taken: the IPv4 error is what comes back.
  auto taken = udp::dual_stack(port);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message, std::strerror(EADDRINUSE));

  // The host runs on the IPv4 socket.
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto config = tls::server_config(host_identity());
    auto ep = quic::Endpoint::server(io.get_executor(), s->release(), std::move(*config));
    CO_REQUIRE(ep.has_value());
    EXPECT_TRUE(ep->local_address().ip.is_v4());
    auto ends = co_await connect_phone(io, *ep, {asio::ip::address_v4::loopback(), port});
    CO_REQUIRE(ends.has_value());
  }));
  v6only.reset();
}

TEST(DualStack, TheEndpointNeedsARunTimeAndThenOpensNoSocket) {
  auto probe = udp::dual_stack(0);
  ASSERT_TRUE(probe.has_value());
  const uint16_t port = probe->local_port();
  probe = udp::Socket();  // free the port again
  auto config = tls::server_config(host_identity());
  ASSERT_TRUE(config.has_value());
  auto ep = udp::endpoint(quic::Executor{}, port, *config);
  ASSERT_FALSE(ep.has_value());
  EXPECT_EQ(ep.error().kind, base::ErrorKind::Internal);
  EXPECT_EQ(ep.error().message, "no hay un entorno de ejecución asíncrono");
  EXPECT_TRUE(udp::dual_stack(port).has_value());  // nothing was left bound
}

}  // namespace
