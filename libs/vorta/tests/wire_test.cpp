/*
 * Pins down, byte by byte, a protobuf-style wire format: varints, the field 3 payloads sent out,
 * the frames around them, and the parsers for replies held in field 4. A tag byte is the field
 * number times eight plus the wire type, so 0x1A opens a length-delimited field 3 and 0x22 a
 * length-delimited field 4. The parser tables are mostly about malformed input: what still yields
 * a value and what yields nothing.
 */
#include "vorta/wire.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace {

using vorta::wire::Bytes;

// Gives the four bytes of a float, lowest first: 1.5f is 0x3FC00000, hence 00 00 C0 3F.
Bytes f32_le(float v) {
  Bytes out;
  base::put_le(out, v);
  return out;
}

// Lets a table row mix literal tag and length bytes with encoded floats.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each byte carries seven bits, lowest group first, with the top bit meaning that more follow: 300
// is 2 * 128 + 44, so 0xAC (44 with the top bit) and then 0x02.
TEST(WireVarint, ShortestFormRoundTripsAndTheReaderKeepsItsLimits) {
  const struct {
    uint64_t value;
    Bytes bytes;
  } writes[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {(uint64_t{1} << 35) - 1, {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& w : writes) {
    // The leading byte proves that put_varint appends and keeps what is already there.
    Bytes out{0xEE};
    vorta::wire::put_varint(out, w.value);
    EXPECT_EQ(out, cat({{0xEE}, w.bytes})) << w.value;
  }

  // The end is an index into the buffer, not a byte count: the over-long 0x22 starts at 1, takes
  // two bytes and ends at 3. A read stops after five bytes at most, so in the six-byte row 0x81
  // adds 1 << 28 and 0x05 stays unread.
  const struct {
    Bytes bytes;
    size_t pos;
    uint64_t value;
    size_t end;
  } reads[] = {
      {{0xAC, 0x02, 0x07}, 0, 300, 2},
      {{0x00, 0xA2, 0x00}, 1, 0x22, 3},                          // over-long form accepted
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0, (1ull << 35) - 1, 5},  // 35 bits come out
      {{0x80, 0x80, 0x80, 0x80, 0x81, 0x05}, 0, 1ull << 28, 5},  // the fifth byte ends it, top bit or not
      {{0x80, 0x81}, 0, 0x80, 2},                                // cut short: the bits read so far
      {{0x01}, 1, 0, 1},                                         // at the end: nothing read
  };
  for (const auto& r : reads) {
    const auto v = vorta::wire::read_varint(r.bytes, r.pos);
    EXPECT_EQ(v.value, r.value);
    EXPECT_EQ(v.end, r.end);
  }
}

// The length byte counts the inner tag as well as the value, so it grows from 2 to 3 when 300
// needs a second varint byte. A float has the fixed length 5: tag 0x0D and four bytes.
TEST(WireEncode, GoldenBytes) {
  EXPECT_EQ(vorta::wire::encode_set_property(5), (Bytes{0x1A, 0x02, 0x08, 0x05}));
  EXPECT_EQ(vorta::wire::encode_set_property(300), (Bytes{0x1A, 0x03, 0x08, 0xAC, 0x02}));
  EXPECT_EQ(vorta::wire::encode_field3_varint(0), (Bytes{0x18, 0x00}));
  EXPECT_EQ(vorta::wire::encode_field3_varint(200), (Bytes{0x18, 0xC8, 0x01}));
  EXPECT_EQ(vorta::wire::encode_field3_f32(1.0f), (Bytes{0x1A, 0x05, 0x0D, 0x00, 0x00, 0x80, 0x3F}));
  // Frame integers are big-endian: 10015 is 0x271F in two bytes, then a four-byte length, then a
  // four-byte id with its top bit set. The length covers id and payload, here 4 + 2 = 6.
  EXPECT_EQ(vorta::wire::read_frame(10015, 1),
            (Bytes{0x27, 0x1F, 0x00, 0x00, 0x00, 0x06, 0x80, 0x00, 0x00, 0x01, 0x18, 0x00}));
  const Bytes payload{0x1A, 0x02, 0x08, 0x05};
  EXPECT_EQ(vorta::wire::request_frame(0x271C, 0x8000'000B, payload),  // the top bit is set whatever the caller
            (Bytes{0x27, 0x1C, 0x00, 0x00, 0x00, 0x08, 0x80, 0x00, 0x00, 0x0B, 0x1A, 0x02, 0x08, 0x05}));
}

// The number is field 2 (tag 0x10) inside the field 4 body. A missing or empty body counts as 0,
// whereas a wrong tag or a body longer than the payload gives no value.
TEST(WireParse, Numbers) {
  const struct {
    Bytes payload;
    std::optional<uint64_t> want;
  } cases[] = {
      {{}, std::nullopt},
      {{0x22}, 0},
      {{0x22, 0x00}, 0},
      {{0x22, 0x02, 0x10, 0x07}, 7},
      {{0x22, 0x01, 0x10}, 0},
      {{0x22, 0x02, 0x18, 0x07}, std::nullopt},
      {{0x22, 0x05, 0x10, 0x07}, std::nullopt},  // body longer than the payload
      {{0x12, 0x02, 0x10, 0x07}, std::nullopt},
      {{0xA2, 0x00, 0x02, 0x10, 0x07}, 7},          // over-long tag
      {{0x22, 0x03, 0x10, 0xAC, 0x02, 0x99}, 300},  // bytes after the body are ignored
      {{0x22, 0x02, 0x10, 0x81}, 1},                // value cut short by the body's end
      {{0x22, 0x06, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, (1ull << 35) - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.payload));
    EXPECT_EQ(vorta::wire::parse_numeric(c.payload), c.want);
  }
}

// Unlike numbers, a text with an empty body is absent; only a body that holds the 0x12 tag can
// give an empty string.
TEST(WireParse, Texts) {
  const struct {
    Bytes payload;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{0x22}, std::nullopt},
      {{0x22, 0x00}, std::nullopt},
      {{0x22, 0x01, 0x12}, ""},
      {{0x22, 0x02, 0x12, 0x00}, ""},
      {{0x22, 0x05, 0x12, 0x03, 'a', 'b', 'c'}, "abc"},
      {{0xA2, 0x00, 0x05, 0x12, 0x03, 'a', 'b', 'c'}, "abc"},
      {{0x22, 0x05, 0x12, 0x03, 0xC3, 0xB1, 'x'}, "\xC3\xB1x"},  // ñ
      {{0x22, 0x05, 0x12, 0x03, 'a', 0xFF, 'c'}, std::nullopt},  // not UTF-8
      {{0x22, 0x05, 0x12, 0x04, 'a', 'b', 'c'}, std::nullopt},   // text runs past the body
      {{0x22, 0x04, 0x12, 0x03, 'a', 'b', 'c'}, std::nullopt},   // body cuts the text
      {{0x22, 0x06, 0x12, 0x03, 'a', 'b', 'c'}, std::nullopt},   // body runs past the payload
      {{0x22, 0x05, 0x10, 0x03, 'a', 'b', 'c'}, std::nullopt},   // a number, not a text
      {{0x12, 0x05, 0x12, 0x03, 'a', 'b', 'c'}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.payload));
    EXPECT_EQ(vorta::wire::parse_string(c.payload), c.want);
  }
}

