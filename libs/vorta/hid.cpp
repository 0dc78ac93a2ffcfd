/*
 * Builds the packets that each family of glasses expects, matches replies to requests, reads the
 * stored calibration and decodes IMU reports into samples; sending and receiving are left to the
 * caller. A calibration read alternates ConfigReader's next_cmd and feed until next_cmd has
 * nothing more to send, after which json gives the document if the read succeeded. ImuDecoder
 * takes reports one at a time and remembers half samples and the sensor's tilt between them, so
 * one decoder must see the reports of one device in order.
 */
#include "vorta/hid.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "base/bytes.hpp"
#include "base/checksum.hpp"
#include "base/fatal.hpp"
#include "base/text.hpp"

namespace vorta::hid {
namespace {

constexpr size_t kPacketSize = 64;

// Family 1/2 command ids.
constexpr uint8_t kCmdStream = 0x19;
constexpr uint8_t kCmdPrepare = 0x1A;
constexpr uint8_t kCmdCalibLength = 0x14;
constexpr uint8_t kCmdCalibChunk = 0x15;

constexpr uint16_t kChecksummedMagic = 0x0010;
constexpr uint16_t kCmdChecksummedStream = 0x0301;
constexpr uint16_t kReplyOffset = 0x2000;

constexpr uint32_t kMcuRequestTag = 0x1337;
constexpr uint16_t kMcuHeartbeat = 0x1A;

Packet zeroed() { return Packet(kPacketSize, 0); }

// The span views the caller's array, which must therefore outlive the use of the result.
std::span<const uint8_t> u32_bytes(std::array<uint8_t, 4>& out, uint32_t v) {
  base::store_le(out.data(), v);
  return out;
}

// A family-1/2 command frame: 0xAA, CRC, u16 length (>= 3) present in full. Answers its payload.
std::optional<std::span<const uint8_t>> command_payload(std::span<const uint8_t> r) {
  if (r.size() < 8 || r[0] != 0xAA) return std::nullopt;
  const size_t len = base::load_le<uint16_t>(r.data() + 5);
  // The length counts from byte 5: its own two bytes, the command and the payload. A 4-byte
  // payload has length 7, needs 12 bytes in the report and starts at byte 8.
  if (len < 3 || r.size() < len + 5) return std::nullopt;
  return r.subspan(8, len - 3);
}

bool is_mcu_frame(std::span<const uint8_t> r) {
  if (r.size() < 22 || r[0] != 0xFD) return false;
  const size_t len = base::load_le<uint16_t>(r.data() + 5);
  // A length of 17 reaches from byte 5 to byte 22, where the payload starts, so the command at
  // byte 15 lies inside the declared frame.
  return len >= 17 && r.size() >= len + 5;
}

// A well-formed family-4 frame: answers its command.
std::optional<uint16_t> checksummed_command(std::span<const uint8_t> r) {
  if (r.size() < 8 || base::load_le<uint16_t>(r.data()) != kChecksummedMagic) return std::nullopt;
  const size_t len = base::load_le<uint16_t>(r.data() + 4);
  if (r.size() < 8 + len) return std::nullopt;
  // The sum covers the body only and wraps at 16 bits, as in checksummed_frame.
  uint16_t sum = 0;
  for (size_t i = 0; i < len; ++i) sum = static_cast<uint16_t>(sum + r[8 + i]);
  if (sum != base::load_le<uint16_t>(r.data() + 6)) return std::nullopt;
  return base::load_le<uint16_t>(r.data() + 2);
}

// A family-5 frame of one of `kinds` whose declared length is present in full.
bool is_crc16_frame(std::span<const uint8_t> r, std::initializer_list<uint8_t> kinds) {
  if (r.size() < 18 || r[0] != 0xFF) return false;
  if (std::find(kinds.begin(), kinds.end(), r[1]) == kinds.end()) return false;
  const size_t len = base::load_le<uint16_t>(r.data() + 4);
  // Here the length counts from byte 6, after the length field itself, so 12 is the value for an
  // empty payload at byte 18.
  return len >= 12 && r.size() >= len + 6;
}

// Call this only after is_crc16_frame has accepted the frame: the length is used here without a
// bounds check. The CRC covers the length field and the declared bytes after it.
bool crc16_ok(std::span<const uint8_t> r) {
  const size_t len = base::load_le<uint16_t>(r.data() + 4);
  return base::crc16_xmodem(r.subspan(4, 2 + len)) == base::load_le<uint16_t>(r.data() + 2);
}

}  // namespace

// --- Framings ---

Packet command_frame(uint8_t command, std::span<const uint8_t> payload) {
  if (payload.size() > kPacketSize - 8) base::fatal("command_frame: payload longer than 56 bytes");
  Packet p = zeroed();
  const auto len = static_cast<uint16_t>(payload.size() + 3);
  p[0] = 0xAA;
  base::store_le(p.data() + 5, len);
  p[7] = command;
  std::copy(payload.begin(), payload.end(), p.begin() + 8);
  // The CRC comes last because it covers the length, command and payload written above. With no
  // payload that is bytes 5 to 7; the zero padding behind the payload is not covered.
  base::store_le(p.data() + 1, base::crc32(std::span(p).subspan(5, len)));
  return p;
}

Packet mcu_frame(uint16_t command, std::span<const uint8_t> payload) {
  if (payload.size() > kPacketSize - 22) base::fatal("mcu_frame: payload longer than 42 bytes");
  Packet p = zeroed();
  // 17 is the distance from the length field at byte 5 to the payload at byte 22, so an 8-byte
  // heartbeat has length 25. Header bytes not written below stay zero.
  const auto len = static_cast<uint16_t>(payload.size() + 17);
  p[0] = 0xFD;
  base::store_le(p.data() + 5, len);
  base::store_le(p.data() + 7, kMcuRequestTag);
  base::store_le(p.data() + 15, command);
  std::copy(payload.begin(), payload.end(), p.begin() + 22);
  base::store_le(p.data() + 1, base::crc32(std::span(p).subspan(5, len)));
  return p;
}

// Seven bytes without padding, unlike the 64-byte packets of the other fixed-size framings.
Packet short_command(uint8_t command, uint8_t argument) { return Packet{0x02, command, argument, 0, 0, 0, 0}; }

// The packet is as long as its header and body, with no padding. The size check keeps the body
// length within its 16-bit field.
Packet checksummed_frame(uint16_t command, std::span<const uint8_t> body) {
  if (body.size() > std::numeric_limits<uint16_t>::max()) base::fatal("checksummed_frame: body too long");
  Packet p(8 + body.size(), 0);
  uint16_t sum = 0;
  for (uint8_t b : body) sum = static_cast<uint16_t>(sum + b);
  base::store_le(p.data(), kChecksummedMagic);
  base::store_le(p.data() + 2, command);
  base::store_le(p.data() + 4, static_cast<uint16_t>(body.size()));
  base::store_le(p.data() + 6, sum);
  std::copy(body.begin(), body.end(), p.begin() + 8);
  return p;
}

Packet mcu_crc16_frame(uint16_t command, std::span<const uint8_t> payload) {
  if (payload.size() > kPacketSize - 18) base::fatal("mcu_crc16_frame: payload longer than 46 bytes");
  Packet p = zeroed();
  const auto len = static_cast<uint16_t>(payload.size() + 12);
  p[0] = 0xFF;
  p[1] = 0xFE;
  base::store_le(p.data() + 4, len);
  base::store_le(p.data() + 14, command);
  std::copy(payload.begin(), payload.end(), p.begin() + 18);
  // Two bytes more than the length, because the CRC starts at the length field, which the length
  // does not count. An empty payload gives a CRC over 14 bytes.
  base::store_le(p.data() + 2, base::crc16_xmodem(std::span(p).subspan(4, 2 + len)));
  return p;
}

Packet byte_command(uint8_t argument) {
  Packet p = zeroed();
  p[0] = 0x66;
  p[1] = argument;
  return p;
}

Packet text_command(uint8_t category, uint8_t command, uint8_t argument) {
  Packet p = zeroed();
  const uint8_t head[10] = {0x02, ':', category, ':', command, ':', argument, ':', '0', ':'};
  std::copy(std::begin(head), std::end(head), p.begin());
  // The checksum covers the ten head bytes, including the leading 0x02 and the last colon. It is
  // written as eight lowercase hex digits, highest first: the shift runs from 28 down to 0.
  const uint32_t sum = base::adler32(head);
  constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 8; ++i) p[10 + i] = static_cast<uint8_t>(kHex[(sum >> (28 - 4 * i)) & 0xF]);
  p[18] = ':';
  p[19] = 0x03;
  return p;
}

