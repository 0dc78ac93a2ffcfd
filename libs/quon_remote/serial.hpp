#pragma once
// The compact binary serialisation every phone-link message uses: fields back to back in declaration order,
// no padding, no names, no end marker. Integers of 16 bits and more are LEB128 varints, i32 is zigzag, f32 is
// four little-endian bytes, strings/bytes/lists carry a varint length, enumerations a varint index.
//
// A record lists its fields once, in a friend function template found by argument-dependent lookup:
//
//   struct Watch {
//     uint32_t display = 0;
//     uint16_t width = 0;
//     template <class S, serial::Is<Watch> R> friend void fields(S& s, R& r) { s(r.display, r.width); }
//   };
//
// The same list serves the Writer (R = const Watch) and the Reader (R = Watch), so the two directions can
// never drift apart. Empty records need no list. Variants are written as their index and then the fields of
// the alternative.
//
// The Reader treats its input as hostile: every read is bounds-checked, varints are held to their type's
// width, texts must be UTF-8, and a list reserves memory only for elements the remaining input could hold.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quon_remote::serial {

// R is the record T, const or not: the constraint of every field list.
template <class R, class T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

// An enumeration written as a varint index declares `constexpr uint32_t enum_count(E)` beside it; an index
// at or above the count is a reading error.
template <class E>
concept IndexEnum = std::is_enum_v<E> && requires(E e) {
  { enum_count(e) } -> std::convertible_to<uint32_t>;
};

// An enumeration written as one raw byte declares `constexpr bool byte_enum(E)` beside it; any byte is read.
template <class E>
concept ByteEnum = std::is_enum_v<E> && sizeof(E) == 1 && requires(E e) {
  byte_enum(e);
};

using Bytes = std::vector<uint8_t>;
using Fixed32 = std::array<uint8_t, 32>;

// A list reserves room for at most this many bytes of elements before they arrive.
inline constexpr size_t LIST_RESERVE_BYTES = 1u << 20;

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};
}  // namespace detail

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

  template <class... T>
  void operator()(const T&... v) {
    (put(v), ...);
  }

  void put_u8(uint8_t v) { out_.push_back(v); }
  void put_bool(bool v) { out_.push_back(v ? 1 : 0); }
  void put_varint(uint64_t v);
  void put_zigzag(int32_t v);
  void put_f32(float v);
  void put_str(std::string_view v);
  void put_bytes(std::span<const uint8_t> v);

  template <class T>
  void put(const T& v);

 private:
  std::vector<uint8_t>& out_;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  template <class... T>
  void operator()(T&... v) {
    (get(v), ...);
  }

  // After the first failure every read gives a default value and the description of that failure stays.
  bool ok() const { return !failed_; }
  const std::string& error() const { return error_; }
  size_t position() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }

  uint8_t get_u8();
  bool get_bool();
  // A varint of an unsigned type `bits` wide (16, 32 or 64).
  uint64_t get_varint(unsigned bits);
  int32_t get_zigzag();
  float get_f32();
  void get_str(std::string& v);
  void get_bytes(std::vector<uint8_t>& v);
  void get_fixed(std::span<uint8_t> v);

  template <class T>
  void get(T& v);

  void fail(std::string what);
  void fail_enum(uint32_t value, uint32_t count);
  void fail_tag(uint32_t tag, size_t count);

 private:
  // How many elements of E to reserve for a list announcing `n`: none when the rest of the input cannot hold
  // n elements of at least one byte, and never more than LIST_RESERVE_BYTES worth.
  template <class E>
  size_t reservation(uint64_t n) const {
    if (n > remaining()) return 0;
    constexpr size_t cap = std::max<size_t>(1, LIST_RESERVE_BYTES / sizeof(E));
    return static_cast<size_t>(std::min<uint64_t>(n, cap));
  }

  template <class V, size_t... I>
  void get_alternative(V& v, uint32_t tag, std::index_sequence<I...>) {
    ((tag == I ? get(v.template emplace<I>()) : void()), ...);
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  bool failed_ = false;
  std::string error_;
};

template <class T>
void Writer::put(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    put_bool(v);
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    put_u8(v);
  } else if constexpr (std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
    put_varint(v);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    put_zigzag(v);
  } else if constexpr (std::is_same_v<T, float>) {
    put_f32(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    put_str(v);
  } else if constexpr (std::is_same_v<T, Fixed32>) {
    out_.insert(out_.end(), v.begin(), v.end());
  } else if constexpr (std::is_same_v<T, Bytes>) {
    put_bytes(v);
  } else if constexpr (detail::IsVector<T>::value) {
    put_varint(v.size());
    for (const auto& e : v) put(e);
  } else if constexpr (IndexEnum<T>) {
    put_varint(static_cast<uint32_t>(v));
  } else if constexpr (ByteEnum<T>) {
    put_u8(static_cast<uint8_t>(v));
  } else if constexpr (detail::IsVariant<T>::value) {
    put_varint(v.index());
    std::visit([this](const auto& alt) { put(alt); }, v);
  } else if constexpr (std::is_empty_v<T>) {
    // A record without fields is its tag alone.
  } else {
    fields(*this, v);
  }
}

template <class T>
void Reader::get(T& v) {
  if (failed_) return;
  if constexpr (std::is_same_v<T, bool>) {
    v = get_bool();
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    v = get_u8();
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    v = static_cast<uint16_t>(get_varint(16));
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    v = static_cast<uint32_t>(get_varint(32));
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    v = get_varint(64);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    v = get_zigzag();
  } else if constexpr (std::is_same_v<T, float>) {
    v = get_f32();
  } else if constexpr (std::is_same_v<T, std::string>) {
    get_str(v);
  } else if constexpr (std::is_same_v<T, Fixed32>) {
    get_fixed(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    get_bytes(v);
  } else if constexpr (detail::IsVector<T>::value) {
    using E = typename T::value_type;
    const uint64_t n = get_varint(64);
    v.clear();
    if (failed_) return;
    v.reserve(reservation<E>(n));
    for (uint64_t i = 0; i < n; ++i) {
      E e{};
      get(e);
      if (failed_) return;
      v.push_back(std::move(e));
    }
  } else if constexpr (IndexEnum<T>) {
    const auto i = static_cast<uint32_t>(get_varint(32));
    if (failed_) return;
    if (i >= static_cast<uint32_t>(enum_count(T{}))) {
      fail_enum(i, static_cast<uint32_t>(enum_count(T{})));
      return;
    }
    v = static_cast<T>(i);
  } else if constexpr (ByteEnum<T>) {
    v = static_cast<T>(get_u8());
  } else if constexpr (detail::IsVariant<T>::value) {
    constexpr size_t count = std::variant_size_v<T>;
    const auto tag = static_cast<uint32_t>(get_varint(32));
    if (failed_) return;
    if (tag >= count) {
      fail_tag(tag, count);
      return;
    }
    get_alternative(v, tag, std::make_index_sequence<count>{});
  } else if constexpr (std::is_empty_v<T>) {
    // Nothing follows the tag.
  } else {
    fields(*this, v);
  }
}

}  // namespace quon_remote::serial