// Floats are collected until the first entry that is not a complete four-byte value, and those
// already read are kept. The field number may vary: 0x0D is field 1 and 0x15 field 2. A body that
// runs past the payload yields nothing, even if its first float is complete.
TEST(WireParse, FloatLists) {
  const Bytes one_five = f32_le(1.5f);
  const Bytes two = f32_le(2.0f);
  const struct {
    Bytes payload;
    std::vector<float> want;
  } cases[] = {
      {cat({{0x22, 0x0A, 0x0D}, one_five, {0x15}, two}), {1.5f, 2.0f}},
      {cat({{0x22, 0x07, 0x0D}, one_five, {0x08, 0x01}}), {1.5f}},  // the varint field stops the walk
      {{0x22, 0x03, 0x0D, 0x00, 0x00}, {}},                         // value cut short
      {cat({{0x22, 0x09, 0x0D}, one_five, {0x0D, 0x00, 0x00, 0x80}}), {1.5f}},
      {cat({{0x22, 0x05, 0x0D}, one_five, {0x0D}, two}), {1.5f}},  // the body ends before the second
      {cat({{0x22, 0x05, 0x10}, one_five}), {}},
      {{0x22}, {}},
      {{0x22, 0x00}, {}},
      {cat({{0x22, 0x06, 0x0D}, one_five}), {}},  // body past the payload
      {cat({{0x12, 0x05, 0x0D}, one_five}), {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.payload));
    EXPECT_EQ(vorta::wire::parse_f32_list(c.payload), c.want);
  }
}

}  // namespace
