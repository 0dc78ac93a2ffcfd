/*
 * Checks the rule that cuts a byte stream into frames, a 4-byte little-endian length followed by
 * that many bytes, and the microsecond clock reading. frame_len sees only the prefix, so walk adds
 * the payload step and reports the complete frames plus the error, if one ended the stream.
 * Streams are built from literal bytes and from the real wire encoder, which holds encoder and
 * splitter to one format. The clock test races four threads over one shared maximum.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "quon_remote/msg.hpp"
#include "quon_remote/wire.hpp"
#include "quon_remote_net/framed.hpp"

namespace {

using namespace quon_remote_net::framed;
using Bytes = std::vector<uint8_t>;

// Lowest byte first: 33'554'433 is 0x02000001 and gives 01 00 00 02.
Bytes le32_bytes(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

TEST(FrameLen, PrefixRule) {
  struct Case {
    const char* what;
    Bytes prefix;
    std::expected<std::optional<uint32_t>, FrameError> want;
  };
  // An empty optional is a regular end at a frame boundary, while 0 is a real frame without
  // payload. The two must stay distinct, or an empty frame would end a reader's loop.
  const Case cases[] = {
      {"stream ended before the frame", {}, std::optional<uint32_t>{}},
      {"ended after one length byte", {0x05}, std::unexpected(FrameError::torn(1, 4))},
      {"ended two bytes into the length", {0x05, 0x00}, std::unexpected(FrameError::torn(2, 4))},
      {"ended after three length bytes", {0x05, 0x00, 0x00}, std::unexpected(FrameError::torn(3, 4))},
      {"length 0 is a frame", le32_bytes(0), std::optional<uint32_t>{0}},
      {"length 5", le32_bytes(5), std::optional<uint32_t>{5}},
      {"exactly the limit", le32_bytes(33'554'432), std::optional<uint32_t>{33'554'432}},
      {"one past the limit", le32_bytes(33'554'433), std::unexpected(FrameError::too_large(33'554'433))},
      {"u32 max", le32_bytes(UINT32_MAX), std::unexpected(FrameError::too_large(UINT32_MAX))},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_len(c.prefix), c.want) << c.what;
}

TEST(FrameLen, ErrorTexts) {
  EXPECT_EQ(FrameError::too_large(33'554'433).to_string(), "mensaje de 33554433 B: pasa el máximo");
  EXPECT_EQ(FrameError::torn(2, 4).to_string(), "el flujo terminó dentro de un mensaje (2 de 4 B)");
  EXPECT_EQ(FrameError::stream("flujo reiniciado por el otro lado (código 7)").to_string(),
            "flujo reiniciado por el otro lado (código 7)");
}

// How a stream reader walks a stream with the rule: prefix, then payload, until the end mark or an error.
struct Walk {
  std::vector<Bytes> payloads;
  std::optional<FrameError> error;
};

Walk walk(const Bytes& stream) {
  Walk w;
  size_t at = 0;
  for (;;) {
    // At the end of the stream n is 0, so frame_len gets an empty span and gives the empty
    // optional that ends the loop.
    const size_t n = std::min(LEN_BYTES, stream.size() - at);
    auto len = frame_len(std::span(stream).subspan(at, n));
    at += n;
    if (!len) {
      w.error = len.error();
      return w;
    }
    if (!*len) return w;
    // A payload cut short is not stored: with length 3 and two bytes left, got is 2 and the walk
    // ends with torn(2, 3).
    const size_t got = std::min<size_t>(**len, stream.size() - at);
    if (got < **len) {
      w.error = FrameError::torn(got, **len);
      return w;
    }
    w.payloads.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + got));
    at += got;
  }
}

TEST(FrameLen, StreamsOfFrames) {
  Bytes stream = quon_remote::wire::encode(quon_remote::msg::phone_msg::Ping{300});
  const Bytes bye = quon_remote::wire::encode(quon_remote::msg::phone_msg::Bye{});
  stream.insert(stream.end(), bye.begin(), bye.end());

  // Two complete frames, then a clean end: both payloads and no error.
  auto w = walk(stream);
  // The length prefix is not part of a payload. 300 is the varint AC 02: the low seven bits 0x2C
  // with the continuation bit, then 300 >> 7 = 2.
  EXPECT_EQ(w.payloads, (std::vector<Bytes>{{0x0C, 0xAC, 0x02}, {0x0D}}));
  EXPECT_FALSE(w.error);

  // Ending two bytes into the next length prefix is an error after the complete frames.
  Bytes torn = stream;
  torn.insert(torn.end(), {0x03, 0x00});
  w = walk(torn);
  EXPECT_EQ(w.payloads.size(), 2u);
  EXPECT_EQ(w.error, FrameError::torn(2, 4));

  // Ending inside a payload.
  w = walk(Bytes{0x03, 0x00, 0x00, 0x00, 0x0C, 0xAC});
  EXPECT_EQ(w.error, FrameError::torn(2, 3));

  // An oversized announcement stops the walk before any payload byte is taken.
  Bytes big = le32_bytes(33'554'433);
  big.push_back(0x0D);
  w = walk(big);
  EXPECT_TRUE(w.payloads.empty());
  EXPECT_EQ(w.error, FrameError::too_large(33'554'433));
}

TEST(MonoUs, NeverGoesBackwardsAcrossThreads) {
  // Each reading must be at least every reading any thread published before it was taken.
  std::atomic<uint64_t> latest{mono_us(base::system_clock())};
  std::atomic<bool> backwards{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20'000; ++i) {
        const uint64_t seen = latest.load(std::memory_order_acquire);
        const uint64_t now = mono_us(base::system_clock());
        if (now < seen) backwards = true;
        uint64_t cur = seen;
        // A failed exchange reloads cur, so the loop ends once latest has reached now, whichever
        // thread raised it.
        while (cur < now && !latest.compare_exchange_weak(cur, now, std::memory_order_acq_rel)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(backwards.load());
  EXPECT_GT(latest.load(), 0u);
}

}  // namespace
