#pragma once
// The compact binary messages of motion capture, exchanged with the phone. The first byte is the kind (its
// position in `Message::Kind`, counted from 1); numbers are little-endian, f32 is IEEE 754 binary32. Both
// ends use this codec, so every kind is encoded and decoded, also those this desktop never sends. Texts are
// one length byte and that many bytes of UTF-8.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vorta::mocap {

using Bytes = std::vector<uint8_t>;

// One point of `Points`: a position and a confidence in 0..1 (sent as one byte, q / 255). A message field with
// a depth and a confidence, not a plane point (base::Point).
struct Point {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float confidence = 0.0f;

  friend bool operator==(const Point&, const Point&) = default;
};

inline constexpr size_t kPointCount = 33;

struct Points {
  uint8_t kind = 0;  // 0..2
  uint32_t frame = 0;
  uint64_t time = 0;
  std::array<Point, kPointCount> points{};

  friend bool operator==(const Points&, const Points&) = default;
};

struct Hello {
  uint8_t version = 0;
  std::string language;  // at most 255 bytes are sent, cut at a character boundary
  std::string platform;

  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Seeing {
  uint8_t state = 0;  // 0 = a target is seen, 1 = none, 2 (never sent here)

  friend bool operator==(const Seeing&, const Seeing&) = default;
};

struct Ping {
  uint64_t payload = 0;  // opaque, answered unchanged in `Pong`

  friend bool operator==(const Ping&, const Ping&) = default;
};

struct Pong {
  uint64_t ping = 0;
  uint64_t received_us = 0;
  uint64_t sent_us = 0;

  friend bool operator==(const Pong&, const Pong&) = default;
};

struct Raw16 {
  std::array<uint8_t, 16> bytes{};

  friend bool operator==(const Raw16&, const Raw16&) = default;
};

struct Corner {
  float x = 0.0f;
  float y = 0.0f;

  friend bool operator==(const Corner&, const Corner&) = default;
};

struct Tag {
  uint16_t id = 0;
  std::array<Corner, 4> corners{};

  friend bool operator==(const Tag&, const Tag&) = default;
};

struct Tags {
  uint32_t counter = 0;
  uint64_t time_us = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  std::vector<Tag> tags;  // only the first 255 are sent

  friend bool operator==(const Tags&, const Tags&) = default;
};

struct Level {
  uint8_t level = 0;  // 0..5

  friend bool operator==(const Level&, const Level&) = default;
};

struct Sightings {
  uint32_t counter = 0;
  uint64_t time_us = 0;
  Bytes payload;  // an encoded kelpo::sightings::Frame

  friend bool operator==(const Sightings&, const Sightings&) = default;
};

struct ShowLight {
  uint8_t ask = 0;                              // the last byte of the station's ask
  std::optional<std::array<uint8_t, 3>> color;  // R, G, B

  friend bool operator==(const ShowLight&, const ShowLight&) = default;
};

struct PhoneHere {
  int32_t value = 0;
  uint16_t extra = 0;

  friend bool operator==(const PhoneHere&, const PhoneHere&) = default;
};

struct Extent {
  int32_t value = 0;
  uint16_t first = 0;
  uint16_t second = 0;
  uint8_t last = 0;  // 1 when the message ends before it

  friend bool operator==(const Extent&, const Extent&) = default;
};

struct PhoneState {
  bool valid = false;
  uint8_t state = 0;  // 0..3

  friend bool operator==(const PhoneState&, const PhoneState&) = default;
};

struct TagMode {
  bool on = false;
  std::optional<float> focal;  // pixels; positive and finite

  friend bool operator==(const TagMode&, const TagMode&) = default;
};

// The optional lens record closing a `Calibration`: form B carries two values more than form A.
struct Lens {
  std::optional<std::array<float, 2>> form_b;
  std::array<float, 4> values{};

  friend bool operator==(const Lens&, const Lens&) = default;
};

struct Calibration {
  uint8_t views = 0;
  bool flag = false;
  std::optional<float> focal;  // pixels; positive and finite
  uint16_t width = 0;          // the frame size the focal belongs to
  uint16_t height = 0;
  std::optional<std::array<float, 2>> tilt;
  std::optional<float> extra;
  std::optional<Lens> lens;

  friend bool operator==(const Calibration&, const Calibration&) = default;
};

struct Toggle {
  bool on = false;

  friend bool operator==(const Toggle&, const Toggle&) = default;
};

struct Step {
  uint8_t code = 0;  // 0..9

  friend bool operator==(const Step&, const Step&) = default;
};

struct Byte {
  uint8_t value = 0;

  friend bool operator==(const Byte&, const Byte&) = default;
};

struct Pair {
  uint8_t value = 0;
  bool flag = false;

  friend bool operator==(const Pair&, const Pair&) = default;
};

struct Bare {
  friend bool operator==(const Bare&, const Bare&) = default;
};

struct DecodeError {
  enum class Kind : uint8_t {
    Empty,       // no bytes
    UnknownTag,  // the first byte is outside 1..20; `tag` holds it
    Short,       // the message ends before its layout does
    Invalid,     // a field is out of range
  };
  Kind kind = Kind::Empty;
  uint8_t tag = 0;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

struct Message {
  // The alternatives in wire order: the tag is the index plus one.
  using Kind = std::variant<Points, Hello, Seeing, Ping, Pong, Raw16, Tags, Level, Sightings, ShowLight, PhoneHere,
                            Extent, PhoneState, TagMode, Calibration, Toggle, Step, Byte, Pair, Bare>;
  Kind kind;

  uint8_t tag() const { return static_cast<uint8_t>(kind.index() + 1); }

  // Never fails: exactly the layout of the kind.
  Bytes encode() const;

  // Input from the phone: every read is bounds-checked, trailing bytes are ignored.
  static std::expected<Message, DecodeError> decode(std::span<const uint8_t> bytes);

  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace vorta::mocap
