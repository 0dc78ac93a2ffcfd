/*
 * Checks both directions of the control service: control_frame turns a Command into a property id
 * and a payload, and decode turns an id and a payload into a Reply. Both work by position in the
 * profile's property_ids, so the same position numbers recur in the command and reply tables. In a
 * frame, id 0 means that no property is named; a reply of kind 255 is one whose id is unknown or
 * whose payload does not fit its property.
 */
#include "vorta/glasses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "vorta/profiles.hpp"
#include "vorta/testing/control_payloads.hpp"
#include "vorta/wire.hpp"

namespace {

using vorta::glasses::Command;
using vorta::glasses::control_frame;
using vorta::glasses::decode;
using vorta::glasses::Reply;
using vorta::profiles::Model;
using vorta::profiles::Profile;
using vorta::profiles::profile_for;
using vorta::testing::number_payload;
using vorta::testing::text_payload;
using Bytes = std::vector<uint8_t>;

// Expected payload of the commands that read a property; for tags 14 and 18 the arg picks the
// property and is not sent in the payload.
const Bytes kRead{0x18, 0x00};

Bytes set(uint64_t v) { return vorta::wire::encode_set_property(v); }
Bytes field3(uint64_t v) { return vorta::wire::encode_field3_varint(v); }

// 0x0A is the length of the body, 10 bytes: each float takes a key byte (0x0D, then 0x15) and four
// bytes, low byte first.
Bytes floats_payload(float a, float b) {
  Bytes out{0x22, 0x0A, 0x0D};
  base::put_le(out, a);
  out.push_back(0x15);
  base::put_le(out, b);
  return out;
}

TEST(GlassesCommands, EveryTagOnTheNetworkModels) {
  const Profile p = profile_for(Model::XrealOnePro);
  const struct {
    Command command;
    size_t position;
    Bytes payload;
  } cases[] = {
      {{.tag = 0, .arg = 12}, 0, set(9)},  // clamped to the level range 0..9
      {{.tag = 0, .arg = 3}, 0, set(3)},
      {{.tag = 1, .arg = 200}, 7, set(200)},
      {{.tag = 2, .arg = 4}, 8, set(4)},
      {{.tag = 3, .arg = 5}, 9, set(5)},
      {{.tag = 4, .flag = true}, 11, field3(1)},
      {{.tag = 4, .flag = false}, 11, field3(0)},
      {{.tag = 5}, 12, kRead},
      {{.tag = 6, .arg = 130}, 11, field3(130)},
      {{.tag = 7}, 13, kRead},
      {{.tag = 8, .arg = 2}, 10, field3(2)},
      {{.tag = 9, .arg = 1}, 17, set(1)},
      {{.tag = 10, .value = 1.0f}, 19, {0x1A, 0x05, 0x0D, 0x00, 0x00, 0x80, 0x3F}},
      {{.tag = 11}, 2, kRead},
      {{.tag = 12}, 1, kRead},
      {{.tag = 13}, 3, kRead},
      {{.tag = 14, .arg = 0}, 4, kRead},
      {{.tag = 14, .arg = 1}, 5, kRead},
      {{.tag = 14, .arg = 2}, 6, kRead},
      {{.tag = 15}, 16, kRead},
      {{.tag = 16}, 18, kRead},
      {{.tag = 17}, 20, kRead},
      {{.tag = 18, .arg = 0}, 21, kRead},
      {{.tag = 18, .arg = 2}, 23, kRead},
      {{.tag = 19}, 24, kRead},
      {{.tag = 20, .flag = true}, 29, set(1)},
      {{.tag = 20, .flag = false}, 29, set(0)},
      {{.tag = 21}, 28, kRead},
      {{.tag = 22}, 27, kRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.command.tag});
    const auto [id, payload] = control_frame(c.command, p);
    // The expected id is looked up by position, so the table pins which property a command uses,
    // not its number; the literal ids after the loop pin two of the numbers.
    EXPECT_EQ(id, p.property_ids[c.position]);
    // Without this, a position holding 0 would match a command that names no property.
    EXPECT_NE(id, 0);
    EXPECT_EQ(payload, c.payload);
  }
  EXPECT_EQ(control_frame({.tag = 0, .arg = 12}, p).first, 10012);
  EXPECT_EQ(control_frame({.tag = 14, .arg = 1}, p).first, 10029);

  Profile fixed_level = p;
  fixed_level.level_range = {0, 0};
  EXPECT_EQ(control_frame({.tag = 0, .arg = 7}, fixed_level).second, set(0));
  // Glasses without a control service have no properties at all.
  EXPECT_EQ(control_frame({.tag = 12}, profile_for(Model::XrealAir)).first, 0);
  // The first tag past those in the table gives id 0 and an empty payload.
  EXPECT_EQ(control_frame({.tag = 23}, p), (std::pair<uint16_t, Bytes>{0, {}}));
}

