#pragma once
// Frames on the phone link's streams: a u32 little-endian length, then that many payload bytes. This module
// holds the length rule every stream reader applies, the readers and writers bound to a QUIC stream (they only
// move bytes and apply the rule) and the phone link's monotonic microsecond clock.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "quon_remote/msg.hpp"
#include "quon_remote_net/quic.hpp"

namespace quon_remote_net::framed {

// The longest payload a reader accepts (32 MiB); exactly this many bytes is accepted.
inline constexpr uint32_t MAX_FRAME = 33'554'432;
inline constexpr size_t LEN_BYTES = 4;

// Why a frame could not be read.
struct FrameError {
  enum class Kind {
    TooLarge,  // the prefix announced more than MAX_FRAME; nothing more was read
    Torn,      // the stream ended inside a frame (in its length prefix or its payload)
    Stream,    // the transport failed; `text` is its own description
  };

  Kind kind = Kind::Stream;
  uint64_t len = 0;  // TooLarge: the announced length; Torn: the bytes the frame part needed
  uint64_t got = 0;  // Torn: the bytes that arrived
  std::string text;  // Stream

  static FrameError too_large(uint64_t len) { return {Kind::TooLarge, len, 0, {}}; }
  static FrameError torn(uint64_t got, uint64_t len) { return {Kind::Torn, len, got, {}}; }
  static FrameError stream(std::string text) { return {Kind::Stream, 0, 0, std::move(text)}; }

  // TooLarge reads as the wire error "mensaje de {} B: pasa el máximo".
  std::string to_string() const;

  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// What a frame's length prefix says. `prefix` holds the prefix bytes that arrived: all four, or fewer when the
// stream ended there. None is the end-of-stream mark (the stream ended cleanly before the frame's first byte);
// otherwise the payload length to read, at most MAX_FRAME. One to three bytes is a torn frame.
std::expected<std::optional<uint32_t>, FrameError> frame_len(std::span<const uint8_t> prefix);

// Writes the whole buffer to the stream (waiting while the connection's send window is full); gives the
// stream's error as text. It neither finishes nor resets the stream.
quic::Task<std::expected<void, std::string>> write_frame(quic::SendStream& stream, std::span<const uint8_t> buf);

// The message as one frame (quon_remote::wire::encode), written with write_frame.
quic::Task<std::expected<void, std::string>> write_msg(quic::SendStream& stream, const quon_remote::msg::HostMsg& m);

// One frame's payload; none is the end-of-stream mark (the stream ended cleanly before the frame's first byte).
// An announced length above MAX_FRAME is refused before a payload byte is read. The payload buffer grows as
// bytes arrive, so a peer pays with real bytes for the memory it makes this side hold.
quic::Task<std::expected<std::optional<std::vector<uint8_t>>, FrameError>> read_frame(quic::RecvStream& stream);

// Microseconds of `clock` since the first call in the process (the epoch is taken once, from the first caller's
// clock, and shared by all threads); 0 if the clock reads before the epoch. Every phone-link time is on this
// scale.
uint64_t mono_us(base::Clock& clock);

}  // namespace quon_remote_net::framed