std::optional<TextFields> parse_text(std::span<const uint8_t> packet) {
  if (packet.empty() || packet[0] != 0x02) return std::nullopt;
  auto body = packet.subspan(1);
  const auto etx = std::find(body.begin(), body.end(), uint8_t{0x03});
  if (etx == body.end()) return std::nullopt;
  // Drops the closing 0x03 and whatever follows it, such as the zero padding of text_command.
  body = body.first(static_cast<size_t>(etx - body.begin()));

  // Positions of the first three colons; the payload runs to the fourth or to the end.
  size_t colon[3];
  size_t found = 0;
  for (size_t i = 0; i < body.size() && found < 3; ++i)
    if (body[i] == ':') colon[found++] = i;
  if (found < 3) return std::nullopt;
  // With the leading 0x02 gone, a packet from text_command has its first colons at 0, 2 and 4. For
  // text_command(0x40, 0x33, 0x31) this gives category 0x40, command 0x33 and a payload of the
  // single byte 0x31.
  const auto field1 = body.subspan(colon[0] + 1, colon[1] - colon[0] - 1);
  const auto field2 = body.subspan(colon[1] + 1, colon[2] - colon[1] - 1);
  // The first byte of both fields is read below, so neither may be empty.
  if (field1.empty() || field2.empty()) return std::nullopt;
  auto rest = body.subspan(colon[2] + 1);
  const auto end = std::find(rest.begin(), rest.end(), uint8_t{':'});
  return TextFields{field1[0], field2[0], rest.first(static_cast<size_t>(end - rest.begin()))};
}

