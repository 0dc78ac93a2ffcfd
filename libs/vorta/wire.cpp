/*
 * Encodes requests and decodes replies byte by byte. The three parsers share one step that strips
 * the reply's outer field, and then each settles for itself what an empty body means. Reads are
 * chained through Varint.end, and a length is checked against the bytes left before a subspan is
 * taken. The encoders work from the inside out, because a length stands before the content it
 * measures.
 */
#include "vorta/wire.hpp"

#include <string_view>

#include "base/bytes.hpp"
#include "base/text.hpp"

namespace vorta::wire {
namespace {

constexpr uint64_t kReplyTag = 0x22;   // field 4, length-delimited
constexpr uint64_t kTextTag = 0x12;    // field 2, length-delimited
constexpr uint64_t kNumberTag = 0x10;  // field 2, varint
constexpr uint64_t kFixed32 = 5;       // wire type of a 32-bit field
constexpr size_t kMaxVarintBytes = 5;

// The reply body of a payload: the first tag must be field 4 (length-delimited) and its message must lie inside
// the payload. `empty` is what a tag with nothing after it, or a zero length, makes of the reply.
enum class Body { Ok, Mismatch, Empty };

// For the payload 22 03 10 96 01 the tag ends at 1 and the length 3 ends at 2, so body becomes 10
// 96 01, which parse_numeric reads as 150. `body` is set on Ok alone.
Body reply_body(std::span<const uint8_t> p, std::span<const uint8_t>& body) {
  if (p.empty()) return Body::Mismatch;
  const Varint tag = read_varint(p, 0);
  if (tag.value != kReplyTag) return Body::Mismatch;
  if (tag.end >= p.size()) return Body::Empty;
  const Varint len = read_varint(p, tag.end);
  if (len.value == 0) return Body::Empty;
  // len.end cannot pass p.size(), so the subtraction does not wrap.
  if (len.value > p.size() - len.end) return Body::Mismatch;
  body = p.subspan(len.end, static_cast<size_t>(len.value));
  return Body::Ok;
}

}  // namespace

void put_varint(Bytes& out, uint64_t value) {
  // 300 is written as AC 02: the cast keeps the low eight bits, and the shift leaves 2 for the
  // last byte.
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

Varint read_varint(std::span<const uint8_t> bytes, size_t pos) {
  Varint v{0, pos};
  for (size_t i = 0; i < kMaxVarintBytes && v.end < bytes.size(); ++i) {
    const uint8_t b = bytes[v.end++];
    v.value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  return v;
}

std::optional<std::string> parse_string(std::span<const uint8_t> payload) {
  std::span<const uint8_t> body;
  if (reply_body(payload, body) != Body::Ok) return std::nullopt;  // an empty body holds no text
  const Varint tag = read_varint(body, 0);
  if (tag.value != kTextTag) return std::nullopt;
  // A text tag with nothing after it is an empty string, whereas an empty reply body gives none.
  if (tag.end >= body.size()) return std::string();
  const Varint len = read_varint(body, tag.end);
  if (len.value > body.size() - len.end) return std::nullopt;
  const auto bytes = body.subspan(len.end, static_cast<size_t>(len.value));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!base::utf8_valid(text)) return std::nullopt;
  return std::string(text);
}

std::optional<uint64_t> parse_numeric(std::span<const uint8_t> payload) {
  std::span<const uint8_t> body;
  switch (reply_body(payload, body)) {
    case Body::Mismatch:
      return std::nullopt;
    case Body::Empty:
      return 0;
    case Body::Ok:
      break;
  }
  const Varint tag = read_varint(body, 0);
  if (tag.value != kNumberTag) return std::nullopt;
  if (tag.end >= body.size()) return 0;
  return read_varint(body, tag.end).value;
}

std::vector<float> parse_f32_list(std::span<const uint8_t> payload) {
  std::vector<float> out;
  std::span<const uint8_t> body;
  if (reply_body(payload, body) != Body::Ok) return out;
  size_t pos = 0;
  while (pos < body.size()) {
    const Varint key = read_varint(body, pos);
    // The low three bits of a key are the wire type; the field number above them is not checked.
    if ((key.value & 7) != kFixed32) break;
    const auto value = base::get_le<float>(body, key.end);
    if (!value) break;
    out.push_back(*value);
    pos = key.end + 4;
  }
  return out;
}

// The inner message is built first so that its length is known: 300 gives 1A 03 08 AC 02.
Bytes encode_set_property(uint64_t value) {
  Bytes inner{0x08};
  put_varint(inner, value);
  Bytes out{0x1A};
  put_varint(out, inner.size());
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

Bytes encode_field3_varint(uint64_t value) {
  Bytes out{0x18};
  put_varint(out, value);
  return out;
}

Bytes encode_field3_f32(float value) {
  Bytes out{0x1A, 0x05, 0x0D};
  base::put_le(out, value);
  return out;
}

Bytes request_frame(uint16_t property, uint32_t seq, std::span<const uint8_t> payload) {
  Bytes out;
  // Ten is the header: two bytes of property, four of length and four of request id. The length
  // field counts the id and the payload, so a read request carries 6 there.
  out.reserve(10 + payload.size());
  base::put_be(out, property);
  // A payload never comes near 4 GiB: every one is built by the encoders above.
  base::put_be(out, static_cast<uint32_t>(4 + payload.size()));
  base::put_be(out, seq | kRequestIdFlag);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes read_frame(uint16_t property, uint32_t seq) {
  const Bytes read = encode_field3_varint(0);
  return request_frame(property, seq, read);
}

}  // namespace vorta::wire
