/*
 * Converts messages to and from a compact byte form: one tag byte, then the fields in a set order,
 * numbers little-endian. Message::encode() reserves space through EncodedSize, writes the tag and
 * lets the variant choose an encode_kind() overload. Message::decode() checks the tag, and
 * decode_kind() picks the matching decoder, which pulls fields from a Reader until one fails. Each
 * encoder and its decoder must agree on order and width, since nothing in the bytes names a field.
 * Optional values keep their place behind a presence byte even when absent.
 */
#include "vorta/mocap.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <type_traits>

#include "base/bytes.hpp"
#include "base/num.hpp"
#include "base/text.hpp"

namespace vorta::mocap {
namespace {

// The 14 bytes are tag, kind, u32 frame and u64 time; each point adds three floats and a
// confidence byte.
constexpr size_t kPointsSize = 14 + kPointCount * 13;  // 443
// A u16 id and four corners of two floats: 2 + 4 * 8.
constexpr size_t kTagSize = 34;
// The short form ends after the tilt. The full form adds 31 bytes: presence and value of extra
// (5), two lens flags (2) and six floats (24).
constexpr size_t kCalibrationShort = 21;
constexpr size_t kCalibrationFull = 52;

// ---- encoding ----

class Writer {
 public:
  explicit Writer(size_t reserve) { out_.reserve(reserve); }

  // The width written is that of T, so changing a message member's type changes the layout and the
  // decoder must follow.
  template <base::Scalar T>
  void put(T v) {
    base::put_le(out_, v);
  }
  void flag(bool b) { out_.push_back(b ? 1 : 0); }
  void byte(uint8_t b) { out_.push_back(b); }