// --- Packets by family ---

Packet imu_stream_cmd(HidFamily family, bool on) {
  switch (family) {
    case HidFamily::XrealAir:
    case HidFamily::XrealXbx: {
      const uint8_t payload[1] = {static_cast<uint8_t>(on ? 1 : 0)};
      return command_frame(kCmdStream, payload);
    }
    case HidFamily::XrealLight:
      return short_command(kCmdStream, on ? 1 : 0);
    case HidFamily::ViturePro2: {
      const uint8_t body[2] = {static_cast<uint8_t>(on ? 2 : 0), 4};
      return checksummed_frame(kCmdChecksummedStream, body);
    }
    case HidFamily::RayNeo:
    case HidFamily::RayNeoGt:
      return byte_command(on ? 1 : 2);
    default:
      // An empty packet means that the family has no stream command.
      return {};
  }
}

std::vector<Packet> imu_start_cmds(HidFamily family) {
  std::vector<Packet> out;
  switch (family) {
    case HidFamily::XrealXbx:
      out.push_back(command_frame(kCmdPrepare));
      break;
    case HidFamily::RayNeo:
      out.push_back(byte_command(0));
      break;
    case HidFamily::RayNeoGt:
      out.push_back(byte_command(0));
      out.push_back(byte_command(0x08));
      break;
    case HidFamily::XrealAir:
    case HidFamily::XrealLight:
    case HidFamily::ViturePro2:
      break;
    default:
      // Returns before the stream command is added, so these families get an empty list and not a
      // list holding an empty packet.
      return out;
  }
  // The stream is switched on last, after the preparation packets of the family.
  out.push_back(imu_stream_cmd(family, true));
  return out;
}

