/*
 * Converts integers and floats to and from byte sequences one byte at a time, so the result
 * depends neither on the host's byte order nor on the alignment of the pointer. Each value passes
 * through the unsigned integer of its own size, where the shifts are done, and is bit-cast to or
 * from T. The get_ forms check the length and then call the unchecked loads; the put_ forms grow a
 * vector and then call the stores.
 */
#pragma once
// Little- and big-endian loads and stores over byte spans.
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace base {

template <class T>
concept Scalar = std::integral<T> || std::floating_point<T>;

namespace detail {
template <size_t N>
struct UInt;
template <>
struct UInt<1> {
  using type = uint8_t;
};
template <>
struct UInt<2> {
  using type = uint16_t;
};
template <>
struct UInt<4> {
  using type = uint32_t;
};
template <>
struct UInt<8> {
  using type = uint64_t;
};
template <class T>
using UIntOf = typename UInt<sizeof(T)>::type;
}  // namespace detail

// Unchecked: the caller has checked that sizeof(T) bytes are there.
template <Scalar T>
inline T load_le(const uint8_t* p) {
  using U = detail::UIntOf<T>;
  U v = 0;
  // Each byte is widened to U before the shift; as a plain int it could not be shifted by 32 or
  // more for an 8-byte T.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  return std::bit_cast<T>(v);
}

template <Scalar T>
inline T load_be(const uint8_t* p) {
  using U = detail::UIntOf<T>;
  U v = 0;
  // Bytes 12 34 (hex) give 0x12 first, then 0x12 << 8 | 0x34 = 0x1234.
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<U>((v << 8) | p[i]);
  return std::bit_cast<T>(v);
}

template <Scalar T>
inline void store_le(uint8_t* p, T value) {
  auto v = std::bit_cast<detail::UIntOf<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <Scalar T>
inline void store_be(uint8_t* p, T value) {
  auto v = std::bit_cast<detail::UIntOf<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) p[sizeof(T) - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}

// Checked: none when the span is too short for a T at `offset`.
template <Scalar T>
inline std::optional<T> get_le(std::span<const uint8_t> s, size_t offset) {
  // Subtracting only once offset is known to lie within the span avoids a wrap, which offset +
  // sizeof(T) could suffer for a huge offset.
  if (offset > s.size() || s.size() - offset < sizeof(T)) return std::nullopt;
  return load_le<T>(s.data() + offset);
}

template <Scalar T>
inline std::optional<T> get_be(std::span<const uint8_t> s, size_t offset) {
  if (offset > s.size() || s.size() - offset < sizeof(T)) return std::nullopt;
  return load_be<T>(s.data() + offset);
}

// 24-bit two's-complement and unsigned values, as some sensors pack them.
inline int32_t load_le_i24(const uint8_t* p) {
  uint32_t v = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
  // Bit 23 moves into the sign bit and the arithmetic right shift copies it down: FF FF FF becomes
  // 0xFFFFFF00, then -1.
  return static_cast<int32_t>(v << 8) >> 8;
}
inline uint32_t load_le_u24(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
}

template <Scalar T>
inline void put_le(std::vector<uint8_t>& out, T value) {
  size_t at = out.size();
  // Growing may move the storage, so the write address is taken from data() afterwards.
  out.resize(at + sizeof(T));
  store_le(out.data() + at, value);
}

template <Scalar T>
inline void put_be(std::vector<uint8_t>& out, T value) {
  size_t at = out.size();
  out.resize(at + sizeof(T));
  store_be(out.data() + at, value);
}

}  // namespace base