// The index of tags 14 and 18 comes from the caller; one that runs past the last property names none.
TEST(GlassesCommands, IndexedReadsPastTheLastPropertyNameNone) {
  Profile p = profile_for(Model::XrealOne);
  // Setting the low bit makes each id nonzero, so an id of 0 below can only come from an index
  // past the end.
  for (auto& id : p.property_ids) id = static_cast<uint16_t>(id | 1);  // no position holds 0
  for (const uint8_t tag : {uint8_t{14}, uint8_t{18}}) {
    const size_t base = tag == 14 ? 4 : 21;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int index = 0; index <= 255; ++index) {
      SCOPED_TRACE(::testing::Message() << "tag " << int{tag} << " index " << index);
      const auto [id, payload] = control_frame({.tag = tag, .arg = static_cast<uint8_t>(index)}, p);
      const size_t position = base + static_cast<size_t>(index);
      EXPECT_EQ(id, position < p.property_ids.size() ? p.property_ids[position] : 0);
      // The read payload is filled in even when the id is 0, so only the id tells that no property
      // was named.
      EXPECT_EQ(payload, kRead);
    }
  }
}

TEST(GlassesDecode, EveryReplyKind) {
  const Profile p = profile_for(Model::XrealOne);
  const auto& ids = p.property_ids;
  auto reply = [](uint8_t kind) {
    Reply r;
    r.kind = kind;
    return r;
  };
  auto with = [&](uint8_t kind, auto&& fill) {
    Reply r = reply(kind);
    fill(r);
    return r;
  };
  const Bytes raw{0x01, 0x02, 0x03};
  // Numbers are narrowed before they are judged: 0x1FF gives brightness byte 0xFF, and 256 gives
  // mode 0, which is refused like a plain 0. Flags 1 and 2 read as true, 0 and 3 as false. Of two
  // floats only the first is used.
  const struct {
    const char* name;
    uint16_t id;
    Bytes payload;
    Reply want;
  } cases[] = {
      {"raw", ids[14], raw, with(0, [&](Reply& r) { r.bytes = raw; })},
      {"nothing", ids[15], raw, reply(1)},
      {"brightness step, low byte", ids[1], number_payload(0x1FF), with(2, [](Reply& r) { r.byte = 0xFF; })},
      {"brightness unreadable", ids[1], text_payload("x"), reply(255)},
      {"screen mode 2", ids[3], number_payload(2), with(3, [](Reply& r) { r.byte = 2; })},
      {"screen mode 0", ids[3], number_payload(0), reply(255)},
      {"screen mode 256 (low byte 0)", ids[3], number_payload(256), reply(255)},
      {"calibration text", ids[2], text_payload("{}"), with(4, [](Reply& r) { r.text = "{}"; })},
      {"calibration not text", ids[2], number_payload(1), reply(255)},
      {"text at 4", ids[4], text_payload("a"), with(5, [](Reply& r) { r.text = "a"; })},
      {"text at 6", ids[6], text_payload("b"), with(5, [](Reply& r) { r.text = "b"; })},
      {"flag 1", ids[16], number_payload(1), with(6, [](Reply& r) { r.flag = true; })},
      {"flag 2", ids[16], number_payload(2), with(6, [](Reply& r) { r.flag = true; })},
      {"flag 3", ids[16], number_payload(3), reply(6)},
      {"flag 0", ids[16], number_payload(0), reply(6)},
      {"screen size", ids[18], floats_payload(1.5f, 2.0f), with(7, [](Reply& r) { r.value = 1.5f; })},
      {"screen size without floats", ids[18], number_payload(1), reply(255)},
      {"screen distance", ids[20], floats_payload(3.0f, 1.0f), with(8, [](Reply& r) { r.value = 3.0f; })},
      {"index 0", ids[21], number_payload(7), with(9, [](Reply& r) { r.number = 7; })},
      {"index 2, low 32 bits", ids[23], number_payload((1ull << 32) + 5),
       with(9,
            [](Reply& r) {
              // The index is the distance from position 21, so position 23 gives 2.
              r.index = 2;
              r.number = 5;
            })},
      {"unknown property", 12345, number_payload(1), reply(255)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.id, c.payload, p), c.want);
  }
}

TEST(GlassesDecode, FirstMatchingPositionDecidesAndZeroIdsAreSkippedWhereSaid) {
  Profile p = profile_for(Model::XrealOne);
  // Positions 1 and 2 share an id: position 1 comes first, and a text does not decode as its number.
  p.property_ids[2] = p.property_ids[1];
  // A search that went on to position 2 would decode this text as kind 4.
  EXPECT_EQ(decode(p.property_ids[1], text_payload("{}"), p).kind, 255);

  // A 0 at positions 18 and 2: id 0 skips position 18 and reaches position 2.
  p = profile_for(Model::XrealOne);
  p.property_ids[18] = 0;
  p.property_ids[2] = 0;
  const Reply r = decode(0, text_payload("{}"), p);
  // Position 18 expects floats, so a match there would give 255 for this text.
  EXPECT_EQ(r.kind, 4);
  EXPECT_EQ(r.text, "{}");
}

}  // namespace