std::vector<Packet> mcu_bootstrap_cmds(HidFamily family) {
  std::vector<Packet> out;
  switch (family) {
    case HidFamily::XrealXbx: {
      // The frames copy their payload, so one array can serve several of them.
      std::array<uint8_t, 4> one{}, zero{};
      const uint8_t version[] = {'3', '.', '1', '.', '2'};
      out.push_back(mcu_frame(0x31, version));
      out.push_back(mcu_frame(0x26));
      out.push_back(mcu_frame(0x57));
      out.push_back(mcu_frame(0x12, u32_bytes(one, 1)));
      out.push_back(mcu_frame(0x02, u32_bytes(one, 1)));
      out.push_back(mcu_frame(0x34));
      out.push_back(mcu_frame(0x35));
      out.push_back(mcu_frame(0xE0, u32_bytes(zero, 0)));
      out.push_back(mcu_heartbeat(0));
      out.push_back(mcu_heartbeat(0));
      break;
    }
    case HidFamily::XrealLight:
      out.push_back(text_command(0x40, 0x33, 0x31));
      break;
    case HidFamily::VitureOne: {
      const uint8_t one[1] = {1}, three[1] = {3};
      out.push_back(mcu_crc16_frame(0x15, one));
      out.push_back(mcu_crc16_frame(0x18, three));
      break;
    }
    default:
      break;
  }
  return out;
}

Packet mcu_heartbeat(uint64_t value) {
  std::array<uint8_t, 8> payload{};
  base::store_le(payload.data(), value);
  return mcu_frame(kMcuHeartbeat, payload);
}

bool imu_reply_matches(HidFamily family, std::span<const uint8_t> request, std::span<const uint8_t> reply) {
  switch (family) {
    case HidFamily::XrealAir:
    case HidFamily::XrealXbx:
      // command_payload is tested first because it ensures that the reply has a byte 7 to compare.
      return command_payload(reply).has_value() && request.size() >= 8 && reply[7] == request[7];
    case HidFamily::XrealLight:
      return !reply.empty() && reply[0] == 0x02;
    case HidFamily::ViturePro2: {
      const auto req = checksummed_command(request);
      const auto rep = checksummed_command(reply);
      // A stream request 0x0301 is answered by 0x2301. The cast keeps the sum at 16 bits, the
      // width of the reply's command.
      return req && rep && *rep == static_cast<uint16_t>(*req + kReplyOffset);
    }
    case HidFamily::RayNeo:
    case HidFamily::RayNeoGt:
      // The reply repeats the request's argument at byte 8; byte_command puts that argument at
      // byte 1.
      return request.size() >= 2 && reply.size() >= 9 && reply[0] == 0x99 && reply[1] == 0xC8 && reply[8] == request[1];
    default:
      return false;
  }
}

bool mcu_reply_matches(HidFamily family, std::span<const uint8_t> request, std::span<const uint8_t> reply) {
  switch (family) {
    case HidFamily::XrealAir:
    case HidFamily::XrealXbx:
      return is_mcu_frame(request) && is_mcu_frame(reply) &&
             base::load_le<uint16_t>(request.data() + 15) == base::load_le<uint16_t>(reply.data() + 15);
    case HidFamily::XrealLight: {
      const auto req = parse_text(request);
      const auto rep = parse_text(reply);
      // The reply's category is the request's plus one (0x41 answers 0x40); 0xFF has no answer.
      return req && rep && int{rep->category} == int{req->category} + 1 && rep->command == req->command;
    }
    case HidFamily::VitureOne:
      // The order matters: the frame tests guarantee the bytes that crc16_ok and the command
      // comparison then read. Requests may be of one kind more than replies.
      return is_crc16_frame(request, {0xFC, 0xFD, 0xFE}) && is_crc16_frame(reply, {0xFD, 0xFE}) && crc16_ok(reply) &&
             base::load_le<uint16_t>(request.data() + 14) == base::load_le<uint16_t>(reply.data() + 14);
    default:
      return false;
  }
}

