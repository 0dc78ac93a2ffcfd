#pragma once
// The property messages carried by the glasses' TCP control service, in the protocol-buffers wire encoding:
// varint tags and values, length-delimited embedded messages and little-endian f32. Only the handful of shapes
// the system sends and reads back are known here; the request frame around a message is built here too, since
// pure code on both sides of the library line needs it. Pure functions: a reply that does not match yields none
// or an empty list, never an error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorta::wire {

using Bytes = std::vector<uint8_t>;

// Appends `value` as a varint in its shortest form (one byte below 128, at most ten).
void put_varint(Bytes& out, uint64_t value);

struct Varint {
  uint64_t value = 0;
  size_t end = 0;  // the position after the last byte read
};

// Reads a varint at `pos` of `bytes`, never past their end: at most five bytes (the fifth gives bits 28 to 34
// and ends the varint whatever its top bit); a varint cut short by the end yields the bits read so far. Over-long
// forms are accepted. `pos` at or past the end yields 0 ending at `pos`.
Varint read_varint(std::span<const uint8_t> bytes, size_t pos);

// The UTF-8 text of field 2 (length-delimited) of the reply body (field 4 of the payload).
std::optional<std::string> parse_string(std::span<const uint8_t> payload);

// The varint of field 2 of the reply body. An empty body, or a tag with nothing after it, reads as 0.
std::optional<uint64_t> parse_numeric(std::span<const uint8_t> payload);

// Every 32-bit field of the reply body, in order, up to the first field of another wire type.
std::vector<float> parse_f32_list(std::span<const uint8_t> payload);

// Field 3 holding a message whose field 1 is the varint `value`: 1A, varint(L), 08, varint(value).
Bytes encode_set_property(uint64_t value);

// Field 3 as a varint: 18, varint(value). Of 0 it is 18 00, the payload of every read request.
Bytes encode_field3_varint(uint64_t value);

// Field 3 holding a message whose field 1 is the f32 `value`: 1A 05 0D and the four bytes, little-endian.
Bytes encode_field3_f32(float value);

// The top bit marks a request id as the system's.
inline constexpr uint32_t kRequestIdFlag = 0x8000'0000u;

// A request frame, all big-endian: property id (u16), length (u32: 4 + the payload's length), request id
// (`seq` with the top bit set), then the payload.
Bytes request_frame(uint16_t property, uint32_t seq, std::span<const uint8_t> payload);

// The 12-byte read request of `property`: its payload is 18 00.
Bytes read_frame(uint16_t property, uint32_t seq);

}  // namespace vorta::wire
