/*
 * Reads and writes length-prefixed messages on QUIC streams and supplies the link's microsecond
 * time. read_frame collects the prefix, lets frame_len judge it, then reads the payload; the
 * writers send bytes that already carry their prefix.
 */
#include "quon_remote_net/framed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/bytes.hpp"
#include "quon_remote/wire.hpp"

namespace quon_remote_net::framed {

std::string FrameError::to_string() const {
  switch (kind) {
    case Kind::TooLarge:
      return quon_remote::wire::WireError::too_large(len).to_string();
    case Kind::Torn:
      return fmt::format("el flujo terminó dentro de un mensaje ({} de {} B)", got, len);
    case Kind::Stream:
      return text;
  }
  return text;
}

std::expected<std::optional<uint32_t>, FrameError> frame_len(std::span<const uint8_t> prefix) {
  if (prefix.empty()) return std::nullopt;
  if (prefix.size() < LEN_BYTES) return std::unexpected(FrameError::torn(prefix.size(), LEN_BYTES));
  const auto len = base::load_le<uint32_t>(prefix.data());
  if (len > MAX_FRAME) return std::unexpected(FrameError::too_large(len));
  return len;
}

quic::Task<std::expected<void, std::string>> write_frame(quic::SendStream& stream, std::span<const uint8_t> buf) {
  auto r = co_await stream.write(buf);
  if (!r) co_return std::unexpected(r.error().to_string());
  co_return std::expected<void, std::string>{};
}

quic::Task<std::expected<void, std::string>> write_msg(quic::SendStream& stream, const quon_remote::msg::HostMsg& m) {
  // The encoded bytes are a temporary that lives until this co_await completes, so they outlast
  // the write.
  auto r = co_await stream.write(quon_remote::wire::encode(m));
  if (!r) co_return std::unexpected(r.error().to_string());
  co_return std::expected<void, std::string>{};
}

quic::Task<std::expected<std::optional<std::vector<uint8_t>>, FrameError>> read_frame(quic::RecvStream& stream) {
  using Out = std::expected<std::optional<std::vector<uint8_t>>, FrameError>;
  std::array<uint8_t, LEN_BYTES> prefix{};
  size_t got = 0;
  while (got < LEN_BYTES) {
    auto n = co_await stream.read(std::span(prefix).subspan(got));
    if (!n) co_return Out(std::unexpected(FrameError::stream(n.error().to_string())));
    // A read of 0 bytes is the stream's end; frame_len then tells a clean end (got 0) from a torn
    // prefix (got 1 to 3).
    if (*n == 0) break;
    got += *n;
  }
  auto len = frame_len(std::span(prefix).first(got));
  if (!len) co_return Out(std::unexpected(len.error()));
  if (!*len) co_return Out(std::nullopt);

  // The buffer grows with what has arrived (doubling from 64 KiB), never with what was announced.
  constexpr size_t kFirstStep = 65'536;
  // A length of 0 skips the loop and gives an empty payload, which differs from the none of a
  // finished stream.
  const size_t want = **len;
  std::vector<uint8_t> payload;
  size_t have = 0;
  while (have < want) {
    // For 200,000 bytes the buffer goes 65,536, 131,072, 200,000. It grows whenever it is full, so
    // the span offered to read is not empty and a result of 0 can only mean the end.
    if (have == payload.size()) payload.resize(have + std::min(want - have, std::max(kFirstStep, have)));
    auto n = co_await stream.read(std::span(payload).subspan(have));
    if (!n) co_return Out(std::unexpected(FrameError::stream(n.error().to_string())));
    if (*n == 0) co_return Out(std::unexpected(FrameError::torn(have, want)));
    have += *n;
  }
  co_return Out(std::move(payload));
}

uint64_t mono_us(base::Clock& clock) {
  static const uint64_t epoch = clock.now_ns();  // initialised once, thread-safely
  const uint64_t now = clock.now_ns();
  if (now < epoch) return 0;
  const uint64_t ns = now - epoch;
  // Seconds and remainder are converted apart: 2,500,000,999 ns gives 2,000,000 + 500,000 =
  // 2,500,000 us.
  return ns / 1'000'000'000 * 1'000'000 + ns % 1'000'000'000 / 1'000;
}

}  // namespace quon_remote_net::framed
