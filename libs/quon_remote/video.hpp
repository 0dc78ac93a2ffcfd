#pragma once
// A display's video stream from the host: back-to-back video messages, each a u32 little-endian length, one
// serialised StreamHead and a raw payload that carries no length of its own.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "quon_remote/msg.hpp"
#include "quon_remote/region.hpp"
#include "quon_remote/serial.hpp"

namespace quon_remote::video {

// One tile of a Tiles message: its place in the frame and the byte length of its PNG file in the payload.
struct TileHead {
  region::Rect rect;
  uint32_t len = 0;
  friend bool operator==(const TileHead&, const TileHead&) = default;
  template <class S, serial::Is<TileHead> R>
  friend void fields(S& s, R& r) {
    s(r.rect, r.len);
  }
};

namespace stream_head {

// Always the first message of a stream; its payload is empty.
struct Open {
  uint32_t display = 0;
  msg::Codec codec = msg::Codec::H264;
  uint16_t width = 0;
  uint16_t height = 0;
  friend bool operator==(const Open&, const Open&) = default;
  template <class S, serial::Is<Open> R>
  friend void fields(S& s, R& r) {
    s(r.display, r.codec, r.width, r.height);
  }
};

// One coded picture in the Open coding.
struct Frame {
  uint32_t seq = 0;
  bool key = false;
  uint32_t age = 0;                 // microseconds from capture to this message
  std::vector<region::Rect> dirty;  // changed since the previous frame; empty for a key or whole-frame change
  friend bool operator==(const Frame&, const Frame&) = default;
  template <class S, serial::Is<Frame> R>
  friend void fields(S& s, R& r) {
    s(r.seq, r.key, r.age, r.dirty);
  }
};

// PNG files of the tiles, back to back in the order of `tiles`.
struct Tiles {
  uint32_t seq = 0;
  std::vector<TileHead> tiles;
  friend bool operator==(const Tiles&, const Tiles&) = default;
  template <class S, serial::Is<Tiles> R>
  friend void fields(S& s, R& r) {
    s(r.seq, r.tiles);
  }
};

}  // namespace stream_head

using StreamHead = std::variant<stream_head::Open, stream_head::Frame, stream_head::Tiles>;

// One video message: the length (head and payload together, as a wrapping 32-bit sum), the head, the payload.
// Nothing compares the length with the frame limit on this side.
std::vector<uint8_t> encode_message(const StreamHead& head, std::span<const uint8_t> payload);

}  // namespace quon_remote::video