// --- ConfigReader ---

ConfigReader::ConfigReader(HidFamily family)
    : family_(family), state_(reads_calibration(family) ? State::StreamOff : State::None) {}

// Does not advance the state, so the same packet is given again until feed accepts a reply. The
// chunk request carries no index; the chunks are joined in the order of their replies.
std::optional<Packet> ConfigReader::next_cmd() const {
  switch (state_) {
    case State::StreamOff:
      return imu_stream_cmd(family_, false);
    case State::Length:
      return family_ == HidFamily::XrealLight ? short_command(kCmdCalibLength, 0) : command_frame(kCmdCalibLength);
    case State::Chunks:
      return family_ == HidFamily::XrealLight ? short_command(kCmdCalibChunk, 0) : command_frame(kCmdCalibChunk);
    default:
      return std::nullopt;
  }
}

// False means that the reply does not belong to the pending request and has changed nothing, so
// the caller can go on waiting. True means that it was used, even if it made the read fail.
bool ConfigReader::feed(std::span<const uint8_t> reply) {
  const auto cmd = next_cmd();
  if (!cmd || !imu_reply_matches(family_, *cmd, reply)) return false;

  switch (state_) {
    case State::StreamOff:
      state_ = State::Length;
      break;
    case State::Length: {
      // This family's length reply is not evaluated; the end of its document is recognised by a
      // chunk reply of another shape.
      if (family_ == HidFamily::XrealLight) {
        state_ = State::Chunks;
        break;
      }
      const auto payload = command_payload(reply);
      if (!payload || payload->size() < 4) {
        state_ = State::Failed;
        break;
      }
      const uint32_t total = base::load_le<uint32_t>(payload->data());
      // Refuses an empty or oversized document before any chunk is requested.
      if (total < 1 || total > kMaxBytes) {
        state_ = State::Failed;
        break;
      }
      expected_len_ = total;
      state_ = State::Chunks;
      break;
    }
    case State::Chunks: {
      ++chunks_;
      if (family_ == HidFamily::XrealLight) {
        // A chunk reply is 0x02, 0x01, n, then n bytes; anything else ends the document.
        if (reply.size() >= 3 && reply[0] == 0x02 && reply[1] == 0x01 && reply.size() - 3 >= reply[2]) {
          // The reply 0x02, 0x01, 3 followed by three bytes appends those three; bytes beyond the
          // count are ignored. A count of 0 appends nothing and reading continues.
          data_.insert(data_.end(), reply.begin() + 3, reply.begin() + 3 + reply[2]);
        } else {
          state_ = State::Done;
        }
      } else {
        const auto payload = command_payload(reply);
        if (payload && !payload->empty()) {
          data_.insert(data_.end(), payload->begin(), payload->end());
          // The last chunk may run past the announced length; json cuts the surplus.
          if (data_.size() >= expected_len_) state_ = State::Done;
        } else {
          // An empty chunk before the announced length is reached ends the read, since the
          // document would be incomplete.
          state_ = State::Failed;
        }
      }
      // Bounds a read that never finishes. It applies only while more chunks are expected, so a
      // document completed by this very chunk is kept.
      if (state_ == State::Chunks && (chunks_ > kMaxChunks || data_.size() > kMaxBytes)) state_ = State::Failed;
      break;
    }
    default:
      return false;
  }
  return true;
}

