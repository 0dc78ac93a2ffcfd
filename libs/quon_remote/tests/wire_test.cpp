/*
 * Pins the wire format to bytes written out by hand, so that a change in encoding shows up even
 * when encoder and decoder still agree with each other. The golden tests encode primitives,
 * control records and video messages and compare the result with literal bytes. The decode tests
 * go the other way, with payloads just past a limit that must be refused and payloads exactly at
 * it that must be accepted. The remaining tests fix the error texts, the reading of the phone's
 * app string and the codec names.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quon_remote/msg.hpp"
#include "quon_remote/serial.hpp"
#include "quon_remote/video.hpp"
#include "quon_remote/wire.hpp"

namespace {

using namespace quon_remote;
using Bytes = std::vector<uint8_t>;

// Drops the four length bytes; the frame must have at least that many.
Bytes payload_of(const Bytes& frame) { return Bytes(frame.begin() + 4, frame.end()); }

// Yields the characters alone. The length byte in front of a text is written out by the test case,
// so it is checked as well.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> chunks) {
  Bytes out;
  for (const auto& p : chunks) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(WireGolden, PrimitiveForms) {
  struct Case {
    const char* what;
    Bytes got;
    Bytes want;
  };
  // Runs one write into an empty buffer, so each case sees its own bytes and nothing from the case
  // before.
  auto put = [](auto fn) {
    Bytes out;
    serial::Writer w(out);
    fn(w);
    return out;
  };
  // A varint holds seven bits a byte, lowest first, with the top bit set while more follow: 300 is
  // 2 * 128 + 44, so 0xAC 0x02. Signed numbers are zigzagged first, n to 2n and negative n to -2n
  // - 1: -1920 becomes 3839 = 29 * 128 + 127, so 0xFF 0x1D, and INT32_MIN becomes the largest u32.
  // A string's length counts bytes, not characters, hence 2 for one accented letter.
  const Case cases[] = {
      {"varint 0", put([](auto& w) { w.put(uint32_t{0}); }), {0x00}},
      {"varint 300", put([](auto& w) { w.put(uint16_t{300}); }), {0xAC, 0x02}},
      {"u32 max", put([](auto& w) { w.put(UINT32_MAX); }), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"u64 max",
       put([](auto& w) { w.put(UINT64_MAX); }),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"zigzag -1", put([](auto& w) { w.put(int32_t{-1}); }), {0x01}},
      {"zigzag -1920", put([](auto& w) { w.put(int32_t{-1920}); }), {0xFF, 0x1D}},
      {"zigzag 1", put([](auto& w) { w.put(int32_t{1}); }), {0x02}},
      {"zigzag min", put([](auto& w) { w.put(INT32_MIN); }), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"f32 1.0", put([](auto& w) { w.put(1.0f); }), {0x00, 0x00, 0x80, 0x3F}},
      {"bool", put([](auto& w) { w(true, false); }), {0x01, 0x00}},
      {"u8 is raw", put([](auto& w) { w.put(uint8_t{200}); }), {0xC8}},
      {"string", put([](auto& w) { w.put(std::string("ñ")); }), {0x02, 0xC3, 0xB1}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // The same forms read back.
  const Bytes forms = {0xFF, 0x1D, 0xAC, 0x02, 0x00, 0x00, 0x80, 0x3F};
  // One reader walks all eight bytes: two for the signed number, two for the unsigned one and four
  // for the float.
  serial::Reader r(forms);
  int32_t i = 0;
  uint32_t u = 0;
  float f = 0;
  r(i, u, f);
  // Checked once after the three reads, before any of the values is trusted.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(i, -1920);
  EXPECT_EQ(u, 300u);
  EXPECT_EQ(f, 1.0f);
}

TEST(WireGolden, ControlFramesAndDatagrams) {
  // A record without fields is its tag alone, so the length is 1.
  EXPECT_EQ(wire::encode(msg::host_msg::PairPrompt{}), (Bytes{0x01, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(wire::encode(msg::host_msg::Bye{msg::ByeReason::OldVersion}), (Bytes{0x02, 0x00, 0x00, 0x00, 0x0A, 0x03}));
  EXPECT_EQ(payload_of(wire::encode(msg::phone_msg::Ping{300})), (Bytes{0x0C, 0xAC, 0x02}));

  // A datagram carries the four-byte length too; the first payload byte tells an audio record from a cursor's.
  const Bytes audio = wire::encode(msg::host_datagram::Audio{.seq = 200, .pts_us = 0, .data = {7, 8, 9}});
  // The length 8 is made up of tag 0, two bytes for seq 200, one for pts_us, the count 3 and three
  // data bytes.
  EXPECT_EQ(audio, (Bytes{0x08, 0x00, 0x00, 0x00, 0x00, 0xC8, 0x01, 0x00, 0x03, 7, 8, 9}));
  const Bytes cursor =
      wire::encode(msg::host_datagram::Cursor{.seq = 1, .display = 5, .x = 1.5f, .y = -2.0f, .echo = 300});
  // After tag, seq and display come the two floats as four little-endian bytes each, then echo 300
  // as a varint.
  EXPECT_EQ(payload_of(cursor), (Bytes{0x01, 0x01, 0x05, 0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0xAC, 0x02}));

  // This record is not part of a variant and has no tag: the first byte is already seq.
  EXPECT_EQ(payload_of(wire::encode(msg::PointerDatagram{.seq = 2, .display = 1, .x = 1.0f, .y = 0.0f})),
            (Bytes{0x02, 0x01, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00}));
}

TEST(WireGolden, RecordsKeepTheirFieldOrder) {
  struct Case {
    const char* what;
    Bytes got;
    Bytes want;
  };
  // Neighbouring fields mostly get different values, so that swapping two of them changes the
  // bytes. In Displays the width 1920 is an unsigned varint, 0x80 0x0F, while x = -1920 is
  // zigzagged to 0xFF 0x1D. In the phone's Hello, byte_c is the single raw byte 0xAB, where a
  // varint would take two; the 0x01 after it is cursor_overlay. Lists and texts start with their
  // count.
  const Case cases[] = {
      {"host Hello",
       payload_of(wire::encode(msg::host_msg::Hello{.version = 5,
                                                    .name = "Mac",
                                                    .os = 2,
                                                    .paired = false,
                                                    .addrs = {"10.0.0.2:47820"},
                                                    .virtual_displays = true})),
       cat({{0x00, 0x05, 0x03}, text_bytes("Mac"), {0x02, 0x00, 0x01, 0x0E}, text_bytes("10.0.0.2:47820"), {0x01}})},
      {"phone Hello",
       payload_of(wire::encode(msg::phone_msg::Hello{.version = 5,
                                                     .app = "ios/1",
                                                     .name = "P",
                                                     .codecs = {msg::Codec::Hevc, msg::Codec::H264},
                                                     .word_a = 300,
                                                     .word_b = 1,
                                                     .byte_c = 0xAB,
                                                     .cursor_overlay = true})),
       cat({{0x00, 0x05, 0x05}, text_bytes("ios/1"), {0x01, 'P', 0x02, 0x01, 0x00, 0xAC, 0x02, 0x01, 0xAB, 0x01}})},
      {"Displays",
       payload_of(wire::encode(msg::host_msg::Displays{.displays = {{.id = 7,
                                                                     .name = "A",
                                                                     .width = 1920,
                                                                     .height = 1080,
                                                                     .refresh_hz = 60,
                                                                     .is_virtual = 2,
                                                                     .is_main = true,
                                                                     .x = -1920,
                                                                     .y = 0,
                                                                     .width_pt = 1920,
                                                                     .height_pt = 1080}},
                                                       .can_add = true})),
       {0x05, 0x01, 0x07, 0x01, 'A',  0x80, 0x0F, 0xB8, 0x08, 0x3C,
        0x02, 0x01, 0xFF, 0x1D, 0x00, 0x80, 0x0F, 0xB8, 0x08, 0x01}},
      {"Arrange",
       payload_of(
           wire::encode(msg::phone_msg::Arrange{{{.id = 300, .yaw = 1.0f, .pitch = 0, .ang_w = 1.0f, .ang_h = 0}}})),
       {0x10, 0x01, 0xAC, 0x02, 0x00, 0x00, 0x80, 0x3F, 0, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F, 0, 0, 0, 0}},
      {"AudioFormat",
       payload_of(wire::encode(msg::host_msg::AudioFormat{
           .codec = msg::AudioCodec::Opus, .sample_rate = 48000, .channels = 2, .frame_samples = 240})),
       {0x0B, 0x00, 0x80, 0xF7, 0x02, 0x02, 0xF0, 0x01}},
      {"Modes",
       payload_of(wire::encode(msg::host_msg::Modes{.display = 1, .modes = {{1280, 720}}})),
       {0x0E, 0x01, 0x01, 0x80, 0x0A, 0xD0, 0x05}},
      {"input Button",
       payload_of(wire::encode(msg::input_msg::Button{
           .display = 1, .x = 0.5f, .y = 1.0f, .button = msg::MouseButton::Secondary, .down = true})),
       {0x01, 0x01, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0x3F, 0x01, 0x01}},
      {"input Key", payload_of(wire::encode(msg::input_msg::Key{.key = 224, .down = true})), {0x03, 0xE0, 0x01, 0x01}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(WireGolden, VideoMessages) {
  const Bytes payload = {0xAA, 0xBB};
  // The length covers head and payload together: ten bytes of head and two of payload give 0x0C.
  // The payload follows the head with no length of its own.
  EXPECT_EQ(video::encode_message(
                video::stream_head::Frame{.seq = 1, .key = false, .age = 300, .dirty = {{1, 2, 3, 4}}}, payload),
            (Bytes{0x0C, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0xAC, 0x02, 0x01, 0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB}));
  // With an empty payload the message ends with its head, seven bytes here.
  EXPECT_EQ(video::encode_message(
                video::stream_head::Open{.display = 3, .codec = msg::Codec::Hevc, .width = 1920, .height = 1080}, {}),
            (Bytes{0x07, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x80, 0x0F, 0xB8, 0x08}));
  // Each 256 in the rectangle is written 0x80 0x02, and 1000 is 0xE8 0x07. That number is written
  // as given and not compared with the two payload bytes.
  EXPECT_EQ(
      video::encode_message(video::stream_head::Tiles{.seq = 9, .tiles = {{{0, 0, 256, 256}, 1000}}}, payload),
      (Bytes{0x0D, 0x00, 0x00, 0x00, 0x02, 0x09, 0x01, 0x00, 0x00, 0x80, 0x02, 0x80, 0x02, 0xE8, 0x07, 0xAA, 0xBB}));

  // The phone reads the head and knows the payload starts right after it.
  const Bytes m =
      video::encode_message(video::stream_head::Frame{.seq = 7, .key = true, .age = 0, .dirty = {}}, payload);
  // Skips the length and decodes the head from the rest; the two payload bytes behind it do no
  // harm because decode_as ignores what follows a complete value.
  auto head = wire::decode_as<video::StreamHead>(std::span(m).subspan(4));
  ASSERT_TRUE(head);
  // std::get throws if the head decoded to another alternative, so this checks the tag too.
  EXPECT_EQ(std::get<video::stream_head::Frame>(*head).seq, 7u);
  EXPECT_TRUE(std::get<video::stream_head::Frame>(*head).key);
}

TEST(WireDecode, RefusesMalformedPayloads) {
  struct Case {
    const char* what;
    Bytes payload;
  };
  // The varint cases sit one step past each width. A u16 has two bits left for its third byte, so
  // 0x03 is the highest; a u32 has four for its fifth, at most 0x0F; a u64 has one for its tenth,
  // at most 0x01. A varint with too many bytes is refused even if the extra ones add nothing, as
  // in the four-byte width whose value is 0. Booleans other than 0 and 1 and enum values past the
  // last one are refused too.
  const Case phone[] = {
      {"empty payload (a frame of length 0)", {}},
      {"tag 21", {0x15}},
      {"tag beyond u32", {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}},
      {"Watch display varint of six bytes", {0x04, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x10, 0x10, 0x1E}},
      {"u32 varint carrying a 33rd bit", {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}},
      {"Hello with cursor_overlay 2", {0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}},
      {"Hello with codec 4", {0x00, 0x05, 0x00, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00}},
      {"SetKind with kind 3", {0x06, 0x01, 0x03}},
      {"Audio listing codec 1", {0x0E, 0x02, 0x00, 0x01}},
      {"Watch width varint ending above 0x03", {0x04, 0x01, 0xFF, 0xFF, 0x04, 0x10, 0x1E}},
      {"Watch width varint of four bytes", {0x04, 0x01, 0x80, 0x80, 0x80, 0x00, 0x10, 0x1E}},
      {"Ping value varint of eleven bytes", {0x0C, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {"Ping value varint with a 65th bit", {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}},
      {"Clipboard with invalid UTF-8", {0x09, 0x02, 0xC3, 0x28}},
      {"Clipboard with a UTF-16 surrogate", {0x09, 0x03, 0xED, 0xA0, 0x80}},
      {"Clipboard longer than the payload", {0x09, 0x05, 'a', 'b'}},
      {"truncated Ack", {0x07, 0x01}},
      {"truncated PairConfirm (31 of 32 bytes)", cat({{0x03}, Bytes(31, 0xEE)})},
      {"Arrange element cut inside an f32", {0x10, 0x01, 0x01, 0x00, 0x00, 0x80}},
      {"varint cut short", {0x0C, 0x80}},
  };
  for (const auto& c : phone) {
    auto r = wire::decode(c.payload);
    // Must stop the test here, because the next checks call error(), which needs a failed result.
    ASSERT_FALSE(r) << c.what;
    // Tells unreadable content apart from the other kind of failure, a message that is too large.
    EXPECT_EQ(r.error().kind, wire::WireError::Kind::Decode) << c.what;
    EXPECT_FALSE(r.error().detail.empty()) << c.what;
  }

  // Complete apart from the button: tag, display, two zero floats, button 5 and down, so nothing
  // but the button value can cause the refusal.
  const Bytes bad_button = {0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x01};
  EXPECT_FALSE(wire::decode_as<msg::InputMsg>(bad_button)) << "button 5";
  // Tags belong to their own variant: 0x10 is Arrange in a phone message, yet past the end for a
  // host message.
  EXPECT_FALSE(wire::decode_as<msg::HostMsg>(Bytes{0x10})) << "host tag 16";
  EXPECT_FALSE(wire::decode_as<msg::HostDatagram>(Bytes{0x02})) << "datagram tag 2";
}

TEST(WireDecode, AcceptsTheLimitsOfEachWidth) {
  struct Case {
    const char* what;
    Bytes payload;
    msg::PhoneMsg want;
  };
  // Counterparts of the refused cases, with the last varint byte at its highest permitted value:
  // 0xFF 0xFF 0x03 is 127 + 127 * 128 + 3 * 16384 = 65535. MaxDisplays is a raw byte, so 0xFF
  // stands alone without a continuation. An empty list is valid and decodes to a default Audio.
  const Case cases[] = {
      {"u16 varint ending in 0x03",
       {0x04, 0x01, 0xFF, 0xFF, 0x03, 0x00, 0x00},
       msg::phone_msg::Watch{.display = 1, .width = 65535, .height = 0, .fps = 0}},
      {"u32 varint of five bytes", {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, msg::phone_msg::Unwatch{UINT32_MAX}},
      {"u64 varint of ten bytes",
       {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       msg::phone_msg::Ping{UINT64_MAX}},
      {"MaxDisplays takes any byte", {0x11, 0xFF}, msg::phone_msg::MaxDisplays{255}},
      {"trailing bytes are ignored", {0x0C, 0xAC, 0x02, 0x99, 0xFF, 0x00}, msg::phone_msg::Ping{300}},
      {"Bye has nothing after its tag", {0x0D, 0x01}, msg::phone_msg::Bye{}},
      {"empty Audio list stops audio", {0x0E, 0x00}, msg::phone_msg::Audio{}},
  };
  for (const auto& c : cases) {
    auto r = wire::decode(c.payload);
    ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
    // Compares the whole variant, so a wrong alternative fails as well as a wrong field.
    EXPECT_EQ(*r, c.want) << c.what;
  }
}

TEST(WireError, Texts) {
  // The texts are compared in full, so rewording one, or its prefix, has to be matched here.
  EXPECT_EQ(wire::WireError::decode("variante 21 desconocida").to_string(),
            "mensaje ilegible: variante 21 desconocida");
  // The size is printed as plain digits, without separators. 33,554,433 is 32 MiB plus one byte.
  EXPECT_EQ(wire::WireError::too_large(33'554'433).to_string(), "mensaje de 33554433 B: pasa el máximo");
  auto r = wire::decode(Bytes{0x15});
  ASSERT_FALSE(r);
  // For an error that comes from the decoder itself only the prefix is fixed; the detail after it
  // may change without breaking this test.
  EXPECT_TRUE(r.error().to_string().starts_with("mensaje ilegible: ")) << r.error().to_string();
}

TEST(PhoneOs, FromApp) {
  using msg::PhoneOs;
  struct Case {
    std::string_view app;
    std::optional<PhoneOs> want;
  };
  // The part before the first slash must be exactly "ios" or "android", in lower case and with
  // nothing in front. The slash is required, which is why the bare "ios" fails, but what follows
  // it does not matter and may be empty, as in "android/".
  const Case cases[] = {
      {"ios/2.4.1", PhoneOs::Ios},
      {"android/", PhoneOs::Android},
      {"android/1.0/beta", PhoneOs::Android},
      {"IOS/2.4.1", std::nullopt},
      {"Android/1", std::nullopt},
      {"android", std::nullopt},
      {"ios", std::nullopt},
      {"", std::nullopt},
      {"/ios", std::nullopt},
      {"androidx/1", std::nullopt},
      {" ios/1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PhoneOs::from_app(c.app), c.want) << c.app;
}

TEST(Codec, Names) {
  // The names keep the enumerators' own spelling and capitals, so "Hevc" and not "HEVC".
  EXPECT_EQ(msg::codec_name(msg::Codec::H264), "H264");
  EXPECT_EQ(msg::codec_name(msg::Codec::Hevc), "Hevc");
  EXPECT_EQ(msg::codec_name(msg::Codec::Av1), "Av1");
  EXPECT_EQ(msg::codec_name(msg::Codec::Tiles), "Tiles");
}

}  // namespace
