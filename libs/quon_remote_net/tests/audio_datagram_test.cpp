// Datagram bytes, the audio sender's statistics and its window line, and a datagram reaching a phone.
#include "quon_remote_net/audio_datagram.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "quon_remote/wire.hpp"
#include "quon_remote_net/testing/loop.hpp"
#include "quon_remote_net/testing/phone.hpp"
#include "quon_remote_net/tls.hpp"
#include "quon_remote_net/udp.hpp"

namespace {

using namespace quon_remote_net;
using namespace std::chrono_literals;
using quon_remote::msg::HostDatagram;
using quon_remote_net::testing::run_loop;
using quon_remote_net::testing::TestPhone;
using quon_remote_net::testing::within;
using Bytes = std::vector<uint8_t>;
namespace hd = quon_remote::msg::host_datagram;

// Copies the float's bits and shifts them out lowest byte first, so the result does not depend on
// the machine's byte order: 1.5f is 0x3FC00000 and gives 00 00 C0 3F.
Bytes f32_le(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}

TEST(Datagram, BytesAreTheRecordWithoutTheLengthPrefix) {
  Bytes cursor{0x01, 0x01, 0x05};
  for (uint8_t b : f32_le(1.5f)) cursor.push_back(b);
  for (uint8_t b : f32_le(-2.0f)) cursor.push_back(b);
  // The echo, 300, as a varint: its low seven bits are 0x2C, with 0x80 added because more follows,
  // then the remaining 2.
  cursor.push_back(0xAC);
  cursor.push_back(0x02);
  struct Case {
    const char* name;
    HostDatagram d;
    Bytes want;
  } cases[] = {
      {"cursor", hd::Cursor{.seq = 1, .display = 5, .x = 1.5f, .y = -2.0f, .echo = 300}, cursor},
      {"audio", hd::Audio{.seq = 200, .pts_us = 0, .data = {7, 8, 9}}, {0x00, 0xC8, 0x01, 0x00, 0x03, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes got = host::datagram_bytes(c.d);
    EXPECT_EQ(got, c.want);
    const Bytes full = quon_remote::wire::encode(c.d);
    ASSERT_EQ(full.size(), got.size() + 4);
    // The prefix is little-endian and does not count itself: the audio case has 8 bytes behind 08
    // 00 00 00, 12 in all. The cast keeps the top byte's shift out of a signed int.
    const uint32_t len = full[0] | full[1] << 8 | full[2] << 16 | uint32_t(full[3]) << 24;
    EXPECT_EQ(len, got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), full.begin() + 4));
  }
}

// Collects the Info lines of the host's log target while alive.
class DatagramInfoLines {
 public:
  DatagramInfoLines() {
    // The sink is global to the process and holds a pointer to this object, so it must be cleared
    // before the object goes and two collectors cannot work at once.
    base::logger::set_sink([this](const base::logger::Record& r) {
      std::lock_guard lock(mu_);
      if (r.level == base::logger::Level::Info && r.target == "quon_remote_net::host") lines_.emplace_back(r.text);
    });
  }
  ~DatagramInfoLines() { base::logger::set_sink({}); }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // Taking also empties the list, so each check sees only the lines written since the one
    // before.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(AudioStats, OneLinePerFiveSecondWindowWithCountAndLargestGap) {
  DatagramInfoLines log;
  host::AudioStats stats;
  uint64_t t = 0;
  // Reads `t` by reference: setting `t` before a send is what moves time forward.
  const auto clock = [&] { return t; };
  const quic::Connection none;  // no connection: the statistics still count the packet
  const hd::Audio p{.seq = 1, .pts_us = 0, .data = {1}};

  // Window from 1 s: packets at 1.0, 1.02, 1.1 (gap 80 ms), 3.5 (gap 2.4 s), 5.9999 s.
  for (uint64_t at : {1'000'000, 1'020'000, 1'100'000, 3'500'000, 5'999'999}) {
    t = at;
    host::send_audio_packet(none, stats, p, clock);
  }
  // The last packet is 4,999,999 µs after the first, one microsecond short of closing the window.
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(stats.packets, 5u);
  // From 3,500,000 to 5,999,999, which beats the 2,400,000 between the third and fourth packets.
  EXPECT_EQ(stats.max_gap_us, 2'499'999u);

  // 6.0 s closes the window: six packets, largest gap 2,499,999 µs shown in whole milliseconds.
  t = 6'000'000;
  host::send_audio_packet(none, stats, p, clock);
  EXPECT_EQ(log.take(),
            std::vector<std::string>{"sonido: 6 paquetes mandados en 5 s · hueco máx entre envíos 2499 ms"});
  // The packet that closes a window is counted in it, so the next one starts at zero packets, with
  // its start at this send's time.
  EXPECT_EQ(stats.packets, 0u);
  EXPECT_EQ(stats.max_gap_us, 0u);
  EXPECT_EQ(stats.period_start_us, 6'000'000u);
  // Kept across the reset, so a silence that spans two windows is still measured in full.
  EXPECT_EQ(stats.last_send_us, 6'000'000u);

  // A single packet in the next window: its gap is the time since the packet before it.
  t = 11'250'000;
  // 5,250,000 µs after the window's start, so this one packet also closes it. The line still says
  // 5 s, although the window lasted longer.
  host::send_audio_packet(none, stats, p, clock);
  EXPECT_EQ(log.take(),
            std::vector<std::string>{"sonido: 1 paquetes mandados en 5 s · hueco máx entre envíos 5250 ms"});
}

const tls::Identity& datagram_host_identity() {
  static const tls::Identity id = *tls::Identity::generate();
  return id;
}

TEST(AudioDatagram, PhoneReceivesItAndAClosedConnectionOnlyCounts) {
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto config = tls::server_config(datagram_host_identity(), {});
    CO_REQUIRE(config.has_value());
    auto ep = udp::endpoint(io.get_executor(), 0, std::move(*config));
    CO_REQUIRE(ep.has_value());
    auto phone =
        co_await TestPhone::connect(io.get_executor(), {asio::ip::address_v4::loopback(), ep->local_address().port});
    CO_REQUIRE(phone.has_value());
    auto accepted = co_await within(ep->accept(), 10s);
    CO_REQUIRE(accepted && *accepted);
    quic::Connection conn = std::move(**accepted);
    // The handshake has to be finished before the datagram is sent, as its keys protect it.
    CO_REQUIRE((co_await conn.established()).has_value());

    host::AudioStats stats;
    uint64_t t = 100;
    const hd::Audio p{.seq = 200, .pts_us = 0, .data = {7, 8, 9}};
    host::send_audio_packet(conn, stats, p, [&] { return t; });
    auto got = co_await within(phone->read_datagram(), 10s);
    CO_REQUIRE(got && *got);
    EXPECT_EQ(**got, (Bytes{0x00, 0xC8, 0x01, 0x00, 0x03, 7, 8, 9}));

    // Waiting until the phone has seen the close makes sure that the second packet meets a
    // connection already closed.
    conn.close(0, "fin");
    (void)co_await within(phone->connection().closed(), 5s);
    t = 400;
    host::send_audio_packet(conn, stats, p, [&] { return t; });
    EXPECT_EQ(stats.packets, 2u);
    // From 100 to 400: the packet after the close still counts and still moves the last send time.
    EXPECT_EQ(stats.max_gap_us, 300u);
    EXPECT_EQ(stats.last_send_us, 400u);
  }));
}

}  // namespace