  // One length byte, then at most 255 bytes, cut back to the last character boundary.
  void text(std::string_view s) {
    // In well-formed UTF-8, a byte of the form 10xxxxxx at n means the cut would split a
    // character. With 254 ASCII bytes and then a two-byte character, n goes from 255 to 254 and
    // that character is dropped whole.
    size_t n = std::min<size_t>(s.size(), 255);
    while (n < s.size() && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
    out_.push_back(static_cast<uint8_t>(n));
    out_.insert(out_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
  }

  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

uint8_t confidence_byte(float c) {
  // Converting NaN to an integer is undefined, so it is turned into 0 before any arithmetic.
  if (std::isnan(c)) return 0;
  const float clamped = base::clamp(c, 0.0f, 1.0f);
  // Rounds to the nearest step: 0.5 gives 127.5, stored as 128, which decodes to about 0.502.
  const float q = std::round(clamped * 255.0f);
  return static_cast<uint8_t>(base::clamp(q, 0.0f, 255.0f));
}

void encode_kind(Writer& w, const Points& m) {
  w.byte(m.kind);
  w.put(m.frame);
  w.put(m.time);
  for (const Point& p : m.points) {
    w.put(p.x);
    w.put(p.y);
    w.put(p.z);
    w.byte(confidence_byte(p.confidence));
  }
}

void encode_kind(Writer& w, const Hello& m) {
  w.byte(m.version);
  w.text(m.language);
  w.text(m.platform);
}

void encode_kind(Writer& w, const Seeing& m) { w.byte(m.state); }
void encode_kind(Writer& w, const Ping& m) { w.put(m.payload); }

void encode_kind(Writer& w, const Pong& m) {
  w.put(m.ping);
  w.put(m.received_us);
  w.put(m.sent_us);
}

void encode_kind(Writer& w, const Raw16& m) {
  for (uint8_t b : m.bytes) w.byte(b);
}

void encode_kind(Writer& w, const Tags& m) {
  // The count has to fit in one byte, so tags after the first 255 are left out. EncodedSize
  // applies the same cap.
  const size_t n = std::min<size_t>(m.tags.size(), 255);
  w.put(m.counter);
  w.put(m.time_us);
  w.put(m.width);
  w.put(m.height);
  w.byte(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    w.put(m.tags[i].id);
    for (const Corner& c : m.tags[i].corners) {
      w.put(c.x);
      w.put(c.y);
    }
  }
}

void encode_kind(Writer& w, const Level& m) { w.byte(m.level); }

void encode_kind(Writer& w, const Sightings& m) {
  w.put(m.counter);
  w.put(m.time_us);
  for (uint8_t b : m.payload) w.byte(b);
}

void encode_kind(Writer& w, const ShowLight& m) {
  w.byte(m.ask);
  w.flag(m.color.has_value());
  // An absent colour is written as three zeros, because the decoder reads these bytes whatever the
  // presence byte says.
  const std::array<uint8_t, 3> rgb = m.color.value_or(std::array<uint8_t, 3>{});
  for (uint8_t b : rgb) w.byte(b);
}

void encode_kind(Writer& w, const PhoneHere& m) {
  w.put(m.value);
  w.put(m.extra);
}

void encode_kind(Writer& w, const Extent& m) {
  w.put(m.value);
  w.put(m.first);
  w.put(m.second);
  // Written every time, so the encoder produces only the ten-byte form, although decode_extent()
  // also takes nine bytes.
  w.byte(m.last);
}

void encode_kind(Writer& w, const PhoneState& m) {
  w.flag(m.valid);
  w.byte(m.state);
}

void encode_kind(Writer& w, const TagMode& m) {
  w.flag(m.on);
  w.flag(m.focal.has_value());
  w.put(m.focal.value_or(0.0f));
}

// Writes the full 52-byte form even when extra and lens are absent; their presence bytes then tell
// the decoder to ignore the filler.
void encode_kind(Writer& w, const Calibration& m) {
  w.byte(m.views);
  w.flag(m.flag);
  w.flag(m.focal.has_value());
  w.put(m.focal.value_or(0.0f));
  w.put(m.width);
  w.put(m.height);
  w.flag(m.tilt.has_value());
  const std::array<float, 2> tilt = m.tilt.value_or(std::array<float, 2>{});
  w.put(tilt[0]);
  w.put(tilt[1]);
  w.flag(m.extra.has_value());
  w.put(m.extra.value_or(0.0f));
  w.flag(m.lens.has_value());
  // The default Lens stands in for a missing one so that the flag and six floats below still fill
  // their places.
  const Lens lens = m.lens.value_or(Lens{});
  w.flag(lens.form_b.has_value());
  const std::array<float, 2> b = lens.form_b.value_or(std::array<float, 2>{});
  w.put(b[0]);
  w.put(b[1]);
  for (float v : lens.values) w.put(v);
}

void encode_kind(Writer& w, const Toggle& m) { w.flag(m.on); }
void encode_kind(Writer& w, const Step& m) { w.byte(m.code); }
void encode_kind(Writer& w, const Byte& m) { w.byte(m.value); }

void encode_kind(Writer& w, const Pair& m) {
  w.byte(m.value);
  w.flag(m.flag);
}

void encode_kind(Writer&, const Bare&) {}

// The exact size of the encoding, so the writer allocates once.
struct EncodedSize {
  size_t operator()(const Points&) const { return kPointsSize; }
  size_t operator()(const Hello& m) const {
    // The 4 covers the tag, the version and two length bytes. A text cut back to a character
    // boundary uses slightly less than this.
    return 4 + std::min<size_t>(m.language.size(), 255) + std::min<size_t>(m.platform.size(), 255);
  }
  // The 18 is tag, counter (4), time (8), width (2), height (2) and count (1).
  size_t operator()(const Tags& m) const { return 18 + kTagSize * std::min<size_t>(m.tags.size(), 255); }
  size_t operator()(const Sightings& m) const { return 13 + m.payload.size(); }
  size_t operator()(const Calibration&) const { return kCalibrationFull; }
  template <class T>
  size_t operator()(const T&) const {
    // Pong sets this: the tag and three u64. A longer fixed message needs its own overload, or the
    // writer may have to grow its buffer.
    return 25;  // the largest of the remaining fixed layouts
  }
};

// ---- decoding ----

using Fail = std::unexpected<DecodeError>;

// Short means the bytes ran out; Invalid means they were there but the value breaks a rule.
Fail shorted() { return Fail(DecodeError{DecodeError::Kind::Short, 0}); }
Fail invalid() { return Fail(DecodeError{DecodeError::Kind::Invalid, 0}); }

// Reads fields in order from the bytes after the tag; every read is checked against the end.
class Reader {
 public:
  // Starting at 1 skips the tag, so the span must not be empty; Message::decode() checks that
  // first.
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes), pos_(1) {}

  template <base::Scalar T>
  std::expected<T, DecodeError> get() {
    auto v = base::get_le<T>(bytes_, pos_);
    if (!v) return shorted();
    pos_ += sizeof(T);
    return *v;
  }

  std::expected<std::string, DecodeError> text() {
    auto n = get<uint8_t>();
    if (!n) return Fail(n.error());
    // pos_ moves only after a successful check, so it never passes the end and this subtraction
    // cannot wrap. rest() relies on the same rule.
    if (bytes_.size() - pos_ < *n) return shorted();
    std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), *n);
    pos_ += *n;
    if (!base::utf8_valid(s)) return invalid();
    return s;
  }

