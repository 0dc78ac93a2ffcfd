// A payload that lies about a count or a length must not make the decoder reserve memory it does not pay
// for. The test program's allocation counter measures what decoding asks for.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/testing/alloc_count.hpp"
#include "quon_remote/msg.hpp"
#include "quon_remote/serial.hpp"
#include "quon_remote/video.hpp"
#include "quon_remote/wire.hpp"

namespace {

using namespace quon_remote;
using Bytes = std::vector<uint8_t>;

struct Measured {
  bool decoded;
  size_t largest;
  size_t total;
};

template <class M>
Measured measure_decode(const Bytes& payload) {
  base::testing::AllocScope scope;
  const bool ok = wire::decode_as<M>(payload).has_value();
  return {ok, static_cast<size_t>(scope.largest()), static_cast<size_t>(scope.bytes())};
}

Bytes varint(uint64_t v) {
  Bytes out;
  serial::Writer(out).put_varint(v);
  return out;
}

Bytes concat(std::initializer_list<Bytes> chunks) {
  Bytes out;
  for (const auto& p : chunks) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr size_t MiB = 1u << 20;

TEST(WireAlloc, CountingSeesTheDecoderAllocate) {
  // The measurement itself works: a genuine 3 MB list is allocated in full.
  const Bytes audio = concat({{0x0E}, varint(3'000'000), Bytes(3'000'000, 0x00)});
  const auto m = measure_decode<msg::PhoneMsg>(audio);
  EXPECT_TRUE(m.decoded);
  EXPECT_GE(m.total, 3'000'000u);
}

TEST(WireAlloc, LyingArrangeCountReservesNothingItCannotFill) {
  // Arrange announcing 4,000,000,000 placed displays in a payload of 10 bytes.
  const Bytes lying = concat({{0x10}, varint(4'000'000'000), {0x01, 0x00, 0x00, 0x80}});
  ASSERT_EQ(lying.size(), 10u);
  const auto m = measure_decode<msg::PhoneMsg>(lying);
  EXPECT_FALSE(m.decoded);
  EXPECT_LE(m.total, 4096u);  // the error text only
}

TEST(WireAlloc, ListReservationIsCappedAtOneMebibyte) {
  struct Case {
    const char* what;
    Measured (*decode)(const Bytes&);
    Bytes payload;
  };
  // Counts the rest of the input could hold, but whose first element then fails: the reservation made before
  // reading the elements stays within 1 MiB whatever the element size.
  const Case cases[] = {
      {"Arrange of 3,000,000 placed displays", measure_decode<msg::PhoneMsg>,
       concat({{0x10}, varint(3'000'000), Bytes(3'000'000, 0xFF)})},
      {"Hello with 2,000,000 codecs", measure_decode<msg::PhoneMsg>,
       concat({{0x00, 0x05, 0x00, 0x00}, varint(2'000'000), Bytes(2'000'000, 0x09)})},
      {"Displays of 2,000,000 displays", measure_decode<msg::HostMsg>,
       concat({{0x05}, varint(2'000'000), {0x01}, varint(1'000), Bytes(2'000'000, 0x80)})},
      {"Frame with 2,000,000 dirty rectangles", measure_decode<video::StreamHead>,
       concat({{0x01, 0x01, 0x00, 0x00}, varint(2'000'000), Bytes(2'000'000, 0xFF)})},
  };
  for (const auto& c : cases) {
    const auto m = c.decode(c.payload);
    EXPECT_FALSE(m.decoded) << c.what;
    EXPECT_LE(m.largest, MiB) << c.what;
    EXPECT_GT(m.largest, 0u) << c.what << ": a list that fits its input is reserved up front";
  }
}

TEST(WireAlloc, LyingLengthsAllocateNothing) {
  struct Case {
    const char* what;
    Bytes payload;
  };
  const Case cases[] = {
      {"Clipboard text of 4 GB", concat({{0x09}, varint(4'000'000'000), {'a', 'b'}})},
      {"PairStart bytes of 2^63", concat({{0x02}, varint(uint64_t{1} << 63), {0x00}})},
      {"Mocap bytes of 1 MiB in 3 bytes", concat({{0x14}, varint(MiB), {1, 2, 3}})},
      {"Hello codecs count of 2^64-1", concat({{0x00, 0x05, 0x00, 0x00}, varint(UINT64_MAX)})},
  };
  for (const auto& c : cases) {
    const auto m = measure_decode<msg::PhoneMsg>(c.payload);
    EXPECT_FALSE(m.decoded) << c.what;
    EXPECT_LE(m.total, 4096u) << c.what;
  }
}

}  // namespace
