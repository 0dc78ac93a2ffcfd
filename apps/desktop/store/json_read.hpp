#pragma once
// Reading the application's JSON files strictly: the whole document is read into a tree that keeps every
// member in order, repeated names included, so each reader decides where a repeated name is a fault (inside its
// records) and where it is not (inside the value of a key it skips). Integers and numbers written with a point
// or an exponent stay apart.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon_app_lib::json_read {

struct Value {
  enum class Kind : uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t unsigned_value = 0;  // Unsigned
  int64_t negative_value = 0;   // Negative: an integer below zero
  double float_value = 0;       // Float: written with a point or an exponent, or beyond 64 bits
  std::string string;
  std::vector<Value> items;                            // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in order, repeated names kept

  bool is_number() const { return kind == Kind::Unsigned || kind == Kind::Negative || kind == Kind::Float; }
  // The number as the nearest 32-bit float (beyond the float range: infinite). Only for numbers.
  float as_f32() const;
  // An integer written without point or exponent in [0, max]; none otherwise.
  std::optional<uint64_t> as_uint(uint64_t max) const;
};

struct Limits {
  size_t max_depth = 64;
  size_t max_bytes = size_t(1) << 22;
};

// One JSON value followed only by white space, in well-formed UTF-8; none on any fault.
std::optional<Value> parse(std::string_view text, const Limits& limits = {});

// Hands each member of `object` whose name is in `known` to `take` (with the name's index), in order; members of
// other names are skipped with their values. False when `object` is not an object, when a known name occurs
// twice, or when `take` answers false.
bool read_members(const Value& object, std::span<const std::string_view> known,
                  const std::function<bool(size_t index, const Value& value)>& take);

}  // namespace quon_app_lib::json_read
