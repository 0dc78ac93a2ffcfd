// A stream's send queue: span writes copied into pooled buffers, what the QUIC library is handed, and the
// buffers coming back once acknowledged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include <asio/io_context.hpp>

#include "quon_remote_net/quic_core.hpp"

namespace {

using quon_remote_net::quic::Bytes;
using quon_remote_net::quic::detail::kWriteShare;
using quon_remote_net::quic::detail::StreamCore;
using quon_remote_net::quic::detail::TxArena;
using quon_remote_net::quic::detail::TxBuf;

// Buffers as the connection hands them out: from the pool when it has one, otherwise new (counted).
struct Pool {
  std::vector<Bytes> free;
  size_t fresh = 0;

  TxBuf take() {
    if (free.empty()) {
      ++fresh;
      Bytes b;
      b.reserve(kWriteShare);
      return TxBuf(std::move(b));
    }
    Bytes b = std::move(free.back());
    free.pop_back();
    b.clear();
    return TxBuf(std::move(b));
  }
  void recycle(TxBuf b) { free.push_back(std::move(b.heap())); }
};

std::vector<uint8_t> queue_pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), seed);
  return v;
}

// Admits everything queued and hands it to "the library": the bytes fill() gives, marked as sent.
std::vector<uint8_t> send_all(StreamCore& s) {
  s.tx_allowed = s.tx_end;
  std::vector<uint8_t> out;
  for (;;) {
    ngtcp2_vec v[8];
    uint64_t total = 0;
    const size_t n = s.fill(v, 8, &total);
    if (total == 0) break;
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), v[i].base, v[i].base + v[i].len);
    s.advance(total);
  }
  return out;
}

TEST(SendQueue, SpanWritesFillBuffersAndEveryByteGoesOutOnceInOrder) {
  asio::io_context io;
  StreamCore s(nullptr, 2, io.get_executor());
  Pool pool;
  const auto take = [&pool] { return pool.take(); };

  // Small writes share a buffer; what was sent before a write is not handed out again, what comes after is.
  std::vector<uint8_t> expect;
  std::vector<uint8_t> got;
  for (size_t k = 0; k < 5; ++k) {
    const auto w = queue_pattern(70'000 + 1'000 * k, static_cast<uint8_t>(k));
    s.append_copy(w, take);
    expect.insert(expect.end(), w.begin(), w.end());
    if (k % 2 == 1) {
      const auto sent = send_all(s);
      got.insert(got.end(), sent.begin(), sent.end());
    }
  }
  const auto rest = send_all(s);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, expect);
  EXPECT_EQ(s.tx_end, expect.size());
  EXPECT_EQ(pool.fresh, (expect.size() + kWriteShare - 1) / kWriteShare);  // buffers filled, none half empty
  for (size_t i = 0; i + 1 < s.tx.size(); ++i) EXPECT_EQ(s.tx[i].size(), kWriteShare);

  // An owned buffer is sent as it is, and a span write after it never writes into it.
  Bytes owned = queue_pattern(1'000, 9);
  owned.reserve(4'096);
  const uint8_t* where = owned.data();
  s.push(std::move(owned));
  const auto after = queue_pattern(500, 77);
  s.append_copy(after, take);
  const auto sent = send_all(s);
  std::vector<uint8_t> want = queue_pattern(1'000, 9);
  want.insert(want.end(), after.begin(), after.end());
  EXPECT_EQ(sent, want);
  ASSERT_GE(s.tx.size(), 2u);
  EXPECT_EQ(s.tx[s.tx.size() - 2].data(), where);
  EXPECT_EQ(s.tx[s.tx.size() - 2].size(), 1'000u);
}

TEST(SendQueue, SteadyTransferTakesEveryBufferFromThePool) {
  asio::io_context io;
  StreamCore s(nullptr, 2, io.get_executor());
  Pool pool;
  const auto take = [&pool] { return pool.take(); };
  const auto write = queue_pattern(1 << 20, 3);
  constexpr uint64_t kInFlight = 8 << 20;  // what stays unacknowledged, as a send window would

  size_t fresh_after_warmup = 0;
  for (size_t w = 0; w < 64; ++w) {
    if (w == 16) fresh_after_warmup = pool.fresh;
    // Written in pieces as room frees up, as writers do when their turn comes.
    for (size_t at = 0; at < write.size(); at += 65'536) {
      s.append_copy(std::span<const uint8_t>(write).subspan(at, 65'536), take);
      send_all(s);
      if (s.tx_sent > kInFlight) s.on_acked(s.tx_sent - kInFlight, [&pool](TxBuf b) { pool.recycle(std::move(b)); });
    }
  }
  EXPECT_EQ(pool.fresh, fresh_after_warmup);
  EXPECT_LE(pool.fresh, kInFlight / kWriteShare + 2);
  s.on_acked(s.tx_sent, [&pool](TxBuf b) { pool.recycle(std::move(b)); });
  EXPECT_EQ(s.tx_acked, s.tx_end);
  EXPECT_EQ(s.tx.size(), s.tx_head);  // every buffer went back
  EXPECT_EQ(pool.free.size(), pool.fresh);
}

// The arena hands out distinct whole pieces up to its count, none past it, and a piece given back comes out
// again; a stream sends from its pieces exactly what was written.
TEST(SendQueue, ArenaPiecesAreDistinctReusedAndCarryTheBytes) {
  constexpr size_t kPieces = 12;  // 3 MiB: not a whole number of large pages
  TxArena arena;
  std::vector<uint8_t*> pieces;
  for (size_t i = 0; i < kPieces; ++i) {
    uint8_t* p = arena.take(kPieces);
    ASSERT_NE(p, nullptr);
    std::memset(p, static_cast<int>(i), kWriteShare);  // the whole piece is writable
    pieces.push_back(p);
  }
  EXPECT_EQ(arena.take(kPieces), nullptr);
  auto sorted = pieces;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 1; i < sorted.size(); ++i) EXPECT_GE(sorted[i] - sorted[i - 1], static_cast<ptrdiff_t>(kWriteShare));
  for (size_t i = 0; i < kPieces; ++i) EXPECT_EQ(pieces[i][kWriteShare - 1], static_cast<uint8_t>(i));
  arena.give_back(pieces[5]);
  EXPECT_EQ(arena.take(kPieces), pieces[5]);
  for (uint8_t* p : pieces) arena.give_back(p);

  asio::io_context io;
  StreamCore s(nullptr, 2, io.get_executor());
  const auto take = [&arena] { return TxBuf(arena.take(kPieces), kWriteShare); };
  std::vector<uint8_t> expect;
  for (size_t k = 0; k < 6; ++k) {
    const auto w = queue_pattern(200'000 + 7 * k, static_cast<uint8_t>(k));
    s.append_copy(w, take);
    expect.insert(expect.end(), w.begin(), w.end());
  }
  EXPECT_EQ(send_all(s), expect);
  size_t back = 0;
  s.on_acked(s.tx_sent, [&](TxBuf b) {
    ASSERT_NE(b.piece(), nullptr);
    arena.give_back(b.piece());
    ++back;
  });
  EXPECT_EQ(back, (expect.size() + kWriteShare - 1) / kWriteShare);
}

}  // namespace