std::optional<std::string> ConfigReader::json() const {
  if (state_ != State::Done) return std::nullopt;
  std::string_view text;
  const std::string_view all(reinterpret_cast<const char*>(data_.data()), data_.size());
  if (family_ == HidFamily::XrealLight) {
    // A 40-byte lead-in, then the document between a blank line before "{" and the next blank line.
    constexpr size_t kLeadIn = 40;
    if (all.size() < kLeadIn + 3) return std::nullopt;
    // The search starts behind the lead-in, so a matching sequence within those 40 bytes is not
    // taken for the start.
    const size_t open = all.find("\n\n{", kLeadIn);
    if (open == std::string_view::npos) return std::nullopt;
    // Skips the two newlines, so that the text begins with the brace; the closing blank line is
    // left out too.
    const size_t brace = open + 2;
    const size_t close = all.find("\n\n", brace + 1);
    if (close == std::string_view::npos) return std::nullopt;
    text = all.substr(brace, close - brace);
  } else {
    // With 100 bytes announced and two chunks of 56 received, 112 bytes are stored and the last 12
    // are dropped here.
    text = all.substr(0, static_cast<size_t>(std::min<uint64_t>(expected_len_, all.size())));
  }
  if (!base::utf8_valid(text)) return std::nullopt;
  return std::string(text);
}

// --- ImuDecoder ---