  size_t size() const { return bytes_.size(); }
  std::span<const uint8_t> rest() const { return bytes_.subspan(pos_); }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_;
};

// Reads one field into `out`; returns the error from the enclosing function when it fails.
#define QUON_READ(out, type)          \
  do {                                \
    auto v_ = r.get<type>();          \
    if (!v_) return Fail(v_.error()); \
    out = *v_;                        \
  } while (0)

// A field whose value must not exceed `max`.
#define QUON_READ_MAX(out, max)          \
  do {                                   \
    QUON_READ(out, uint8_t);             \
    if ((out) > (max)) return invalid(); \
  } while (0)

bool positive_finite(float f) { return std::isfinite(f) && f > 0.0f; }

// The read macros need a Reader named r in scope and leave the enclosing function on failure, so a
// bad field discards the whole message. The encoder does not test coordinates: a NaN it writes is
// refused here.
std::expected<Message, DecodeError> decode_points(Reader& r) {
  Points m;
  QUON_READ_MAX(m.kind, 2);
  QUON_READ(m.frame, uint32_t);
  QUON_READ(m.time, uint64_t);
  for (Point& p : m.points) {
    for (float* f : {&p.x, &p.y, &p.z}) {
      QUON_READ(*f, float);
      if (!std::isfinite(*f)) return invalid();
    }
    uint8_t q = 0;
    QUON_READ(q, uint8_t);
    // Encoding this value again gives back the same byte, as confidence_byte() rounds to the
    // nearest step.
    p.confidence = static_cast<float>(q / 255.0);
  }
  return Message{m};
}

std::expected<Message, DecodeError> decode_hello(Reader& r) {
  Hello m;
  QUON_READ(m.version, uint8_t);
  auto language = r.text();
  if (!language) return Fail(language.error());
  m.language = std::move(*language);
  auto platform = r.text();
  if (!platform) return Fail(platform.error());
  m.platform = std::move(*platform);
  return Message{std::move(m)};
}

std::expected<Message, DecodeError> decode_tags(Reader& r) {
  Tags m;
  QUON_READ(m.counter, uint32_t);
  QUON_READ(m.time_us, uint64_t);
  QUON_READ(m.width, uint16_t);
  QUON_READ(m.height, uint16_t);
  uint8_t n = 0;
  QUON_READ(n, uint8_t);
  // Reserve only what the input pays for: a short message fails at the entry that does not fit.
  m.tags.reserve(std::min<size_t>(n, r.rest().size() / kTagSize));
  // A count of 200 with 68 bytes left reserves two tags, and if those two are valid the third
  // fails as Short.
  for (size_t i = 0; i < n; ++i) {
    Tag t;
    QUON_READ(t.id, uint16_t);
    for (Corner& c : t.corners) {
      QUON_READ(c.x, float);
      if (!std::isfinite(c.x)) return invalid();
      QUON_READ(c.y, float);
      if (!std::isfinite(c.y)) return invalid();
    }
    m.tags.push_back(t);
  }
  return Message{std::move(m)};
}

std::expected<Message, DecodeError> decode_sightings(Reader& r) {
  Sightings m;
  QUON_READ(m.counter, uint32_t);
  QUON_READ(m.time_us, uint64_t);
  // The payload has no length field: everything up to the end belongs to it, possibly nothing. The
  // input must therefore hold exactly one message.
  const auto rest = r.rest();
  m.payload.assign(rest.begin(), rest.end());
  return Message{std::move(m)};
}

std::expected<Message, DecodeError> decode_show_light(Reader& r) {
  ShowLight m;
  QUON_READ(m.ask, uint8_t);
  uint8_t present = 0;
  QUON_READ_MAX(present, 1);
  std::array<uint8_t, 3> rgb{};
  for (uint8_t& b : rgb) QUON_READ(b, uint8_t);
  // The colour bytes are required even when present is 0, but are then dropped.
  if (present == 1) m.color = rgb;
  return Message{m};
}

std::expected<Message, DecodeError> decode_extent(Reader& r) {
  Extent m;
  QUON_READ(m.value, int32_t);
  QUON_READ(m.first, uint16_t);
  QUON_READ(m.second, uint16_t);
  // The size includes the tag, so 9 is tag, i32 and two u16. That form lacks the last byte, and 1
  // is used for it.
  if (r.size() == 9) {
    m.last = 1;
  } else {
    QUON_READ(m.last, uint8_t);
  }
  return Message{m};
}

std::expected<Message, DecodeError> decode_tag_mode(Reader& r) {
  TagMode m;
  uint8_t on = 0;
  QUON_READ(on, uint8_t);
  // Any value but 1 counts as off and is not refused, unlike Toggle, which rejects values above 1.
  m.on = on == 1;
  // The two-byte form carries the switch alone and leaves focal empty. Sizes from 3 to 6 fail as
  // Short in the reads below.
  if (r.size() == 2) return Message{m};
  uint8_t present = 0;
  QUON_READ(present, uint8_t);
  float focal = 0.0f;
  QUON_READ(focal, float);
  // The focal bytes are judged only when marked present, so filler of any value passes.
  if (present == 1) {
    if (!positive_finite(focal)) return invalid();
    m.focal = focal;
  }
  return Message{m};
}

std::expected<Message, DecodeError> decode_calibration(Reader& r) {
  if (r.size() < kCalibrationShort) return shorted();
  const bool extended = r.size() > kCalibrationShort;
  // Sizes from 22 to 51 match neither form and are refused before any field is read.
  if (extended && r.size() < kCalibrationFull) return shorted();
  Calibration m;
  uint8_t byte = 0;
  float f = 0.0f;
  QUON_READ(m.views, uint8_t);
  QUON_READ(byte, uint8_t);
  m.flag = byte == 1;
  QUON_READ(byte, uint8_t);
  QUON_READ(f, float);
  // The byte and float are read together to keep the position right; the value counts only when
  // the byte is 1.
  if (byte == 1) {
    if (!positive_finite(f)) return invalid();
    m.focal = f;
  }
  QUON_READ(m.width, uint16_t);
  QUON_READ(m.height, uint16_t);
  QUON_READ(byte, uint8_t);
  std::array<float, 2> tilt{};
  for (float& t : tilt) QUON_READ(t, float);
  if (byte == 1) {
    if (!std::isfinite(tilt[0]) || !std::isfinite(tilt[1])) return invalid();
    m.tilt = tilt;
  }
  // The 21-byte form ends here, with extra and lens left empty.
  if (!extended) return Message{m};

  QUON_READ(byte, uint8_t);
  QUON_READ(f, float);
  if (byte == 1) {
    if (!std::isfinite(f)) return invalid();
    m.extra = f;
  }
  uint8_t present = 0;
  uint8_t form = 0;
  QUON_READ(present, uint8_t);
  QUON_READ(form, uint8_t);
  std::array<float, 6> values{};
  for (float& v : values) {
    QUON_READ(v, float);
    // All six floats must be finite when a lens is present, even the first two when form is not 1
    // and they go unused.
    if (present == 1 && !std::isfinite(v)) return invalid();
  }
  if (present == 1) {
    Lens lens;
    // The first two floats belong to form_b and the other four to values, in the order
    // encode_kind() writes them.
    if (form == 1) lens.form_b = std::array<float, 2>{values[0], values[1]};
    std::copy(values.begin() + 2, values.end(), lens.values.begin());
    m.lens = lens;
  }
  return Message{m};
}

std::expected<Message, DecodeError> decode_kind(uint8_t tag, Reader& r) {
  switch (tag) {
    case 1:
      return decode_points(r);
    case 2:
      return decode_hello(r);
    case 3: {
      Seeing m;
      QUON_READ_MAX(m.state, 2);
      return Message{m};
    }
    case 4: {
      Ping m;
      QUON_READ(m.payload, uint64_t);
      return Message{m};
    }
    case 5: {
      Pong m;
      QUON_READ(m.ping, uint64_t);
      QUON_READ(m.received_us, uint64_t);
      QUON_READ(m.sent_us, uint64_t);
      return Message{m};
    }
    case 6: {
      Raw16 m;
      for (uint8_t& b : m.bytes) QUON_READ(b, uint8_t);
      return Message{m};
    }
    case 7:
      return decode_tags(r);
    case 8: {
      Level m;
      QUON_READ_MAX(m.level, 5);
      return Message{m};
    }
    case 9:
      return decode_sightings(r);
    case 10:
      return decode_show_light(r);
    case 11: {
      PhoneHere m;
      QUON_READ(m.value, int32_t);
      QUON_READ(m.extra, uint16_t);
      return Message{m};
    }
    case 12:
      return decode_extent(r);
    case 13: {
      PhoneState m;
      uint8_t valid = 0;
      QUON_READ(valid, uint8_t);
      m.valid = valid == 1;
      QUON_READ_MAX(m.state, 3);
      return Message{m};
    }
    case 14:
      return decode_tag_mode(r);
    case 15:
      return decode_calibration(r);
    case 16: {
      uint8_t on = 0;
      QUON_READ_MAX(on, 1);
      return Message{Toggle{on == 1}};
    }
    case 17: {
      Step m;
      QUON_READ_MAX(m.code, 9);
      return Message{m};
    }
    case 18: {
      Byte m;
      QUON_READ(m.value, uint8_t);
      return Message{m};
    }
    case 19: {
      Pair m;
      uint8_t flag = 0;
      QUON_READ(m.value, uint8_t);
      QUON_READ(flag, uint8_t);
      m.flag = flag == 1;
      return Message{m};
    }
    default:
      // Message::decode() lets tags 1 to 20 through and 1 to 19 have cases, so this is tag 20,
      // which has no fields.
      return Message{Bare{}};
  }
}

#undef QUON_READ_MAX
#undef QUON_READ

}  // namespace

Bytes Message::encode() const {
  Writer w(std::visit(EncodedSize{}, kind));
  w.byte(tag());
  std::visit([&w](const auto& m) { encode_kind(w, m); }, kind);
  return w.take();
}

std::expected<Message, DecodeError> Message::decode(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return Fail(DecodeError{DecodeError::Kind::Empty, 0});
  const uint8_t tag = bytes[0];
  // One comparison covers both ends: tag 0 wraps to 255 and is refused, while tag 20 becomes 19
  // and passes.
  if (static_cast<uint8_t>(tag - 1) > 19) return Fail(DecodeError{DecodeError::Kind::UnknownTag, tag});
  Reader r(bytes);
  // Bytes left over after a decoder's last field are not reported as an error.
  return decode_kind(tag, r);
}

}  // namespace vorta::mocap
