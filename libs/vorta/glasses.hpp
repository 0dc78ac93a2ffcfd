#pragma once
// Glasses commands of network-attached glasses, each mapped onto one position of the profile's property ids,
// and the decoding of a reply by the property that answered. Pure functions.
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "vorta/profiles.hpp"
#include "vorta/wire.hpp"

namespace vorta::glasses {

// One command: a tag from 0 to 22 and the argument its tag takes.
//   0 level (arg, clamped to the profile's level range) -> position 0, set
//   1, 2, 3 (arg) -> positions 7, 8, 9, set         4 (flag) -> 11, field-3 varint 0 or 1
//   5 -> 12, field-3 varint 0                        6 (arg) -> 11, field-3 varint
//   7 -> 13, read                                    8 (arg) -> 10, field-3 varint
//   9 (arg) -> 17, set                               10 (value) -> 19, field-3 f32
//   11, 12, 13 -> 2, 1, 3, read                      14 (arg: index) -> 4 + index, read
//   15, 16, 17 -> 16, 18, 20, read                   18 (arg: index) -> 21 + index, read
//   19 -> 24, read                                   20 (flag) -> 29, set 0 or 1
//   21, 22 -> 28, 27, read
struct Command {
  uint8_t tag = 0;
  uint8_t arg = 0;     // the u8 of tags 0, 1, 2, 3, 6, 8, 9, 14 and 18
  bool flag = false;   // tags 4 and 20
  float value = 0.0f;  // tag 10
};

// The property a command reads or writes and the payload to send it. A property id of 0 means the model has no
// such property (an index of tag 14 or 18 past the end of the property ids, or a tag above 22, names none):
// the callers build no frame then.
std::pair<uint16_t, wire::Bytes> control_frame(const Command& command, const profiles::Profile& profile);

// What a reply holds, by the property that answered:
//   kind 0 (position 14): `bytes`, the payload copied     kind 1 (15): nothing
//   kind 2 (1): `byte`, the low byte of the number        kind 3 (3): `byte`, never 0 (screen mode)
//   kind 4 (2): `text` (calibration JSON)                 kind 5 (4, 5, 6): `text`
//   kind 6 (16): `flag`, the number is 1 or 2              kind 7 (18), 8 (20): `value`, the first float
//   kind 9 (21, 22, 23): `index` 0, 1 or 2 and `number`, the number's low 32 bits
//   kind 255: no reply
struct Reply {
  uint8_t kind = 255;
  wire::Bytes bytes;
  uint8_t byte = 0;
  std::string text;
  bool flag = false;
  float value = 0.0f;
  uint8_t index = 0;
  uint32_t number = 0;

  friend bool operator==(const Reply&, const Reply&) = default;
};

inline constexpr uint8_t kNoReply = 255;

// Reads `payload` by the first property of the profile that `id` matches, in the order of positions 14, 15, 1,
// 3, then 18, 16, 20, 21, 22, 23 (each only when not 0), then 2, 4, 5, 6. A payload that does not decode as that
// row requires gives kind 255; so does an id that matches none.
Reply decode(uint16_t id, std::span<const uint8_t> payload, const profiles::Profile& profile);

}  // namespace vorta::glasses