namespace {

constexpr float kDegToRad = 0.017453292f;

std::optional<imu::IMUSample> checked(const imu::IMUSample& s) {
  if (!imu::is_sane(s)) return std::nullopt;
  return s;
}

// Reads 12 bytes; the caller must have checked the report's size.
std::array<float, 3> load_f32x3(const uint8_t* p) {
  return {base::load_le<float>(p), base::load_le<float>(p + 4), base::load_le<float>(p + 8)};
}

// (x, -y, -z): the axis convention shared by families 6, 8 and 9.
std::array<float, 3> flip_yz(const std::array<float, 3>& v) { return {v[0], -v[1], -v[2]}; }

std::optional<imu::IMUSample> decode_family6(ImuDecoder& d, std::span<const uint8_t> r) {
  if (r.size() < 64) return std::nullopt;
  const uint8_t* p = r.data();
  if (p[0] == 0x11) {
    imu::IMUSample s;
    s.t = base::load_le<uint64_t>(p + 1);
    s.accel = flip_yz(load_f32x3(p + 9));
    s.gyro = flip_yz(load_f32x3(p + 21));
    return checked(s);
  }
  if (p[0] != 0x04) return std::nullopt;

  // Half samples: the acceleration and the rate arrive separately and pair up by equal timestamps.
  const uint8_t sub = p[1];
  if (sub != 1 && sub != 2) return std::nullopt;
  // A newer half replaces an unpaired one of the same kind. With an acceleration at time 5 and a
  // rate at 4, nothing is returned and both stay; a rate at 5 then completes the pair.
  const ImuDecoder::Half half{load_f32x3(p + 21), base::load_le<uint64_t>(p + 9)};
  (sub == 1 ? d.half_a : d.half_b) = half;
  if (!d.half_a || !d.half_b || d.half_a->time != d.half_b->time) return std::nullopt;

  imu::IMUSample s;
  const uint64_t us = d.half_a->time;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Microseconds become nanoseconds; a time too large for the product is held at the maximum
  // instead of wrapping to a small one.
  s.t = us > kMax / 1000 ? kMax : us * 1000;
  s.accel = flip_yz(d.half_a->values);
  s.gyro = flip_yz(d.half_b->values);
  // Both halves are cleared even if the sample is then rejected, so neither can pair a second
  // time.
  d.half_a.reset();
  d.half_b.reset();
  return checked(s);
}

std::optional<imu::IMUSample> decode_family7(std::span<const uint8_t> r) {
  // The last value read is the four bytes at 96, so 100 bytes are the least that will do.
  if (r.size() < 100) return std::nullopt;
  const uint8_t* p = r.data();
  constexpr float kg = 0.0010642252f;  // rad/s per count
  constexpr float ka = 0.0005987549f;  // m/s² per count
  auto raw = [p](size_t at) { return static_cast<float>(base::load_le<int32_t>(p + at)); };
  imu::IMUSample s;
  s.t = base::load_le<uint64_t>(p + 44);
  // Both sensors use the same axis mapping: stored values (a, b, c) become (-b, c, -a). A count of
  // 1000 at byte 60 alone gives about -1.064 rad/s about z.
  s.gyro = {-kg * raw(64), kg * raw(68), -kg * raw(60)};
  s.accel = {-ka * raw(92), ka * raw(96), -ka * raw(88)};
  return checked(s);
}

std::optional<imu::IMUSample> decode_family8_9(ImuDecoder& d, std::span<const uint8_t> r) {
  if (r.size() < 9 || r[0] != 0x99) return std::nullopt;
  const uint8_t* p = r.data();

  if (p[1] == 0xC8) {
    // Status report: the sub-model byte tells how the sensor is tilted in the frame.
    if (p[8] != 0 || r.size() < 64 || d.variant_9) return std::nullopt;
    if (p[21] == '9' || p[21] == ':') {
      const float a = -20.0f * kDegToRad;
      d.tilt = ImuDecoder::Tilt{std::sin(a), std::cos(a)};
    } else {
      // Another sub-model clears the tilt, so a value from an earlier report does not linger.
      d.tilt.reset();
    }
    return std::nullopt;
  }
  if (p[1] != 0x65 || r.size() < 56) return std::nullopt;

  const float p4 = base::load_le<float>(p + 4), p8 = base::load_le<float>(p + 8), p12 = base::load_le<float>(p + 12);
  const float q16 = base::load_le<float>(p + 16), q20 = base::load_le<float>(p + 20),
              q24 = base::load_le<float>(p + 24);
  std::array<float, 3> acc, rate;
  if (d.variant_9) {
    // This variant stores its axes in another order; they are rearranged here so that the steps
    // below can treat both variants alike.
    acc = {-p8, p12, -p4};
    rate = {-kDegToRad * q20, kDegToRad * q24, -kDegToRad * q16};
  } else {
    acc = {p4, p8, p12};
    rate = {kDegToRad * q16, kDegToRad * q20, kDegToRad * q24};
  }
  if (d.tilt) {
    const float sn = d.tilt->sin, cs = d.tilt->cos;
    // Rotates about x. Both results are computed before either is stored, because z needs the old
    // y. At -20°, (0, 1, 0) becomes about (0, 0.940, -0.342), and flip_yz later makes that (0,
    // -0.940, 0.342).
    auto turn = [sn, cs](std::array<float, 3>& v) {
      const float y = v[1] * cs - v[2] * sn;
      const float z = v[1] * sn + v[2] * cs;
      v[1] = y;
      v[2] = z;
    };
    turn(acc);
    turn(rate);
  }
  const float temp = base::load_le<float>(p + 28);
  imu::IMUSample s;
  // Widened before multiplying: 50,000 counts are 5 seconds, or 5,000,000,000 ns, which no longer
  // fits in 32 bits.
  s.t = uint64_t{base::load_le<uint32_t>(p + 40)} * 100'000u;  // one count is 100 µs
  s.gyro = flip_yz(rate);
  s.accel = flip_yz(acc);
  // A temperature that is not finite is replaced by 0 before the sample is checked.
  s.temp = std::isfinite(temp) ? temp : 0.0f;
  return checked(s);
}

}  // namespace

// No sample is a normal answer, not only a sign of a bad report: a first half sample or a status
// report just updates the decoder. Families 6, 8 and 9 use that state; the other parsers work from
// the report alone.
std::optional<imu::IMUSample> ImuDecoder::feed(std::span<const uint8_t> report) {
  switch (family) {
    case ImuFamily::XrealAir:
      return imu::air_parse_report(report);
    case ImuFamily::XrealLight:
      return imu::light_parse_report(report);
    case ImuFamily::VitureBeast:
      return imu::checksummed_parse_report(report, false);
    case ImuFamily::ViturePro2:
      return imu::checksummed_parse_report(report, true);
    case ImuFamily::Rokid:
      return decode_family6(*this, report);
    case ImuFamily::Grawoow:
      return decode_family7(report);
    case ImuFamily::RayNeo:
    case ImuFamily::RayNeoGt:
      return decode_family8_9(*this, report);
    default:
      return std::nullopt;  // families 0 and 5 decode nothing
  }
}

}  // namespace vorta::hid
