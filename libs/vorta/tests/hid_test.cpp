/*
 * Checks the bytes of the HID commands for each device family, the rules that pair a reply with
 * its request, and the reader that fetches the calibration document. ConfigReader hands out one
 * request at a time through next_cmd; feed takes each incoming report and returns true when it
 * answers that request, even if the answer makes the read fail. A full read goes from stream-off
 * through length and chunks to done, after which json cuts out the document and checks that it is
 * UTF-8. The small builders at the top make replies and padded packets for all of these tests.
 */
#include "vorta/hid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace {

using vorta::hid::ConfigReader;
using vorta::hid::Packet;
using vorta::profiles::HidFamily;
using State = ConfigReader::State;
using Bytes = std::vector<uint8_t>;
using namespace std::literals;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes head(const Packet& p, size_t n) {
  // Capped at the packet size, so a packet that is too short shows up as a failed comparison
  // instead of a read past its end.
  return Bytes(p.begin(), p.begin() + static_cast<ptrdiff_t>(std::min(n, p.size())));
}

// A packet of `size` bytes: `prefix`, then zeros.
Bytes padded(Bytes prefix, size_t size = 64) {
  // A prefix longer than the size is cut to it.
  prefix.resize(size, 0);
  return prefix;
}

// A family-1/2 command-frame reply of any length; its CRC is left zero (replies' CRCs are not checked).
Bytes reply_frame(uint8_t command, const Bytes& payload) {
  // Byte 0 is the marker, 1 to 4 the CRC, 5 and 6 the length, 7 the command, and the payload
  // starts at 8.
  Bytes r = {0xAA, 0, 0, 0, 0, 0, 0, command};
  // The length counts itself (2 bytes), the command (1) and the payload, so a one-byte payload
  // gives 4.
  base::store_le(r.data() + 5, static_cast<uint16_t>(payload.size() + 3));
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

Bytes u32_payload(uint32_t v) {
  Bytes b(4);
  // Low byte first: 100 becomes 64 00 00 00 in hex.
  base::store_le(b.data(), v);
  return b;
}

// --- Golden packets ---

TEST(HidPackets, CommandFrames) {
  // On and off differ in the payload byte at offset 8, and therefore in the CRC too.
  EXPECT_EQ(vorta::hid::imu_stream_cmd(HidFamily::XrealAir, true),
            padded({0xAA, 0xC5, 0xD1, 0x21, 0x42, 0x04, 0x00, 0x19, 0x01}));
  EXPECT_EQ(vorta::hid::imu_stream_cmd(HidFamily::XrealAir, false),
            padded({0xAA, 0x53, 0xE1, 0x26, 0x35, 0x04, 0x00, 0x19, 0x00}));
  EXPECT_EQ(vorta::hid::imu_stream_cmd(HidFamily::XrealXbx, true),
            vorta::hid::imu_stream_cmd(HidFamily::XrealAir, true));
  const auto start2 = vorta::hid::imu_start_cmds(HidFamily::XrealXbx);
  ASSERT_EQ(start2.size(), 2u);
  // Family 2 sends an empty 0x1A frame before stream-on; with no payload its length is 3.
  EXPECT_EQ(start2[0], padded({0xAA, 0x31, 0x9E, 0x65, 0x00, 0x03, 0x00, 0x1A}));
  EXPECT_EQ(start2[1], vorta::hid::imu_stream_cmd(HidFamily::XrealXbx, true));
  // The calibration requests.
  ConfigReader r(HidFamily::XrealAir);
  // The reader offers the length request (0x14) only after stream-off is answered, and the chunk
  // request (0x15) only after a usable length, so the replies have to be fed in this order.
  ASSERT_TRUE(r.feed(reply_frame(0x19, {0})));
  EXPECT_EQ(r.next_cmd(), padded({0xAA, 0x36, 0xB3, 0xDD, 0xE7, 0x03, 0x00, 0x14}));
  ASSERT_TRUE(r.feed(reply_frame(0x14, u32_payload(10))));
  EXPECT_EQ(r.next_cmd(), padded({0xAA, 0xA0, 0x83, 0xDA, 0x90, 0x03, 0x00, 0x15}));
}

TEST(HidPackets, Family2McuBootstrapAndHeartbeat) {
  const auto cmds = vorta::hid::mcu_bootstrap_cmds(HidFamily::XrealXbx);
  // Must stop the test on a mismatch, because the loop below uses the command index on the
  // ten-entry table.
  ASSERT_EQ(cmds.size(), 10u);
  // First bytes (0xFD, CRC-32, length), command, payload of each start-up frame.
  struct Want {
    Bytes lead;
    uint16_t command;
    Bytes payload;
  };
  // The length in bytes 5 and 6 is 17 plus the payload: 2 for itself, 8 fixed bytes, 2 of command
  // and 5 zeros. The text of 5 bytes gives 0x16, an empty payload 0x11, and 8 bytes 0x19.
  const Want want[] = {
      {{0xFD, 0x04, 0xF6, 0xDC, 0x17, 0x16, 0x00}, 0x31, text_bytes("3.1.2")},
      {{0xFD, 0x59, 0x18, 0x00, 0xB8, 0x11, 0x00}, 0x26, {}},
      {{0xFD, 0xC6, 0xC3, 0x1F, 0xF2, 0x11, 0x00}, 0x57, {}},
      {{0xFD, 0x02, 0x0D, 0x38, 0x72, 0x15, 0x00}, 0x12, {1, 0, 0, 0}},
      {{0xFD, 0xC9, 0xC9, 0xCE, 0xDC, 0x15, 0x00}, 0x02, {1, 0, 0, 0}},
      {{0xFD, 0xBE, 0x95, 0x41, 0x48, 0x11, 0x00}, 0x34, {}},
      {{0xFD, 0x0A, 0x9E, 0x36, 0xEE, 0x11, 0x00}, 0x35, {}},
      {{0xFD, 0xCA, 0xB4, 0x2B, 0x1B, 0x15, 0x00}, 0xE0, {0, 0, 0, 0}},
      {{0xFD, 0x7A, 0x3D, 0x94, 0xFE, 0x19, 0x00}, 0x1A, Bytes(8, 0)},
      {{0xFD, 0x7A, 0x3D, 0x94, 0xFE, 0x19, 0x00}, 0x1A, Bytes(8, 0)},
  };
  for (size_t i = 0; i < cmds.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes expected = want[i].lead;
    // These eight bytes sit between the length and the command and are the same in each start-up
    // frame.
    expected.insert(expected.end(), {0x37, 0x13, 0x00, 0x00, 0, 0, 0, 0});
    // The command goes low byte first at offsets 15 and 16, and the payload starts at 22.
    expected.push_back(static_cast<uint8_t>(want[i].command));
    expected.push_back(static_cast<uint8_t>(want[i].command >> 8));
    expected.insert(expected.end(), 5, 0);
    expected.insert(expected.end(), want[i].payload.begin(), want[i].payload.end());
    EXPECT_EQ(cmds[i], padded(expected));
  }
  // The last two start-up frames are plain heartbeats with the value 0.
  EXPECT_EQ(cmds[8], vorta::hid::mcu_heartbeat(0));
  // The value is the 8-byte payload, low byte first. It fills offsets 22 to 29, so the first 30
  // bytes show all of it.
  EXPECT_EQ(head(vorta::hid::mcu_heartbeat(0x0102030405060708), 30),
            (Bytes{0xFD, 0x36, 0x0F, 0x7A, 0x3E, 0x19, 0x00, 0x37, 0x13, 0,    0,    0,    0,    0,    0,
                   0x1A, 0,    0,    0,    0,    0,    0,    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
}

TEST(HidPackets, Family3ShortAndTextCommands) {
  // Binary commands of this family are 7 bytes long and are not padded to 64, unlike its text
  // commands below.
  EXPECT_EQ(vorta::hid::imu_stream_cmd(HidFamily::XrealLight, true), (Bytes{0x02, 0x19, 0x01, 0, 0, 0, 0}));
  EXPECT_EQ(vorta::hid::imu_stream_cmd(HidFamily::XrealLight, false), (Bytes{0x02, 0x19, 0x00, 0, 0, 0, 0}));
  EXPECT_EQ(vorta::hid::imu_start_cmds(HidFamily::XrealLight),
            std::vector<Packet>{vorta::hid::imu_stream_cmd(HidFamily::XrealLight, true)});

  const auto boot = vorta::hid::mcu_bootstrap_cmds(HidFamily::XrealLight);
  ASSERT_EQ(boot.size(), 1u);
  EXPECT_EQ(boot[0], padded(text_bytes("\x02:@:3:1:0:0a1e01f9:\x03")));
  // The first two arguments are character codes: 0x40 appears as @ and 0x4B as K. The eight hex
  // digits near the end change with the fields.
  EXPECT_EQ(vorta::hid::text_command(0x40, 0x4B, 'x'), padded(text_bytes("\x02:@:K:x:0:0bca0258:\x03")));

  ConfigReader r(HidFamily::XrealLight);
  EXPECT_EQ(r.next_cmd(), vorta::hid::imu_stream_cmd(HidFamily::XrealLight, false));
  // A lone 0x02 is enough of an answer here, since the replies of this family carry no command to
  // compare.
  ASSERT_TRUE(r.feed(Bytes{0x02}));
  EXPECT_EQ(r.next_cmd(), (Bytes{0x02, 0x14, 0x00, 0, 0, 0, 0}));
  ASSERT_TRUE(r.feed(Bytes{0x02}));
  EXPECT_EQ(r.next_cmd(), (Bytes{0x02, 0x15, 0x00, 0, 0, 0, 0}));
}

TEST(HidPackets, Family4ChecksummedFrames) {
  // Bytes 2 and 3 hold the command 0x0301, 4 and 5 the body length, and 6 and 7 the sum of the
  // body bytes, each low byte first. Here the body 02 04 sums to 6; in the off frame 00 04 sums to
  // 4.
  const Bytes on = {0x10, 0x00, 0x01, 0x03, 0x02, 0x00, 0x06, 0x00, 0x02, 0x04};
  const Bytes off = {0x10, 0x00, 0x01, 0x03, 0x02, 0x00, 0x04, 0x00, 0x00, 0x04};
  EXPECT_EQ(vorta::hid::imu_stream_cmd(HidFamily::ViturePro2, true), on);
  EXPECT_EQ(vorta::hid::imu_stream_cmd(HidFamily::ViturePro2, false), off);
  EXPECT_EQ(vorta::hid::imu_start_cmds(HidFamily::ViturePro2), std::vector<Packet>{on});

  // A reply carries the request's command plus 0x2000; its body is free but must be summed right.
  Bytes reply = {0x10, 0x00, 0x01, 0x23, 0x03, 0x00, 0x0C, 0x01, 0x7F, 0x8D, 0x00};
  EXPECT_TRUE(vorta::hid::imu_reply_matches(HidFamily::ViturePro2, on, reply));
  // Only the command ties a reply to its request, so the same reply answers both on and off.
  EXPECT_TRUE(vorta::hid::imu_reply_matches(HidFamily::ViturePro2, off, reply));
  Bytes padded_reply = padded(reply);  // bytes after the body do not matter
  EXPECT_TRUE(vorta::hid::imu_reply_matches(HidFamily::ViturePro2, on, padded_reply));
  Bytes bad_sum = reply;
  // The body 7F 8D 00 sums to 0x010C, stored as 0C 01; one flipped bit breaks the match.
  bad_sum[6] ^= 1;
  EXPECT_FALSE(vorta::hid::imu_reply_matches(HidFamily::ViturePro2, on, bad_sum));
  Bytes same_cmd = reply;
  // Makes the command 0x0301 again, the request's own. The sum covers the body only and stays
  // right, so the command alone causes the refusal.
  same_cmd[3] = 0x03;
  EXPECT_FALSE(vorta::hid::imu_reply_matches(HidFamily::ViturePro2, on, same_cmd));
  EXPECT_FALSE(vorta::hid::imu_reply_matches(HidFamily::ViturePro2, on,
                                             Bytes(reply.begin(), reply.end() - 1)));  // body cut short
  Bytes bad_request = on;
  // The sum of the request is checked as well: its body still adds up to 6, not 7.
  bad_request[6] = 0x07;
  EXPECT_FALSE(vorta::hid::imu_reply_matches(HidFamily::ViturePro2, bad_request, reply));
  // 0xE000 + 0x2000 wraps to 0x0000.
  const Bytes high = vorta::hid::checksummed_frame(0xE000, {});
  EXPECT_TRUE(
      vorta::hid::imu_reply_matches(HidFamily::ViturePro2, high, vorta::hid::checksummed_frame(0x0000, Bytes{5})));
}

TEST(HidPackets, Family5McuFrames) {
  const auto boot = vorta::hid::mcu_bootstrap_cmds(HidFamily::VitureOne);
  ASSERT_EQ(boot.size(), 2u);
  // Bytes 2 and 3 are the CRC-16. The length 0x0D in bytes 4 and 5 counts everything from offset
  // 6: 8 zeros, 2 bytes of command, 2 more zeros and 1 of payload, 19 bytes in all with the first
  // 6.
  EXPECT_EQ(boot[0], padded({0xFF, 0xFE, 0x27, 0x25, 0x0D, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x15, 0x00, 0, 0, 0x01}));
  EXPECT_EQ(boot[1], padded({0xFF, 0xFE, 0x1F, 0x24, 0x0D, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x18, 0x00, 0, 0, 0x03}));
  // A family without IMU commands answers with an empty packet and an empty list, so callers have
  // to allow for having nothing to send.
  EXPECT_TRUE(vorta::hid::imu_stream_cmd(HidFamily::VitureOne, true).empty());
  EXPECT_TRUE(vorta::hid::imu_start_cmds(HidFamily::VitureOne).empty());
}

TEST(HidPackets, Families8And9OneByteCommands) {
  const Packet on = padded({0x66, 0x01}), off = padded({0x66, 0x02});
  for (HidFamily f : {HidFamily::RayNeo, HidFamily::RayNeoGt}) {
    EXPECT_EQ(vorta::hid::imu_stream_cmd(f, true), on);
    EXPECT_EQ(vorta::hid::imu_stream_cmd(f, false), off);
  }
  // The order matters: 0x00 goes first and stream-on last. The second of these families puts 0x08
  // in between.
  EXPECT_EQ(vorta::hid::imu_start_cmds(HidFamily::RayNeo), (std::vector<Packet>{padded({0x66, 0x00}), on}));
  EXPECT_EQ(vorta::hid::imu_start_cmds(HidFamily::RayNeoGt),
            (std::vector<Packet>{padded({0x66, 0x00}), padded({0x66, 0x08}), on}));
}

TEST(HidPackets, FamiliesWithoutCommands) {
  // Unlike family 2, family 1 starts with stream-on alone.
  EXPECT_EQ(vorta::hid::imu_start_cmds(HidFamily::XrealAir),
            std::vector<Packet>{vorta::hid::imu_stream_cmd(HidFamily::XrealAir, true)});
  for (HidFamily f : {HidFamily::None, HidFamily::VitureOne, HidFamily::Rokid, HidFamily::Grawoow, HidFamily{10}}) {
    EXPECT_TRUE(vorta::hid::imu_stream_cmd(f, true).empty()) << int(f);
    EXPECT_TRUE(vorta::hid::imu_stream_cmd(f, false).empty()) << int(f);
    EXPECT_TRUE(vorta::hid::imu_start_cmds(f).empty()) << int(f);
  }
  // The families left out of this list are 2, 3 and 5, whose start-up frames have tests of their
  // own.
  for (HidFamily f : {HidFamily::None, HidFamily::XrealAir, HidFamily::ViturePro2, HidFamily::Rokid, HidFamily::Grawoow,
                      HidFamily::RayNeo, HidFamily::RayNeoGt})
    EXPECT_TRUE(vorta::hid::mcu_bootstrap_cmds(f).empty()) << int(f);
}

// --- Reply matching ---

TEST(HidReplies, ImuRepliesOfFamilies1And2And8And9) {
  const Packet on = vorta::hid::imu_stream_cmd(HidFamily::XrealAir, true);
  struct Case {
    const char* what;
    Bytes reply;
    bool match;
  };
  Bytes cut = reply_frame(0x19, {1, 2, 3});
  // The length field still says 6, which calls for 11 bytes, and only 10 are left.
  cut.pop_back();
  // A match needs the marker, a length of at least 3, all the bytes that length announces, and the
  // same command. Bytes past the announced end are ignored. Seven bytes stop just short of the
  // command at offset 7.
  const Case cases[] = {
      {"same id", reply_frame(0x19, {0}), true},
      {"same id, padded", padded(reply_frame(0x19, {0})), true},
      {"same id, no payload", reply_frame(0x19, {}), true},
      {"other id", reply_frame(0x1A, {0}), false},
      {"payload cut short", cut, false},
      {"not a frame", padded({0xAB, 0, 0, 0, 0, 0x04, 0x00, 0x19}), false},
      {"length field 2", padded({0xAA, 0, 0, 0, 0, 0x02, 0x00, 0x19}), false},
      {"7 bytes", Bytes{0xAA, 0, 0, 0, 0, 0x03, 0x00}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vorta::hid::imu_reply_matches(HidFamily::XrealAir, on, c.reply), c.match) << c.what;
    EXPECT_EQ(vorta::hid::imu_reply_matches(HidFamily::XrealXbx, on, c.reply), c.match) << c.what;
  }
  // A request cut to 7 bytes has no command left to compare.
  EXPECT_FALSE(
      vorta::hid::imu_reply_matches(HidFamily::XrealAir, Bytes(on.begin(), on.begin() + 7), reply_frame(0x19, {0})));

  const Packet on8 = vorta::hid::imu_stream_cmd(HidFamily::RayNeo, true);
  // The reply repeats the command byte of the request at offset 8, so 9 bytes are the least that
  // can match.
  Bytes answer = padded({0x99, 0xC8, 0, 0, 0, 0, 0, 0, 0x01});
  for (HidFamily f : {HidFamily::RayNeo, HidFamily::RayNeoGt}) {
    EXPECT_TRUE(vorta::hid::imu_reply_matches(f, on8, answer));
    EXPECT_TRUE(vorta::hid::imu_reply_matches(f, on8, Bytes(answer.begin(), answer.begin() + 9)));
    EXPECT_FALSE(vorta::hid::imu_reply_matches(f, on8, Bytes(answer.begin(), answer.begin() + 8)));
    // The reply repeats 0x01 while stream-off sent 0x02.
    EXPECT_FALSE(vorta::hid::imu_reply_matches(f, vorta::hid::imu_stream_cmd(f, false), answer));
    EXPECT_FALSE(vorta::hid::imu_reply_matches(f, on8, padded({0x99, 0x65, 0, 0, 0, 0, 0, 0, 0x01})));
    // The command is the second byte of the request, so a single byte cannot be matched.
    EXPECT_FALSE(vorta::hid::imu_reply_matches(f, Bytes{0x66}, answer));
  }
  // Family 3 takes any report that starts like a family-3 packet; families without commands take none.
  EXPECT_TRUE(vorta::hid::imu_reply_matches(HidFamily::XrealLight,
                                            vorta::hid::imu_stream_cmd(HidFamily::XrealLight, true), Bytes{0x02}));
  EXPECT_FALSE(vorta::hid::imu_reply_matches(HidFamily::XrealLight,
                                             vorta::hid::imu_stream_cmd(HidFamily::XrealLight, true), Bytes{}));
  EXPECT_FALSE(vorta::hid::imu_reply_matches(
      HidFamily::XrealLight, vorta::hid::imu_stream_cmd(HidFamily::XrealLight, true), Bytes{0x03, 0x02}));
  // The reply fed here is one that families 1 and 2 accept for this request, so the refusal comes
  // from the family alone.
  for (HidFamily f : {HidFamily::None, HidFamily::VitureOne, HidFamily::Rokid, HidFamily::Grawoow})
    EXPECT_FALSE(vorta::hid::imu_reply_matches(f, on, reply_frame(0x19, {0})));
}

TEST(HidReplies, McuRepliesOfFamily2) {
  const Packet request = vorta::hid::mcu_bootstrap_cmds(HidFamily::XrealXbx)[0];
  Bytes reply = vorta::hid::mcu_frame(0x31, text_bytes("ok"));
  reply[1] ^= 0xFF;  // CRCs are not checked
  EXPECT_TRUE(vorta::hid::mcu_reply_matches(HidFamily::XrealXbx, request, reply));
  // Family 1 has no start-up frames of this kind, yet its replies are matched by the same rule.
  EXPECT_TRUE(vorta::hid::mcu_reply_matches(HidFamily::XrealAir, request, reply));
  EXPECT_TRUE(
      vorta::hid::mcu_reply_matches(HidFamily::XrealXbx, request, Bytes(reply.begin(), reply.begin() + 24)));  // 2 + 22
  // The payload of 2 makes the length 19, counted from offset 5, so the frame needs 24 bytes and
  // 23 are too few.
  EXPECT_FALSE(vorta::hid::mcu_reply_matches(HidFamily::XrealXbx, request, Bytes(reply.begin(), reply.begin() + 23)));
  EXPECT_FALSE(vorta::hid::mcu_reply_matches(HidFamily::XrealXbx, request, vorta::hid::mcu_frame(0x26)));
  Bytes short_len = reply;
  // 17 is the length of a frame with an empty payload, so 16 cannot hold the command part.
  short_len[5] = 16;
  EXPECT_FALSE(vorta::hid::mcu_reply_matches(HidFamily::XrealXbx, request, short_len));
  Bytes not_mcu = reply;
  not_mcu[0] = 0xAA;
  EXPECT_FALSE(vorta::hid::mcu_reply_matches(HidFamily::XrealXbx, request, not_mcu));
  // The request has to be a well-formed frame too, not just the reply.
  EXPECT_FALSE(vorta::hid::mcu_reply_matches(HidFamily::XrealXbx, not_mcu, reply));
  EXPECT_FALSE(vorta::hid::mcu_reply_matches(HidFamily::Rokid, request, reply));
}

TEST(HidReplies, McuRepliesOfFamily3) {
  // Written as category @, command 3. An answer has the next category, A (0x41), and the same
  // command.
  const Packet request = vorta::hid::text_command(0x40, 0x33, 0x31);
  struct Case {
    std::string reply;
    bool match;
  };
  // A reply must begin with 0x02, have a 0x03, and hold three colons before it with something in
  // both fields between them.
  const Case cases[] = {
      {"\x02:A:3:ok:123\x03", true}, {"\x02:A:3\x03", false},  // no third colon
      {"\x02:A:3:\x03", true},                                 // empty payload
      {"\x02:Ax:3y:\x03", true},                               // only the first byte of each field counts
      {"junk\x02:A:3:x\x03", false},                           // must begin with 0x02
      {"\x02:A:3:x", false},                                   // no 0x03
      {"\x02::3:x\x03", false},                                // empty field 1
      {"\x02:A::x\x03", false},                                // empty field 2
      {"\x02:@:3:x\x03", false},                               // same category
      {"\x02:B:3:x\x03", false},                               // category + 2
      {"\x02:A:4:x\x03", false},                               // other command
      {"\x02:A\x03:3:x", false},                               // the colons after 0x03 are outside the body
  };
  for (const auto& c : cases)
    EXPECT_EQ(vorta::hid::mcu_reply_matches(HidFamily::XrealLight, request, text_bytes(c.reply)), c.match) << c.reply;
  // The request must parse too; a category of 0xFF has no answer.
  EXPECT_FALSE(
      vorta::hid::mcu_reply_matches(HidFamily::XrealLight, text_bytes("\x02:@:3"), text_bytes("\x02:A:3:x\x03")));
  // Adding 1 to 0xFF would wrap to 0x00, and a reply of that category is refused. The sv suffix
  // keeps the text whole, as an ordinary literal would end at its zero byte.
  EXPECT_FALSE(vorta::hid::mcu_reply_matches(HidFamily::XrealLight, vorta::hid::text_command(0xFF, '3', '1'),
                                             text_bytes("\x02:\x00:3:x\x03"sv)));

  const Bytes packet = text_bytes("\x02:A:3:payload:rest\x03");
  const auto fields = vorta::hid::parse_text(packet);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->category, 'A');
  EXPECT_EQ(fields->command, '3');
  // The payload stops at the next colon, so what follows it is not included.
  EXPECT_EQ(Bytes(fields->payload.begin(), fields->payload.end()), text_bytes("payload"));
}

TEST(HidReplies, McuRepliesOfFamily5) {
  // Byte 1 is the kind. A reply may be of kind 0xFD or 0xFE, and 0xFE is also what the start-up
  // frames carry, so an exact copy of the request counts as its answer.
  const Packet request = vorta::hid::mcu_bootstrap_cmds(HidFamily::VitureOne)[0];
  // A reply: kind 0xFD, the same command, a correct CRC-16 (FD 27 25 holds since the CRC skips bytes 0..3).
  Bytes reply = request;
  reply[1] = 0xFD;
  EXPECT_TRUE(vorta::hid::mcu_reply_matches(HidFamily::VitureOne, request, reply));
  reply[1] = 0xFE;
  EXPECT_TRUE(vorta::hid::mcu_reply_matches(HidFamily::VitureOne, request, reply));
  // The length of 13 plus the 6 bytes before it makes 19, so the padding may be missing but the
  // payload byte may not.
  EXPECT_TRUE(vorta::hid::mcu_reply_matches(HidFamily::VitureOne, request, Bytes(reply.begin(), reply.begin() + 19)));
  EXPECT_FALSE(vorta::hid::mcu_reply_matches(HidFamily::VitureOne, request, Bytes(reply.begin(), reply.begin() + 18)));
  Bytes kind_fc = reply;
  kind_fc[1] = 0xFC;
  EXPECT_FALSE(vorta::hid::mcu_reply_matches(HidFamily::VitureOne, request, kind_fc));
  EXPECT_TRUE(vorta::hid::mcu_reply_matches(HidFamily::VitureOne, kind_fc, reply));  // a request may be of kind 0xFC
  Bytes bad_crc = reply;
  bad_crc[2] ^= 1;
  EXPECT_FALSE(vorta::hid::mcu_reply_matches(HidFamily::VitureOne, request, bad_crc));
  Bytes bad_request_crc = request;
  bad_request_crc[2] ^= 1;  // the request's CRC is not checked
  EXPECT_TRUE(vorta::hid::mcu_reply_matches(HidFamily::VitureOne, bad_request_crc, reply));
  // The second start-up frame is well formed but has the command 0x18, not 0x15.
  EXPECT_FALSE(vorta::hid::mcu_reply_matches(HidFamily::VitureOne, request,
                                             vorta::hid::mcu_bootstrap_cmds(HidFamily::VitureOne)[1]));
  Bytes short_len = vorta::hid::mcu_crc16_frame(0x15, {});
  // A frame without payload has the length 12, so 11 is too short to hold the command part. The
  // reply is good here; the request is what fails.
  short_len[4] = 11;
  EXPECT_FALSE(vorta::hid::mcu_reply_matches(HidFamily::VitureOne, short_len, reply));
  EXPECT_FALSE(vorta::hid::mcu_reply_matches(HidFamily::ViturePro2, request, reply));
}

// --- Calibration reader ---

TEST(ConfigReader, Family1ReadsTheDocumentInChunks) {
  ConfigReader r(HidFamily::XrealAir);
  EXPECT_EQ(r.state(), State::StreamOff);
  EXPECT_EQ(r.next_cmd(), vorta::hid::imu_stream_cmd(HidFamily::XrealAir, false));
  // False means that the report is not for the reader and the same request still stands; the state
  // does not move.
  EXPECT_FALSE(r.feed(padded({0x01, 0x01})));                 // an IMU report: keep reading
  EXPECT_FALSE(r.feed(reply_frame(0x14, u32_payload(100))));  // answers another packet
  EXPECT_EQ(r.state(), State::StreamOff);
  EXPECT_TRUE(r.feed(reply_frame(0x19, {0})));
  EXPECT_EQ(r.state(), State::Length);
  EXPECT_TRUE(r.feed(reply_frame(0x14, u32_payload(100))));
  EXPECT_EQ(r.state(), State::Chunks);
  EXPECT_EQ(r.expected_len(), 100u);

  // Padded with spaces to the announced 100 bytes, so the end of the document falls 42 bytes into
  // the second chunk.
  std::string doc = "{\"display\":{\"k_left_display\":[1,2,3,4,5]},\"FSN\":\"abc\"}";
  doc.resize(100, ' ');
  Bytes chunk1(doc.begin(), doc.begin() + 58), chunk2(doc.begin() + 58, doc.end());
  chunk2.resize(58, 'x');  // the second chunk overshoots the announced length
  EXPECT_TRUE(r.feed(reply_frame(0x15, chunk1)));
  EXPECT_EQ(r.state(), State::Chunks);
  EXPECT_FALSE(r.json());
  EXPECT_TRUE(r.feed(reply_frame(0x15, chunk2)));
  EXPECT_EQ(r.state(), State::Done);
  EXPECT_EQ(r.chunks(), 2u);
  // data keeps everything received, 58 + 58 bytes, while json stops at the announced 100 and drops
  // the x bytes.
  EXPECT_EQ(r.data().size(), 116u);
  EXPECT_EQ(r.json(), doc);
  EXPECT_FALSE(r.next_cmd());
  // Once done, the reader takes no further report, not even one that would have fitted before.
  EXPECT_FALSE(r.feed(reply_frame(0x15, chunk1)));  // final
}

TEST(ConfigReader, AnnouncedLengthLimits) {
  struct Case {
    Bytes payload;
    State after;
  };
  // Lengths from 1 to 1,000,000 are accepted, both ends included.
  const Case cases[] = {
      {u32_payload(0), State::Failed},
      {u32_payload(1), State::Chunks},
      {u32_payload(1'000'000), State::Chunks},
      {u32_payload(1'000'001), State::Failed},
      {u32_payload(0xFFFFFFFF), State::Failed},
      {Bytes{0x10, 0x00, 0x00}, State::Failed},  // fewer than four payload bytes
  };
  for (const auto& c : cases) {
    ConfigReader r(HidFamily::XrealXbx);
    ASSERT_TRUE(r.feed(reply_frame(0x19, {0})));
    // True even for a bad length: the report did answer the request, and the failure shows in the
    // state.
    EXPECT_TRUE(r.feed(reply_frame(0x14, c.payload)));
    // Padding the payload to 4 bytes keeps the load inside the buffer in the case that has only 3.
    EXPECT_EQ(r.state(), c.after) << base::load_le<uint32_t>(padded(c.payload, 4).data());
    if (c.after == State::Failed) {
      EXPECT_FALSE(r.next_cmd());
      EXPECT_FALSE(r.json());
    }
  }
}

TEST(ConfigReader, MalformedChunkFails) {
  ConfigReader r(HidFamily::XrealAir);
  ASSERT_TRUE(r.feed(reply_frame(0x19, {0})));
  ASSERT_TRUE(r.feed(reply_frame(0x14, u32_payload(10))));
  EXPECT_TRUE(r.feed(reply_frame(0x15, {})));  // answers the packet, but carries nothing
  EXPECT_EQ(r.state(), State::Failed);
  EXPECT_FALSE(r.json());
}

TEST(ConfigReader, ChunkCountLimit) {
  ConfigReader r(HidFamily::XrealAir);
  ASSERT_TRUE(r.feed(reply_frame(0x19, {0})));
  // The announced length is far more than the 4096 bytes sent below, so the chunk count is the
  // limit that is reached.
  ASSERT_TRUE(r.feed(reply_frame(0x14, u32_payload(1'000'000))));
  const Bytes one = reply_frame(0x15, {'a'});
  for (int i = 0; i < 4095; ++i) ASSERT_TRUE(r.feed(one));
  EXPECT_EQ(r.state(), State::Chunks);
  EXPECT_TRUE(r.feed(one));
  EXPECT_EQ(r.state(), State::Failed);
  // The chunk that breaks the limit is counted too.
  EXPECT_EQ(r.chunks(), 4096u);
}

// A family-3 chunk reply: 0x02, 0x01, n, then the n bytes.
Bytes text_chunk(std::string_view s) {
  Bytes b;
  b.reserve(3 + s.size());
  // The count is a single byte, so the text may be at most 255 bytes long; a longer one would get
  // a count that does not fit it.
  b.insert(b.end(), {0x02, 0x01, static_cast<uint8_t>(s.size())});
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

// Takes a reader past stream-off and length to the point where it expects chunks. It uses EXPECT,
// since the ASSERT macros of GoogleTest return without a value and do not compile in a function
// that returns one.
ConfigReader family3_reading() {
  ConfigReader r(HidFamily::XrealLight);
  EXPECT_TRUE(r.feed(Bytes{0x02, 0x19}));
  EXPECT_EQ(r.state(), State::Length);
  EXPECT_TRUE(r.feed(Bytes{0x02}));  // family 3 goes straight on to the chunks
  EXPECT_EQ(r.state(), State::Chunks);
  return r;
}

TEST(ConfigReader, Family3ChunksEndWithTheFirstOtherReply) {
  ConfigReader r = family3_reading();
  const std::string lead_in(40, 'L');
  // The first pair of newlines, at offset 40, opens the document and the next pair closes it. The
  // single newline inside does not end it.
  const std::string doc = lead_in + "\n\n{\"a\":1,\n\"b\":\"\xc3\xa9\"}\n\ntrailer";
  for (size_t at = 0; at < doc.size(); at += 20) ASSERT_TRUE(r.feed(text_chunk(std::string_view(doc).substr(at, 20))));
  // The whole text has arrived, but this family announces no length, so the document stays
  // unavailable until some other reply ends the chunks.
  EXPECT_FALSE(r.json());
  Bytes longer_than_sent = text_chunk("abc");
  longer_than_sent[2] = 4;  // announces more bytes than it holds: not a chunk, the document is complete
  EXPECT_TRUE(r.feed(longer_than_sent));
  EXPECT_EQ(r.state(), State::Done);
  // Lead-in and trailer remain in data, and the closing reply has added nothing to it.
  EXPECT_EQ(r.data().size(), doc.size());
  EXPECT_EQ(r.json(), "{\"a\":1,\n\"b\":\"\xc3\xa9\"}");
}

TEST(ConfigReader, Family3DocumentBounds) {
  struct Case {
    std::string what;
    std::string data;
    std::optional<std::string> json;
  };
  const std::string lead(40, 'L');
  const std::string short_lead(39, 'L');
  // The opening pair is looked for from offset 40 on. With a lead of 39 the first pair starts too
  // early, so the one at 44, after {x}, becomes the opening: alone it has nothing to close it, and
  // with {y} and another pair behind it the result is {y}. The document must hold at least one
  // byte and be valid UTF-8, but need not be complete JSON, as the lone brace shows.
  const Case cases[] = {
      {"pair at 40", lead + "\n\n{x}\n\n", "{x}"},
      {"only pair begins at 39", short_lead + "\n\n{x}\n\n", std::nullopt},
      {"pair at 39, another later", short_lead + "\n\n{x}\n\n{y}\n\n", "{y}"},
      {"no closing pair", lead + "\n\n{x}\n", std::nullopt},
      {"closing pair right after the brace", lead + "\n\n{\n\n", "{"},
      {"42 bytes", lead + "\n\n", std::nullopt},
      {"43 bytes, nothing closes", lead + "\n\n{", std::nullopt},
      {"invalid UTF-8", lead + "\n\n{\xff}\n\n", std::nullopt},
  };
  for (const auto& c : cases) {
    ConfigReader r = family3_reading();
    for (size_t at = 0; at < c.data.size(); at += 50)
      ASSERT_TRUE(r.feed(text_chunk(std::string_view(c.data).substr(at, 50))));
    // Begins like a packet of this family but is no chunk, so it ends the document.
    ASSERT_TRUE(r.feed(Bytes{0x02, 0x00}));
    // Done says only that the transfer is over; json can still be empty.
    ASSERT_EQ(r.state(), State::Done);
    EXPECT_EQ(r.json(), c.json) << c.what;
  }
}

TEST(ConfigReader, Family3Limits) {
  {
    ConfigReader r = family3_reading();
    const Bytes big = text_chunk(std::string(250, 'a'));
    // 4000 chunks of 250 bytes reach the size limit exactly, which is still allowed. The next one
    // goes over it, well before the chunk count would matter.
    for (int i = 0; i < 4000; ++i) ASSERT_TRUE(r.feed(big));
    EXPECT_EQ(r.state(), State::Chunks);  // exactly 1,000,000 bytes
    EXPECT_TRUE(r.feed(big));
    EXPECT_EQ(r.state(), State::Failed);
    EXPECT_EQ(r.chunks(), 4001u);
  }
  {
    ConfigReader r = family3_reading();
    const Bytes small = text_chunk("a");
    // Here the count is the limit: the 4096th chunk fails with only 4096 bytes collected.
    for (int i = 0; i < 4095; ++i) ASSERT_TRUE(r.feed(small));
    EXPECT_EQ(r.state(), State::Chunks);
    EXPECT_TRUE(r.feed(small));
    EXPECT_EQ(r.state(), State::Failed);
  }
}

TEST(ConfigReader, OtherDocumentsMustBeUtf8) {
  ConfigReader r(HidFamily::XrealXbx);
  ASSERT_TRUE(r.feed(reply_frame(0x19, {0})));
  ASSERT_TRUE(r.feed(reply_frame(0x14, u32_payload(3))));
  // 0xC3 opens a two-byte UTF-8 sequence, and the closing brace cannot be its second byte. All 3
  // announced bytes are there, so the read is done but gives no document.
  ASSERT_TRUE(r.feed(reply_frame(0x15, {'{', 0xC3, '}'})));
  EXPECT_EQ(r.state(), State::Done);
  EXPECT_FALSE(r.json());
}

TEST(ConfigReader, FamiliesWithoutCalibration) {
  for (HidFamily f : {HidFamily::None, HidFamily::ViturePro2, HidFamily::VitureOne, HidFamily::Rokid,
                      HidFamily::Grawoow, HidFamily::RayNeo, HidFamily::RayNeoGt}) {
    // The reader is in State::None from the start: it has nothing to send and takes no report, so
    // a loop that waits for feed to return true would not end.
    ConfigReader r(f);
    EXPECT_EQ(r.state(), State::None) << int(f);
    EXPECT_FALSE(r.next_cmd());
    EXPECT_FALSE(r.feed(padded({0x99, 0xC8, 0, 0, 0, 0, 0, 0, 0x02})));
    EXPECT_FALSE(r.json());
  }
}

}  // namespace
