/*
 * Serialises the link's message types into length-prefixed frames, reads phone messages back and
 * words the errors. The encode overloads all go through one template, so they share one layout.
 */
#include "quon_remote/wire.hpp"

#include <fmt/format.h>

#include "base/bytes.hpp"

namespace quon_remote::wire {

namespace {

template <class M>
std::vector<uint8_t> frame(const M& m) {
  std::vector<uint8_t> out;
  out.reserve(64);  // most messages fit: one allocation
  // Room for the length, which is known only after the Writer has appended the message: a 10-byte
  // message gives 14 bytes in all, with 10 stored in front.
  out.resize(4);
  serial::Writer(out).put(m);
  base::store_le<uint32_t>(out.data(), static_cast<uint32_t>(out.size() - 4));
  return out;
}

}  // namespace

std::string WireError::to_string() const {
  switch (kind) {
    case Kind::Decode:
      return fmt::format("mensaje ilegible: {}", detail);
    case Kind::TooLarge:
      return fmt::format("mensaje de {} B: pasa el máximo", len);
  }
  return {};
}

std::vector<uint8_t> encode(const msg::HostMsg& m) { return frame(m); }
std::vector<uint8_t> encode(const msg::PhoneMsg& m) { return frame(m); }
std::vector<uint8_t> encode(const msg::HostDatagram& m) { return frame(m); }
std::vector<uint8_t> encode(const msg::PointerDatagram& m) { return frame(m); }
std::vector<uint8_t> encode(const msg::InputMsg& m) { return frame(m); }

std::expected<msg::PhoneMsg, WireError> decode(std::span<const uint8_t> payload) {
  return decode_as<msg::PhoneMsg>(payload);
}

}  // namespace quon_remote::wire
