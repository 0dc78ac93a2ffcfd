#pragma once
// Whole messages of the phone link as bytes. encode gives a frame: four bytes of little-endian u32 length, then
// the serialised message; datagrams carry the same four-byte length in front of the message. decode reads one
// payload (the bytes after the length).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "quon_remote/msg.hpp"
#include "quon_remote/serial.hpp"

namespace quon_remote::wire {

struct WireError {
  enum class Kind {
    Decode,    // the serialiser's description of what was wrong
    TooLarge,  // a frame announced more than the frame limit
  };

  Kind kind = Kind::Decode;
  std::string detail;  // Decode
  uint64_t len = 0;    // TooLarge: the announced length

  static WireError decode(std::string detail) { return {Kind::Decode, std::move(detail), 0}; }
  static WireError too_large(uint64_t len) { return {Kind::TooLarge, {}, len}; }

  // "mensaje ilegible: {}" / "mensaje de {} B: pasa el máximo"
  std::string to_string() const;

  friend bool operator==(const WireError&, const WireError&) = default;
};

// Cannot fail; checks no size limit.
std::vector<uint8_t> encode(const msg::HostMsg& m);
std::vector<uint8_t> encode(const msg::PhoneMsg& m);
std::vector<uint8_t> encode(const msg::HostDatagram& m);
std::vector<uint8_t> encode(const msg::PointerDatagram& m);
std::vector<uint8_t> encode(const msg::InputMsg& m);

// Reads one value of M from the start of `payload`; bytes left over after it are ignored.
template <class M>
std::expected<M, WireError> decode_as(std::span<const uint8_t> payload) {
  serial::Reader r(payload);
  M m{};
  r.get(m);
  if (!r.ok()) return std::unexpected(WireError::decode(r.error()));
  return m;
}

// A control frame's payload from the phone.
std::expected<msg::PhoneMsg, WireError> decode(std::span<const uint8_t> payload);

}  // namespace quon_remote::wire
