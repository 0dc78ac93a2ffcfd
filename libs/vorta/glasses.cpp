/*
 * Translates commands into property requests and property replies into typed values, with the
 * positions of the profile's property_ids as the link between both directions. A command's tag
 * picks a row of a table, which gives the position and the form of the payload; a reply is
 * recognised by comparing its id with the ids at those positions. Nothing is kept between calls,
 * so a reply is decoded without knowing which command caused it.
 */
#include "vorta/glasses.hpp"

#include <array>
#include <optional>

#include "base/num.hpp"

namespace vorta::glasses {
namespace {

// Taken from the array's type, so the bound check in control_frame follows any change in the
// number of property ids.
constexpr size_t kPositions = std::tuple_size_v<decltype(profiles::Profile::property_ids)>;

// What a tag's payload is made of.
enum class Payload : uint8_t { Read, SetArg, SetLevel, SetFlag, Field3Arg, Field3Flag, Field3Zero, Field3F32 };

struct Row {
  uint8_t position;
  Payload payload;
};

// By tag; tags 14 and 18 add their index to the position.
constexpr std::array<Row, 23> kCommands = {{
    {0, Payload::SetLevel},     // 0
    {7, Payload::SetArg},       // 1
    {8, Payload::SetArg},       // 2
    {9, Payload::SetArg},       // 3
    {11, Payload::Field3Flag},  // 4
    {12, Payload::Field3Zero},  // 5
    {11, Payload::Field3Arg},   // 6
    {13, Payload::Read},        // 7
    {10, Payload::Field3Arg},   // 8
    {17, Payload::SetArg},      // 9
    {19, Payload::Field3F32},   // 10
    {2, Payload::Read},         // 11
    {1, Payload::Read},         // 12
    {3, Payload::Read},         // 13
    {4, Payload::Read},         // 14
    {16, Payload::Read},        // 15
    {18, Payload::Read},        // 16
    {20, Payload::Read},        // 17
    {21, Payload::Read},        // 18
    {24, Payload::Read},        // 19
    {29, Payload::SetFlag},     // 20
    {28, Payload::Read},        // 21
    {27, Payload::Read},        // 22
}};

wire::Bytes payload_of(const Command& c, Payload p, const profiles::Profile& profile) {
  switch (p) {
    case Payload::Read:
    case Payload::Field3Zero:
      return wire::encode_field3_varint(0);
    case Payload::SetArg:
      return wire::encode_set_property(c.arg);
    case Payload::SetLevel: {
      // The level may still be negative here if the profile's range lies below zero; it becomes 0,
      // because casting -1 to uint64_t would send a huge number.
      const int32_t level = base::clamp(int32_t{c.arg}, profile.level_range.min, profile.level_range.max);
      return wire::encode_set_property(static_cast<uint64_t>(level < 0 ? 0 : level));
    }
    case Payload::SetFlag:
      return wire::encode_set_property(c.flag ? 1 : 0);
    case Payload::Field3Arg:
      return wire::encode_field3_varint(c.arg);
    case Payload::Field3Flag:
      return wire::encode_field3_varint(c.flag ? 1 : 0);
    case Payload::Field3F32:
      return wire::encode_field3_f32(c.value);
  }
  return {};
}

}  // namespace

std::pair<uint16_t, wire::Bytes> control_frame(const Command& command, const profiles::Profile& profile) {
  // This check must come before the table is read, since the tag is a plain byte and may exceed
  // the last row.
  if (command.tag >= kCommands.size()) return {0, {}};
  const Row row = kCommands[command.tag];
  size_t position = row.position;
  // Tag 14 with arg 2 gives position 6, and tag 18 with arg 1 gives 22. The sum is a size_t, so
  // even 21 + 255 does not wrap back into the valid range.
  if (command.tag == 14 || command.tag == 18) position += command.arg;
  // The index comes from the caller: past the last position there is no such property.
  const uint16_t id = position < kPositions ? profile.property_ids[position] : 0;
  return {id, payload_of(command, row.payload, profile)};
}

Reply decode(uint16_t id, std::span<const uint8_t> payload, const profiles::Profile& profile) {
  const auto& ids = profile.property_ids;
  Reply r;
  auto number = [&] { return wire::parse_numeric(payload); };
  auto first_float = [&]() -> std::optional<float> {
    const auto floats = wire::parse_f32_list(payload);
    if (floats.empty()) return std::nullopt;
    return floats[0];
  };
  // Returns the shared reply either way: when the string does not parse, the kind is still 255.
  auto text = [&](uint8_t kind) {
    if (auto t = wire::parse_string(payload)) {
      r.kind = kind;
      r.text = std::move(*t);
    }
    return r;
  };

  if (id == ids[14]) {
    r.kind = 0;
    r.bytes.assign(payload.begin(), payload.end());
    return r;
  }
  if (id == ids[15]) {
    r.kind = 1;
    return r;
  }
  if (id == ids[1]) {
    if (const auto n = number()) {
      r.kind = 2;
      r.byte = static_cast<uint8_t>(*n);
    }
    return r;
  }
  if (id == ids[3]) {
    // Zero is tested after narrowing to a byte, so 256 counts as 0 and gives no reply.
    if (const auto n = number(); n && static_cast<uint8_t>(*n) != 0) {
      r.kind = 3;
      r.byte = static_cast<uint8_t>(*n);
    }
    return r;
  }
  // An id of 0 marks a property the model lacks; without the first test an incoming id of 0 would
  // match it.
  if (ids[18] != 0 && id == ids[18]) {
    if (const auto v = first_float()) {
      r.kind = 7;
      r.value = *v;
    }
    return r;
  }
  if (ids[16] != 0 && id == ids[16]) {
    if (const auto n = number()) {
      r.kind = 6;
      // Other numbers still produce a kind 6 reply, with the flag false.
      r.flag = *n == 1 || *n == 2;
    }
    return r;
  }
  if (ids[20] != 0 && id == ids[20]) {
    if (const auto v = first_float()) {
      r.kind = 8;
      r.value = *v;
    }
    return r;
  }
  for (uint8_t i = 0; i < 3; ++i) {
    if (ids[21 + i] != 0 && id == ids[21 + i]) {
      if (const auto n = number()) {
        r.kind = 9;
        r.index = i;
        r.number = static_cast<uint32_t>(*n);
      }
      return r;
    }
  }
  if (id == ids[2]) return text(4);
  if (id == ids[4] || id == ids[5] || id == ids[6]) return text(5);
  return r;
}

}  // namespace vorta::glasses
