// The audio sender's packets on a loopback phone, and a display session's audio over the fake platform's
// 440 Hz tone.
#include "quon_remote_net/audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "quon_remote/wire.hpp"
#include "quon_remote_net/testing/loop.hpp"
#include "quon_remote_net/testing/opus_decoder.hpp"
#include "quon_remote_net/testing/phone.hpp"
#include "quon_remote_net/testing/session_host.hpp"
#include "quon_remote_net/tls.hpp"
#include "quon_remote_net/udp.hpp"

namespace {

using namespace quon_remote_net;
using namespace std::chrono_literals;
using quon_remote_net::testing::run_loop;
using quon_remote_net::testing::SessionHost;
using quon_remote_net::testing::TestPhone;
using quon_remote_net::testing::until;
using quon_remote_net::testing::within;
namespace msg = quon_remote::msg;
namespace pm = quon_remote::msg::phone_msg;
namespace hm = quon_remote::msg::host_msg;
namespace hd = quon_remote::msg::host_datagram;

// The pitch checks accept 10 Hz either side of this.
constexpr double kToneHz = 440.0;
constexpr float kToneLevel = 0.25f;  // the fake platform's tone

// `frames` stereo frames of the tone, from frame `first` on.
std::vector<float> tone(size_t first, size_t frames) {
  // The sample index is absolute, so calls for adjoining ranges join without a phase jump:
  // tone(240, 240) goes on exactly where tone(0, 240) stopped. A jump would add sign changes and
  // upset the pitch that listen() measures.
  std::vector<float> out;
  for (size_t i = first; i < first + frames; ++i) {
    const auto v = static_cast<float>(kToneLevel * std::sin(2.0 * std::numbers::pi * kToneHz * double(i) / 48'000.0));
    // Left and right get the same value, interleaved, so the result holds twice as many floats as
    // frames: 240 frames give 480.
    out.push_back(v);
    out.push_back(v);
  }
  return out;
}

std::optional<hd::Audio> as_audio(const std::vector<uint8_t>& bytes) {
  // The empty check has to come first, since bytes[0] is read right after it.
  if (bytes.empty() || bytes[0] != 0) return std::nullopt;  // tag 0: Audio
  auto d = quon_remote::wire::decode_as<msg::HostDatagram>(bytes);
  if (!d || !std::holds_alternative<hd::Audio>(*d)) return std::nullopt;
  return std::get<hd::Audio>(*d);
}

// Waits up to 10 s for one datagram. A timeout, a failed read and a datagram of another kind all
// come back as nullopt; the other datagram is consumed rather than skipped, so callers need Audio
// to be the very next one.
quic::Task<std::optional<hd::Audio>> next_audio(TestPhone& p) {
  auto d = co_await within(p.read_datagram(), 10s);
  if (!d || !*d) co_return std::nullopt;
  co_return as_audio(**d);
}

// The left channel's frequency from its sign changes, and its peak.
struct Heard {
  double hz = 0;
  float peak = 0;
};
// Takes interleaved stereo at 48 kHz and needs at least one frame, or the division below is 0/0. A
// sine changes sign twice per cycle, so half the changes over the duration is the frequency:
// 12,000 frames last 0.25 s, and 220 changes make 110 cycles, or 440 Hz. One change more or less
// moves the result by 2 Hz.
Heard listen(const std::vector<float>& stereo) {
  Heard h;
  size_t changes = 0;
  // Steps over the left samples, each compared with the next one, so the last frame has no partner
  // and does not count towards the peak either.
  for (size_t i = 0; i + 2 < stereo.size(); i += 2) {
    changes += (stereo[i] < 0) != (stereo[i + 2] < 0);
    h.peak = std::max(h.peak, std::fabs(stereo[i]));
  }
  h.hz = double(changes) / 2.0 / (double(stereo.size() / 2) / 48'000.0);
  return h;
}

// One encoder and one decoder serve all 60 packets, because the codec carries state from each
// packet to the next.
TEST(AudioCodec, EncodesFiveMillisecondsIntoOnePacketTheDecoderPlaysBack) {
  auto enc = audio::codec::Encoder::create();
  ASSERT_TRUE(enc) << enc.error().message;
  ASSERT_TRUE(enc->set_bitrate(128'000));
  EXPECT_EQ(enc->channels(), 2);
  quon_remote_net::testing::AudioDecoder dec;
  std::vector<float> heard;
  for (size_t k = 0; k < 60; ++k) {
    const auto pcm = tone(k * 240, 240);
    // A span of fixed extent requires the count to equal PACKET_SAMPLES; pcm holds 240 frames of
    // two channels, 480 floats.
    auto packet = enc->encode(std::span<const float, audio::codec::PACKET_SAMPLES>(pcm.data(), pcm.size()));
    ASSERT_TRUE(packet) << packet.error().message;
    ASSERT_FALSE(packet->empty());
    ASSERT_LE(packet->size(), audio::codec::MAX_PACKET);
    const auto out = dec.decode(*packet);
    ASSERT_EQ(out.size(), 480u);
    // The first 10 packets (50 ms) are left out so that the codec's start does not blur the
    // measurement. The other 50 make the 0.25 s that listen() judges.
    if (k >= 10) heard.insert(heard.end(), out.begin(), out.end());
  }
  const Heard h = listen(heard);
  EXPECT_NEAR(h.hz, kToneHz, 10.0);
  EXPECT_NEAR(h.peak, kToneLevel, 0.05f);
}

const tls::Identity& identity() {
  static const tls::Identity id = *tls::Identity::generate();
  return id;
}

// The pushes do not line up with the 240-frame packets, so samples stay behind between calls and
// each packet must carry the time of its own first sample. 500 frames fill two packets and leave
// 20 frames (40 samples); each later push of 240 again completes one packet and leaves 20.
TEST(AudioSender, PacketTimesFollowTheSamplesAndSeqCountsFromOne) {
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    auto config = tls::server_config(identity());
    CO_REQUIRE(config);
    // Port 0 lets the system choose a free one; the phone reads it back from local_address().
    auto ep = udp::endpoint(io.get_executor(), 0, std::move(*config));
    CO_REQUIRE(ep);
    auto phone =
        co_await TestPhone::connect(io.get_executor(), {asio::ip::address_v4::loopback(), ep->local_address().port});
    CO_REQUIRE(phone);
    auto accepted = co_await within(ep->accept(), 10s);
    CO_REQUIRE(accepted && *accepted);
    quic::Connection conn = std::move(**accepted);
    CO_REQUIRE(co_await conn.established());

    auto sender = audio::Sender::create();
    CO_REQUIRE(sender);
    host::AudioStats stats;
    // The times lie seconds apart although 500 frames last only about 10.4 ms, so a packet stamped
    // from the wrong push cannot pass by rounding.
    constexpr uint64_t T = 7'000'000, U = 9'123'456, V = 12'000'000;
    struct Push {
      size_t frames;
      uint64_t ts;
      std::vector<std::pair<uint32_t, uint64_t>> sent;  // seq, pts
    } pushes[] = {
        {500, T, {{1, T}, {2, T + 5'000}}},             // 40 samples kept, their time T + 10,000
        {240, U, {{3, T + 10'000}}},                    // the kept samples lead: their time, not U
        {240, V, {{4, U + 220 * 1'000'000 / 48'000}}},  // the 40 left of U's call: U + 4,583
    };
    // Counts the frames pushed so far, which keeps the tone continuous across pushes.
    size_t frame = 0;
    for (const auto& push : pushes) {
      const auto pcm = tone(frame, push.frames);
      frame += push.frames;
      sender->push(pcm, push.ts, conn, stats);
      for (const auto& [seq, pts] : push.sent) {
        auto a = co_await next_audio(*phone);
        CO_REQUIRE(a);
        EXPECT_EQ(a->seq, seq);
        EXPECT_EQ(a->pts_us, pts);
        EXPECT_FALSE(a->data.empty());
      }
    }
    // Two packets from the first push and one from each of the other two.
    EXPECT_EQ(stats.packets, 4u);

    // The phone's connection closes: pushes still count their packets, send nothing and fail nowhere.
    phone->close(0, "fin");
    (void)co_await within(conn.closed(), 10s);
    // With the 20 frames left over, 960 make 980: four more packets, 20 frames over again, and so
    // a count of 8 below.
    const auto pcm = tone(frame, 960);
    sender->push(pcm, V + 10'000, conn, stats);
    EXPECT_EQ(stats.packets, 8u);
    // Both a timeout and a failed read mean that nothing arrived.
    auto after = co_await within(phone->read_datagram(), 100ms);
    EXPECT_TRUE(!after || !*after);
  }));
}

// ---- audio in a display session ----

quic::Task<std::optional<msg::HostMsg>> next_audio_msg(TestPhone& p) {
  // Returns whichever host message comes next, not just audio ones; the tests also read Pong
  // through it. A timeout or the end of the stream gives nullopt, which makes the callers'
  // comparison fail instead of dereferencing nothing.
  auto m = co_await within(p.read_host_msg(), 10s);
  if (!m) co_return std::nullopt;
  co_return *m;
}

const msg::PhoneMsg kAudioOn = pm::Audio{{msg::AudioCodec::Opus}};
// An empty codec list asks for audio to stop.
const msg::PhoneMsg kAudioOff = pm::Audio{{}};

TEST(AudioSession, OpusToneReachesThePhoneAndARestartCountsFromOne) {
  SessionHost host;
  auto& fake = host.platform();
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    const auto hello = SessionHost::hello();
    auto p = co_await host.open_session(io.get_executor(), &hello, 3);
    CO_REQUIRE(p);
    co_await p->send(kAudioOn);
    // The format is spelled out here while later checks use audio::FORMAT, so a change to that
    // constant shows up in this test.
    EXPECT_EQ(co_await next_audio_msg(*p), msg::HostMsg(hm::AudioFormat{msg::AudioCodec::Opus, 48'000, 2, 240}));
    EXPECT_EQ(fake.running_audio(), 1u);

    quon_remote_net::testing::AudioDecoder dec;
    std::vector<float> heard;
    for (uint32_t k = 0; k < 60; ++k) {
      CO_REQUIRE(fake.deliver_audio(1) == 1);
      auto a = co_await next_audio(*p);
      CO_REQUIRE(a);
      EXPECT_EQ(a->seq, k + 1);
      // Each packet lasts 5 ms, so the times step by 5,000 µs: the last one, k = 59, has
      // 1,295,000.
      EXPECT_EQ(a->pts_us, 1'000'000 + uint64_t(k) * 5'000);  // from the fake's start time
      const auto out = dec.decode(a->data);
      if (k >= 10) heard.insert(heard.end(), out.begin(), out.end());
    }
    const Heard h = listen(heard);
    EXPECT_NEAR(h.hz, kToneHz, 10.0);
    EXPECT_NEAR(h.peak, kToneLevel, 0.05f);

    // Audio again: a new capture with a new sender.
    co_await p->send(kAudioOn);
    EXPECT_EQ(co_await next_audio_msg(*p), msg::HostMsg(quon_remote_net::audio::FORMAT));
    // Still one, so the new capture replaced the old one instead of joining it.
    EXPECT_EQ(fake.running_audio(), 1u);
    for (uint32_t k = 0; k < 3; ++k) {
      CO_REQUIRE(fake.deliver_audio(1) == 1);
      auto a = co_await next_audio(*p);
      CO_REQUIRE(a);
      // The first capture had reached 60; a sender carried over would send 61 here.
      EXPECT_EQ(a->seq, k + 1);
    }
    co_await p->send(kAudioOff);
    EXPECT_EQ(co_await next_audio_msg(*p), msg::HostMsg(hm::AudioStopped{}));
    EXPECT_EQ(fake.running_audio(), 0u);
    EXPECT_EQ(co_await quon_remote_net::testing::say_bye(*p), msg::ByeReason::None);
  }));
}

TEST(AudioSession, EmptyRequestWhileOffAndFailedStartAnswerAudioStopped) {
  SessionHost host;
  auto& fake = host.platform();
  quon_remote_net::testing::HostLog log;
  struct Case {
    const char* name;
    std::optional<std::string> failure;
    const msg::PhoneMsg* request;
    const char* line;  // the Info line it logs, if any
  } cases[] = {
      {"empty while off", std::nullopt, &kAudioOff, nullptr},
      {"start fails", "sin tarjeta de sonido", &kAudioOn, "sin sonido: sin tarjeta de sonido"},
  };
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    const auto hello = SessionHost::hello();
    auto p = co_await host.open_session(io.get_executor(), &hello, 3);
    CO_REQUIRE(p);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Set before the request goes out, because the start that the request triggers is what has
      // to fail.
      fake.fail_audio(c.failure);
      co_await p->send(*c.request);
      EXPECT_EQ(co_await next_audio_msg(*p), msg::HostMsg(hm::AudioStopped{}));
      // Messages arrive in order, so a Pong right after AudioStopped shows that there was no
      // second answer and that the session lives on after a failed start.
      co_await p->send(pm::Ping{9});
      EXPECT_EQ(co_await next_audio_msg(*p), msg::HostMsg(hm::Pong{9}));
      EXPECT_EQ(fake.running_audio(), 0u);
      if (c.line) {
        const auto lines = log.lines();
        // The whole line has to match: the fixed prefix followed by the failure's own text.
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
      }
    }
    EXPECT_EQ(co_await quon_remote_net::testing::say_bye(*p), msg::ByeReason::None);
  }));
}

TEST(AudioSession, OverlappingStartsKeepOneCaptureAndTheSessionsEndStopsAll) {
  SessionHost host;
  auto& fake = host.platform();
  ASSERT_TRUE(run_loop([&](asio::io_context& io) -> quic::Task<void> {
    const auto hello = SessionHost::hello();
    auto p = co_await host.open_session(io.get_executor(), &hello, 3);
    CO_REQUIRE(p);
    // Two requests while the first start still waits: one capture, one AudioFormat.
    fake.hold_audio_starts(true);
    co_await p->send(kAudioOn);
    co_await p->send(kAudioOn);
    // Both starts must be waiting before they are released; otherwise the first could finish
    // before the second request is handled, and nothing would overlap.
    CO_REQUIRE(co_await until([&] { return fake.audio_starts_waiting() == 2; }));
    fake.hold_audio_starts(false);
    EXPECT_EQ(co_await next_audio_msg(*p), msg::HostMsg(quon_remote_net::audio::FORMAT));
    // AudioFormat may arrive before the surplus start has been dealt with, so the counts are
    // awaited rather than checked at once.
    CO_REQUIRE(co_await until([&] { return fake.running_audio() == 1 && fake.audio_starts_waiting() == 0; }));
    // A second AudioFormat would be read here in place of the Pong.
    co_await p->send(pm::Ping{3});
    EXPECT_EQ(co_await next_audio_msg(*p), msg::HostMsg(hm::Pong{3}));
    EXPECT_EQ(fake.running_audio(), 1u);
    EXPECT_EQ(fake.deliver_audio(1), 1u);
    auto a = co_await next_audio(*p);
    CO_REQUIRE(a);
    EXPECT_EQ(a->seq, 1u);

    // A start still waiting when the session ends: its capture is dropped once it comes.
    fake.hold_audio_starts(true);
    co_await p->send(kAudioOn);
    CO_REQUIRE(co_await until([&] { return fake.audio_starts_waiting() == 1; }));
    EXPECT_EQ(fake.running_audio(), 0u);  // the request stopped the running one
    EXPECT_EQ(co_await quon_remote_net::testing::say_bye(*p), msg::ByeReason::None);
  }));
  // The held start is released only after the session has gone, so its capture arrives with no
  // session left to use it.
  ASSERT_TRUE(host.wait_disconnected());
  fake.hold_audio_starts(false);
  ASSERT_TRUE(run_loop([&](asio::io_context&) -> quic::Task<void> {
    // The waiting count alone would not do: a capture that came late and was kept would still be
    // counted as running.
    EXPECT_TRUE(co_await until([&] { return fake.audio_starts_waiting() == 0 && fake.running_audio() == 0; }));
  }));
}

}  // namespace
