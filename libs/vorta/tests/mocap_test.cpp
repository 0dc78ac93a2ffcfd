/*
 * Checks the binary form of the mocap messages in both directions: exact bytes out, values or
 * typed errors in, and the two joined in round trips. A message is one tag byte, 1 to 20, followed
 * by little-endian fields. Small helpers build byte strings, the golden tests fix the layout, and
 * the decode tests rely on the same offsets. The round-trip and damage tests draw from seeded
 * generators, so a failure can be repeated with the same build.
 */
#include "vorta/mocap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/testing/alloc_count.hpp"

// The checks sit in the library's namespace: its names read unqualified here without reaching the other tests.
namespace vorta::mocap {
namespace {
using Kind = DecodeError::Kind;

// A float as its four little-endian bytes: 500.0f is 0x43FA0000 and comes out as 00 00 FA 43.
Bytes f32(float v) {
  Bytes out;
  base::put_le(out, v);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Parentheses pick the count-and-value constructor; braces would ask for a list of the two
// elements n and 0.
Bytes zeros(size_t n) { return Bytes(n, 0); }

// Taking a Bytes lets a test pass a plain brace list; the temporary lives until the end of the
// calling expression.
std::expected<Message, DecodeError> decode(const Bytes& b) { return Message::decode(b); }

TEST(MocapEncode, GoldenVectors) {
  EXPECT_EQ((Message{Hello{1, "es", "Mac"}}.encode()), (Bytes{2, 1, 2, 0x65, 0x73, 3, 0x4D, 0x61, 0x63}));
  // An absent optional keeps its room as flag 0 and four zero bytes, so TagMode is 7 bytes long
  // with or without the value.
  EXPECT_EQ((Message{TagMode{true, std::nullopt}}.encode()), (Bytes{14, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ((Message{TagMode{false, 500.0f}}.encode()), cat({{14, 0, 1}, f32(500.0f)}));
  EXPECT_EQ((Message{Seeing{1}}.encode()), (Bytes{3, 1}));
  EXPECT_EQ((Message{Step{9}}.encode()), (Bytes{17, 9}));
  EXPECT_EQ((Message{Bare{}}.encode()), (Bytes{20}));
  EXPECT_EQ((Message{ShowLight{1, std::array<uint8_t, 3>{255, 0, 128}}}.encode()), (Bytes{10, 1, 1, 255, 0, 128}));
  EXPECT_EQ((Message{ShowLight{1, std::nullopt}}.encode()), (Bytes{10, 1, 0, 0, 0, 0}));
  // Three 64-bit numbers, low byte first, make 1 + 3 * 8 = 25 bytes; the first has eight different
  // bytes, so a swap shows.
  EXPECT_EQ((Message{Pong{0x0102030405060708ull, 2, 3}}.encode()),
            (Bytes{5, 8, 7, 6, 5, 4, 3, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
  // The payload carries no length of its own: it starts at byte 13, after the tag, four bytes and
  // eight bytes, and runs to the end of the message.
  EXPECT_EQ((Message{Sightings{7, 9, {0xAA, 0xBB}}}.encode()),
            (Bytes{9, 7, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB}));

  // The encoder always writes all 52 calibration bytes; form A still writes its four values.
  Calibration cal;
  cal.views = 4;
  cal.focal = 600.0f;
  cal.width = 1280;
  cal.height = 720;
  cal.lens = Lens{std::nullopt, {1.0f, 2.0f, 3.0f, 4.0f}};
  // The pieces add up to 4 + 4 + 4 + 9 + 5 + 2 + 8 + 16 = 52 bytes; 1280 is 0x0500 and 720 is
  // 0x02D0, each written low byte first.
  const Bytes expected = cat({{15, 4, 0, 1},
                              f32(600.0f),
                              {0x00, 0x05, 0xD0, 0x02},
                              zeros(9),  // tilt absent
                              zeros(5),  // extra absent
                              {1, 0},    // lens present, form A
                              zeros(8),  // no form-B values
                              f32(1.0f),
                              f32(2.0f),
                              f32(3.0f),
                              f32(4.0f)});
  EXPECT_EQ(Message{cal}.encode(), expected);
  EXPECT_EQ(decode(expected), Message{cal});
  // 14 header bytes and 33 points of 13 bytes, three floats and a confidence byte each: 14 + 33 *
  // 13 = 443.
  EXPECT_EQ((Message{Points{}}.encode().size()), 443u);
}

// A text has one length byte, so at most 255 bytes fit, and the cut moves back to the start of a
// character it would split. Three-byte characters fill 255 exactly (85 * 3), four-byte ones stop
// at 63 * 4 = 252 and two-byte ones at 127 * 2 = 254.
TEST(MocapEncode, TextsAreCutAtACharacterBoundary) {
  const struct {
    std::string text;
    size_t length;
  } cases[] = {
      {std::string(300, 'a'), 255},
      {[] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\xE2\x82\xAC";  // €
         return s;
       }(),
       255},
      {[] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }(),
       252},
      {[] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += "\xC3\xB1";  // ñ
         return s;
       }(),
       254},
      {"Mac", 3},
  };
  for (const auto& c : cases) {
    const Bytes out = Message{Hello{1, c.text, ""}}.encode();
    // Four bytes surround the text: the tag, the first field, the text's length byte and the zero
    // length of the empty second text.
    ASSERT_EQ(out.size(), 4 + c.length) << c.length;
    EXPECT_EQ(out[2], c.length);
    // The cut text decodes again (it is valid UTF-8) and is a prefix of the original.
    auto back = decode(out);
    ASSERT_TRUE(back.has_value()) << c.length;
    EXPECT_EQ(std::get<Hello>(back->kind).language, c.text.substr(0, c.length));
  }
}

TEST(MocapEncode, TagsAndConfidencesSaturate) {
  Tags tags;
  for (int i = 0; i < 300; ++i) tags.tags.push_back(Tag{static_cast<uint16_t>(i), {}});
  const Bytes out = Message{tags}.encode();
  // 18 header bytes, the last of them the count, plus 255 entries of 34 bytes (a two-byte id and
  // eight floats) make 8688; the other 45 tags are dropped.
  EXPECT_EQ(out.size(), 8688u);
  EXPECT_EQ(out[17], 255);
  EXPECT_EQ(out[18 + 254 * 34], 254);  // the last id written
  auto back = decode(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<Tags>(back->kind).tags.size(), 255u);

  const struct {
    float c;
    uint8_t q;
  } conf[] = {{0.5f, 128}, {1.7f, 255}, {-0.2f, 0}, {std::nanf(""), 0}, {1.0f, 255}, {0.0f, 0}};
  for (const auto& c : conf) {
    Points p;
    p.points[5].confidence = c.c;
    // Byte 91 is the confidence of point 5, after the header, five whole points and three floats.
    // The value is scaled by 255 and rounded, so 0.5 gives 127.5 and then 128; values outside 0 to
    // 1 are clamped and NaN becomes 0.
    EXPECT_EQ(Message{p}.encode()[14 + 5 * 13 + 12], c.q) << c.c;
  }
}

// Many rows pair something just accepted with something just refused: Step takes 9 but not 10, and
// Extent needs 8 bytes after its tag, not 7. Bytes past the last field are ignored, as in {20, 1,
// 2, 3}. Calibration decodes at 21 bytes and again at 52, while 22 and 51 bytes are Short.
TEST(MocapDecode, Table) {
  const float subnormal = std::numeric_limits<float>::denorm_min();
  const struct {
    Bytes bytes;
    // The second member of an error is the tag byte for UnknownTag and 0 for the other kinds, and
    // the comparison covers it.
    std::optional<DecodeError> error;  // none: decodes
  } cases[] = {
      {{}, DecodeError{Kind::Empty, 0}},
      {{0}, DecodeError{Kind::UnknownTag, 0}},
      {{21}, DecodeError{Kind::UnknownTag, 21}},
      {{255}, DecodeError{Kind::UnknownTag, 255}},
      {{4, 1, 2, 3}, DecodeError{Kind::Short, 0}},
      {{3, 3}, DecodeError{Kind::Invalid, 0}},
      {{3, 2}, std::nullopt},
      {{17, 9}, std::nullopt},
      {{17, 10}, DecodeError{Kind::Invalid, 0}},
      {{8, 6}, DecodeError{Kind::Invalid, 0}},
      {{16, 2}, DecodeError{Kind::Invalid, 0}},
      {{13, 1, 4}, DecodeError{Kind::Invalid, 0}},
      {{10, 1, 2, 0, 0, 0}, DecodeError{Kind::Invalid, 0}},
      {{10, 1, 1, 0, 0}, DecodeError{Kind::Short, 0}},
      {{14, 1}, std::nullopt},
      {{14, 1, 1}, DecodeError{Kind::Short, 0}},
      {{14, 1, 1, 0, 0, 0}, DecodeError{Kind::Short, 0}},
      {{14, 1, 1, 0, 0, 0, 0}, DecodeError{Kind::Invalid, 0}},         // focal 0.0
      {cat({{14, 1, 1}, f32(-1.0f)}), DecodeError{Kind::Invalid, 0}},  // negative
      {cat({{14, 1, 1}, f32(INFINITY)}), DecodeError{Kind::Invalid, 0}},
      {cat({{14, 1, 1}, f32(subnormal)}), std::nullopt},
      {{14, 1, 2, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},  // not present: any bytes
      {cat({{15}, zeros(19)}), DecodeError{Kind::Short, 0}},
      {cat({{15}, zeros(20)}), std::nullopt},
      {cat({{15}, zeros(21)}), DecodeError{Kind::Short, 0}},
      {cat({{15}, zeros(50)}), DecodeError{Kind::Short, 0}},
      {cat({{15}, zeros(51)}), std::nullopt},
      {cat({{15}, zeros(60)}), std::nullopt},
      {cat({{15, 0, 0, 1}, f32(0.0f), zeros(13)}), DecodeError{Kind::Invalid, 0}},
      {cat({{15, 0, 0, 0}, f32(0.0f), zeros(4), {1}, f32(NAN), f32(0)}), DecodeError{Kind::Invalid, 0}},
      {cat({{15}, zeros(20), {1}, f32(NAN), zeros(26)}), DecodeError{Kind::Invalid, 0}},
      {cat({{15}, zeros(20), {0}, f32(NAN), zeros(26)}), std::nullopt},
      {cat({{15}, zeros(25), {1, 0}, zeros(20), f32(INFINITY)}), DecodeError{Kind::Invalid, 0}},
      {cat({{15}, zeros(25), {0, 0}, zeros(20), f32(INFINITY)}), std::nullopt},
      {cat({{12}, zeros(7)}), DecodeError{Kind::Short, 0}},
      {cat({{12}, zeros(8)}), std::nullopt},
      {cat({{9}, zeros(11)}), DecodeError{Kind::Short, 0}},
      {cat({{9}, zeros(12)}), std::nullopt},
      {cat({{1, 3}, zeros(441)}), DecodeError{Kind::Invalid, 0}},
      {cat({{1, 0}, zeros(12), f32(NAN)}), DecodeError{Kind::Invalid, 0}},  // checked before the end
      {cat({{1, 0}, zeros(440)}), DecodeError{Kind::Short, 0}},
      {cat({{1, 0}, zeros(441)}), std::nullopt},
      {cat({{7}, zeros(16), {1}, zeros(33)}), DecodeError{Kind::Short, 0}},
      {cat({{7}, zeros(16), {1}, zeros(34)}), std::nullopt},
      {cat({{7}, zeros(16), {1}, zeros(10), f32(NAN)}), DecodeError{Kind::Invalid, 0}},
      {{2, 1, 2, 'e', 's', 0}, std::nullopt},
      {{2, 1, 2, 'e'}, DecodeError{Kind::Short, 0}},
      {{2, 1, 2, 'e', 's'}, DecodeError{Kind::Short, 0}},
      {{2, 1, 1, 0xC3, 0}, DecodeError{Kind::Invalid, 0}},  // a cut character
      {{20, 1, 2, 3}, std::nullopt},
      {{18, 200, 7}, std::nullopt},
      {{19, 0}, DecodeError{Kind::Short, 0}},
  };
  for (const auto& c : cases) {
    auto got = decode(c.bytes);
    std::string name;
    for (uint8_t b : c.bytes) name += std::to_string(b) + " ";
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << name;
      EXPECT_EQ(got.error(), *c.error) << name;
    } else {
      // gtest evaluates the streamed text only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(got.has_value()) << name << " " << static_cast<int>(got.error().kind);
    }
  }
}

// Checks the values behind input that the table merely accepts. Flags are not treated alike across
// kinds: TagMode, PhoneState and Pair read a 2 or 3 as false, while the table refuses a 2 in
// ShowLight and Toggle.
TEST(MocapDecode, ReadsSpecialLengthsAndFlagBytes) {
  EXPECT_EQ(decode({17, 9})->kind, Message::Kind{Step{9}});
  EXPECT_EQ(decode({14, 1})->kind, (Message::Kind{TagMode{true, std::nullopt}}));
  EXPECT_EQ(decode({14, 2, 2, 1, 2, 3, 4})->kind, (Message::Kind{TagMode{false, std::nullopt}}));
  const float subnormal = std::numeric_limits<float>::denorm_min();
  EXPECT_EQ(decode(cat({{14, 1, 1}, f32(subnormal)}))->kind, (Message::Kind{TagMode{true, subnormal}}));
  // Nine bytes leave out the last field, which then reads as 1; on the next line the tenth byte
  // supplies it and the 99 after it is ignored.
  EXPECT_EQ(decode({12, 1, 0, 0, 0, 2, 0, 3, 0})->kind, (Message::Kind{Extent{1, 2, 3, 1}}));
  EXPECT_EQ(decode({12, 1, 0, 0, 0, 2, 0, 3, 0, 7, 99})->kind, (Message::Kind{Extent{1, 2, 3, 7}}));
  EXPECT_EQ(decode(cat({{9, 5, 0, 0, 0}, zeros(8)}))->kind, (Message::Kind{Sightings{5, 0, {}}}));
  EXPECT_EQ(decode({13, 2, 3})->kind, (Message::Kind{PhoneState{false, 3}}));
  EXPECT_EQ(decode({13, 1, 3, 9, 9})->kind, (Message::Kind{PhoneState{true, 3}}));
  EXPECT_EQ(decode({19, 4, 1})->kind, (Message::Kind{Pair{4, true}}));
  EXPECT_EQ(decode({19, 4, 3})->kind, (Message::Kind{Pair{4, false}}));
  EXPECT_EQ(decode({10, 0, 0, 9, 9, 9})->kind, (Message::Kind{ShowLight{0, std::nullopt}}));

  // A 21-byte calibration has no extension; flags other than 1 are false and leave their values unread.
  const Bytes cal = cat({{15, 3, 2, 1}, f32(700.0f), {0x80, 0x02, 0xE0, 0x01, 5}, f32(NAN), f32(NAN)});
  auto got = decode(cal);
  ASSERT_TRUE(got.has_value());
  Calibration want;
  want.views = 3;
  want.focal = 700.0f;
  want.width = 640;
  want.height = 480;
  EXPECT_EQ(got->kind, Message::Kind{want});

  // Form B reads the two values at 28 and 32; the subnormal focal is accepted.
  const Bytes full = cat({{15, 1, 1, 1},
                          f32(subnormal),
                          zeros(4),
                          {1},
                          f32(0.25f),
                          f32(-0.5f),
                          {1},
                          f32(3.0f),
                          {1, 1},
                          f32(5.0f),
                          f32(6.0f),
                          f32(7.0f),
                          f32(8.0f),
                          f32(9.0f),
                          f32(10.0f),
                          {0xEE}});
  got = decode(full);
  ASSERT_TRUE(got.has_value());
  const auto& c = std::get<Calibration>(got->kind);
  EXPECT_TRUE(c.flag);
  EXPECT_EQ(c.focal, subnormal);
  EXPECT_EQ(c.tilt, (std::array<float, 2>{0.25f, -0.5f}));
  EXPECT_EQ(c.extra, 3.0f);
  // The lens is dereferenced below, so a missing one has to stop the test.
  ASSERT_TRUE(c.lens.has_value());
  EXPECT_EQ(c.lens->form_b, (std::array<float, 2>{5.0f, 6.0f}));
  EXPECT_EQ(c.lens->values, (std::array<float, 4>{7.0f, 8.0f, 9.0f, 10.0f}));
}

// A count byte promising 255 tags reserves only for the entries the message holds.
TEST(MocapDecode, ReservesOnlyWhatTheInputPaysFor) {
  // The count promises 255 tags, but the 34 bytes behind it hold just one, so the decoder runs out
  // at the second.
  const Bytes msg = cat({{7}, zeros(16), {255}, zeros(34)});
  // Opened after the message is built, so that its own buffers are not measured.
  base::testing::AllocScope scope;
  const auto got = decode(msg);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Kind::Short);
  // Room for one Tag at most; reserving by the count byte would ask for 255 * sizeof(Tag) in one
  // piece.
  EXPECT_LE(scope.largest(), sizeof(Tag));
}

// Seeded values of every kind survive encode then decode.
TEST(MocapRoundTrip, AllKinds) {
  std::mt19937_64 rng(33);
  auto u8 = [&] { return static_cast<uint8_t>(rng()); };
  auto f = [&] { return std::uniform_real_distribution<float>(-1000.0f, 1000.0f)(rng); };
  auto pos = [&] { return std::uniform_real_distribution<float>(0.001f, 5000.0f)(rng); };
  // Mixes characters of one to four UTF-8 bytes, so up to 119 of them can reach 476 bytes.
  auto text = [&] {
    static const char* chars[] = {"a", "Z", "\xC3\xB1", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", " "};
    std::string s;
    const size_t n = rng() % 120;
    for (size_t i = 0; i < n; ++i) s += chars[rng() % 6];
    return s;
  };
  // The argument is drawn before the coin is tossed, so a dropped value has used up its random
  // numbers too.
  auto maybe = [&](auto value) { return (rng() & 1) ? std::optional(value) : std::nullopt; };

  for (int round = 0; round < 50; ++round) {
    std::vector<Message> all;
    // The first field stays within 0 to 2, since the decoder refuses a 3; the remainders for
    // Seeing, Level, PhoneState and Step keep those fields in range in the same way.
    Points p{static_cast<uint8_t>(rng() % 3), static_cast<uint32_t>(rng()), rng(), {}};
    // Confidence travels as one byte, so the values drawn are multiples of 1/255: 128 / 255 scales
    // and rounds back to 128, where an arbitrary float would come back changed.
    for (Point& pt : p.points) pt = {f(), f(), f(), static_cast<float>(u8() / 255.0)};
    all.push_back({p});
    Hello h{u8(), text(), text()};
    // Texts longer than 255 bytes come back cut; keep them short enough to compare.
    if (h.language.size() > 255 || h.platform.size() > 255) h = {u8(), "es", "Mac"};
    all.push_back({h});
    all.push_back({Seeing{static_cast<uint8_t>(rng() % 3)}});
    all.push_back({Ping{rng()}});
    all.push_back({Pong{rng(), rng(), rng()}});
    Raw16 raw;
    for (uint8_t& b : raw.bytes) b = u8();
    all.push_back({raw});
    Tags tags{static_cast<uint32_t>(rng()), rng(), static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()), {}};
    tags.tags.resize(rng() % 40);
    for (Tag& t : tags.tags) {
      t.id = static_cast<uint16_t>(rng());
      for (Corner& c : t.corners) c = {f(), f()};
    }
    all.push_back({tags});
    all.push_back({Level{static_cast<uint8_t>(rng() % 6)}});
    Sightings s{static_cast<uint32_t>(rng()), rng(), Bytes(rng() % 100)};
    for (uint8_t& b : s.payload) b = u8();
    all.push_back({s});
    all.push_back({ShowLight{u8(), maybe(std::array<uint8_t, 3>{u8(), u8(), u8()})}});
    all.push_back({PhoneHere{static_cast<int32_t>(rng()), static_cast<uint16_t>(rng())}});
    all.push_back(
        {Extent{static_cast<int32_t>(rng()), static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()), u8()}});
    all.push_back({PhoneState{(rng() & 1) != 0, static_cast<uint8_t>(rng() % 4)}});
    all.push_back({TagMode{(rng() & 1) != 0, maybe(pos())}});
    Calibration cal{u8(),
                    (rng() & 1) != 0,
                    maybe(pos()),
                    static_cast<uint16_t>(rng()),
                    static_cast<uint16_t>(rng()),
                    maybe(std::array<float, 2>{f(), f()}),
                    maybe(f()),
                    std::nullopt};
    if (rng() & 1) cal.lens = Lens{maybe(std::array<float, 2>{f(), f()}), {f(), f(), f(), f()}};
    all.push_back({cal});
    all.push_back({Toggle{(rng() & 1) != 0}});
    all.push_back({Step{static_cast<uint8_t>(rng() % 10)}});
    all.push_back({Byte{u8()}});
    all.push_back({Pair{u8(), (rng() & 1) != 0}});
    all.push_back({Bare{}});

    // One message of each kind, pushed in tag order, because the tag is checked against the index:
    // all[0] is Points with tag 1, all[19] is Bare with tag 20.
    ASSERT_EQ(all.size(), 20u);
    for (size_t i = 0; i < all.size(); ++i) {
      const Bytes bytes = all[i].encode();
      ASSERT_EQ(bytes[0], i + 1);
      auto back = Message::decode(bytes);
      ASSERT_TRUE(back.has_value()) << "tag " << i + 1;
      EXPECT_EQ(*back, all[i]) << "tag " << i + 1;
      EXPECT_EQ(back->encode(), bytes) << "tag " << i + 1;
    }
  }
}

// Cut and damaged messages never crash the decoder (run under the sanitizers), and whatever decodes
// encodes again to a message that decodes to the same value.
TEST(MocapDecode, SurvivesTruncatedAndFlippedInput) {
  std::mt19937_64 rng(3301);
  std::vector<Bytes> seeds;
  {
    Tags tags{1, 2, 3, 4, std::vector<Tag>(5)};
    Calibration cal{1, true, 500.0f, 640, 480, std::array<float, 2>{1, 2}, 3.0f, Lens{std::nullopt, {1, 2, 3, 4}}};
    for (const Message& m : {Message{Points{}},
                             Message{Hello{1, "es", "Mac"}},
                             Message{Seeing{}},
                             Message{Ping{7}},
                             Message{Pong{}},
                             Message{Raw16{}},
                             Message{tags},
                             Message{Level{5}},
                             Message{Sightings{1, 2, Bytes(63, 7)}},
                             Message{ShowLight{1, std::array<uint8_t, 3>{}}},
                             Message{PhoneHere{}},
                             Message{Extent{}},
                             Message{PhoneState{true, 3}},
                             Message{TagMode{true, 600.0f}},
                             Message{cal},
                             Message{Toggle{true}},
                             Message{Step{9}},
                             Message{Byte{}},
                             Message{Pair{}},
                             Message{Bare{}}})
      seeds.push_back(m.encode());
  }
  size_t decoded = 0;
  size_t refused = 0;
  for (int i = 0; i < 300000; ++i) {
    Bytes b = seeds[rng() % seeds.size()];
    switch (rng() % 3) {
      case 0:
        // The remainder runs from 0 to the full size, so an empty message and an uncut one can
        // both occur.
        b.resize(rng() % (b.size() + 1));
        break;
      case 1:
        for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) b[rng() % b.size()] ^= 1u << (rng() % 8);
        break;
      default:
        // Overwriting comes before the cut: an encoded message has at least its tag byte, but the
        // cut can leave nothing, and the remainder by size would then divide by zero.
        for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k)
          b[rng() % b.size()] = static_cast<uint8_t>(rng());
        b.resize(rng() % (b.size() + 1));
        break;
    }
    auto m = Message::decode(b);
    if (!m) {
      ++refused;
      continue;
    }
    ++decoded;
    auto again = Message::decode(m->encode());
    ASSERT_TRUE(again.has_value());
    // NaN in an unused, absent slot is not kept; compare the re-encoded bytes instead of the values.
    ASSERT_EQ(again->encode(), m->encode());
  }
  // The two counts add up to 300000; the floors show that the loop met plenty of accepted and
  // refused input and did not pass by refusing everything.
  EXPECT_GT(decoded, 10000u);
  EXPECT_GT(refused, 10000u);
}

}  // namespace
}  // namespace vorta::mocap
