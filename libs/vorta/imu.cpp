/*
 * Decodes little-endian fields of glasses reports and network stream bodies into samples in common
 * units. The report parsers test length and header first, because their later loads go to offsets
 * without further checks, then apply scale factors and axis mapping. Each parser ends in
 * checked(), so a sample that breaks is_sane() comes out as nothing. scan() finds frames in a byte
 * buffer and passes their bodies to parse_body(). No state is kept between calls, so the caller
 * carries unconsumed bytes over.
 */
#include "vorta/imu.hpp"

#include <algorithm>
#include <cmath>

#include "base/bytes.hpp"

namespace vorta::imu {
namespace {

constexpr float kDegToRad = 0.017453292f;
// The two scaled report formats use 9.81 and the checksummed one 9.80665; parse_body() applies
// neither and takes acceleration as it comes.
constexpr float kGravityAirLight = 9.81f;
constexpr float kGravityFramed = 9.80665f;

float length(const std::array<float, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

bool all_finite(const std::array<float, 3>& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

std::optional<IMUSample> checked(const IMUSample& s) {
  if (!is_sane(s)) return std::nullopt;
  return s;
}

// A signed sample of w bytes (2: i16, 3: i24).
float load_sample(const uint8_t* p, size_t w) {
  return w == 2 ? static_cast<float>(base::load_le<int16_t>(p)) : static_cast<float>(base::load_le_i24(p));
}

}  // namespace

bool is_sane(const IMUSample& s) {
  if (s.t == 0) return false;
  if (!all_finite(s.gyro) || !all_finite(s.accel)) return false;
  // Finite components can still overflow when squared; the length is then infinite and fails the
  // bound.
  return length(s.gyro) <= 100.0f && length(s.accel) <= 200.0f;
}

std::optional<IMUSample> air_parse_report(std::span<const uint8_t> r) {
  if (r.size() < 2 || r[0] != 0x01) return std::nullopt;
  size_t w = 0;
  if (r[1] == 1)
    w = 2;
  else if (r[1] == 2)
    w = 3;
  else
    return std::nullopt;
  // The last sample ends at 24 + 6w, so 36 bytes are needed for i16 and 42 for i24.
  if (r.size() < 24 + 6 * w) return std::nullopt;
  const uint8_t* p = r.data();

  const int16_t temp_raw = base::load_le<int16_t>(p + 2);
  const uint64_t timestamp = base::load_le<uint64_t>(p + 4);
  const uint16_t rate_mul = base::load_le<uint16_t>(p + 12);
  const uint32_t rate_div = base::load_le<uint32_t>(p + 14);
  // The acceleration factors follow the three rate samples, so their place depends on w: the
  // multiplier is at byte 24 for i16 and 27 for i24.
  const uint16_t acc_mul = base::load_le<uint16_t>(p + 18 + 3 * w);
  const uint32_t acc_div = base::load_le<uint32_t>(p + 20 + 3 * w);
  if (rate_div == 0 || acc_div == 0) return std::nullopt;

  const float g = static_cast<float>(rate_mul) / static_cast<float>(rate_div);
  const float s = static_cast<float>(acc_mul) / static_cast<float>(acc_div);
  const float r0 = load_sample(p + 18, w), r1 = load_sample(p + 18 + w, w), r2 = load_sample(p + 18 + 2 * w, w);
  const float a0 = load_sample(p + 24 + 3 * w, w), a1 = load_sample(p + 24 + 4 * w, w),
              a2 = load_sample(p + 24 + 5 * w, w);

  // Raw rates are degrees per second; the axes come in the order 0, 2, 1 and both triples are negated.
  const float k = -kDegToRad;
  IMUSample out;
  out.t = timestamp;
  out.gyro = {r0 * g * k, r2 * g * k, r1 * g * k};
  out.accel = {-kGravityAirLight * s * a0, -kGravityAirLight * s * a2, -kGravityAirLight * s * a1};
  // A raw value of 0 means 25 °C and 132.48 counts make one degree, so 1325 gives about 35 °C.
  out.temp = static_cast<float>(temp_raw) / 132.48f + 25.0f;
  return checked(out);
}

std::optional<IMUSample> light_parse_report(std::span<const uint8_t> r) {
  if (r.size() < 108 || r[0] != 0x01) return std::nullopt;
  const uint8_t* p = r.data();
  const uint32_t rate_mul = base::load_le<uint32_t>(p + 52);
  const uint32_t rate_div = base::load_le<uint32_t>(p + 56);
  const uint32_t acc_mul = base::load_le<uint32_t>(p + 80);
  const uint32_t acc_div = base::load_le<uint32_t>(p + 84);
  if (rate_div == 0 || acc_div == 0) return std::nullopt;

  const float g = static_cast<float>(rate_mul) / static_cast<float>(rate_div);
  const float s = static_cast<float>(acc_mul) / static_cast<float>(acc_div);
  const float a = kGravityAirLight * s;
  IMUSample out;
  out.t = base::load_le<uint64_t>(p + 44);
  for (size_t i = 0; i < 3; ++i) {
    // Unlike air_parse_report(), this format keeps axis order and sign.
    out.gyro[i] = static_cast<float>(base::load_le<int32_t>(p + 60 + 4 * i)) * g * kDegToRad;
    out.accel[i] = static_cast<float>(base::load_le<int32_t>(p + 88 + 4 * i)) * a;
  }
  return checked(out);
}

std::optional<IMUSample> checksummed_parse_report(std::span<const uint8_t> r, bool flip) {
  if (r.size() < 8) return std::nullopt;
  const uint8_t* p = r.data();
  if (base::load_le<uint16_t>(p) != 0x0010 || base::load_le<uint16_t>(p + 2) != 0x7309) return std::nullopt;
  const size_t n = base::load_le<uint16_t>(p + 4);
  // The last float ends at byte 42, which is 8 + 34. Bytes beyond 8 + n are allowed and stay out
  // of the sum.
  if (n < 34 || 8 + n > r.size()) return std::nullopt;
  uint16_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint16_t>(sum + p[8 + i]);
  if (sum != base::load_le<uint16_t>(p + 6)) return std::nullopt;

  const float gx = base::load_le<float>(p + 18), gy = base::load_le<float>(p + 22), gz = base::load_le<float>(p + 26);
  const float ax = base::load_le<float>(p + 30), ay = base::load_le<float>(p + 34), az = base::load_le<float>(p + 38);
  IMUSample out;
  // Widening before the multiplication keeps large counts from wrapping: count 500 becomes
  // 1,000,000,000 ns. Count 0 gives t = 0, which checked() refuses.
  out.t = uint64_t{base::load_le<uint32_t>(p + 12)} * 2'000'000u;  // one count is 2 ms
  if (flip) {
    // Swaps y and z and negates all three, so (1, 2, 3) becomes (-1, -3, -2).
    out.gyro = {-gx, -gz, -gy};
    out.accel = {kGravityFramed * -ax, kGravityFramed * -az, kGravityFramed * -ay};
  } else {
    out.gyro = {gx, gy, gz};
    out.accel = {kGravityFramed * ax, kGravityFramed * ay, kGravityFramed * az};
  }
  return checked(out);
}

std::optional<IMUSample> parse_body(std::span<const uint8_t> body, const profiles::NetImuLayout& layout) {
  // Subtracting instead of adding 4 to the offset cannot overflow, and this test covers the
  // unchecked temperature load below.
  if (layout.temp_offset > body.size() || body.size() - layout.temp_offset < 4) return std::nullopt;
  const auto kind = base::get_le<uint32_t>(body, layout.kind_offset);
  const auto time = base::get_le<uint64_t>(body, layout.time_offset);
  if (!kind || !time || *kind != layout.kind_value) return std::nullopt;

  IMUSample out;
  out.t = *time;
  for (size_t i = 0; i < 3; ++i) {
    const auto g = base::get_le<float>(body, layout.gyro_offset + 4 * i);
    const auto a = base::get_le<float>(body, layout.accel_offset + 4 * i);
    if (!g || !a) return std::nullopt;
    out.gyro[i] = *g;
    out.accel[i] = *a;
  }
  const float temp = base::load_le<float>(body.data() + layout.temp_offset);
  // A non-finite temperature does not cost the sample; is_sane() ignores temp.
  out.temp = std::isfinite(temp) ? temp : 0.0f;
  return checked(out);
}

ScanResult scan(std::span<const uint8_t> buffer, const profiles::NetImuLayout& layout) {
  constexpr size_t kHead = 6;  // lead byte, tag byte, big-endian u32 length
  ScanResult out;
  const size_t n = buffer.size();
  const uint64_t body_len = layout.body_len;
  // The first test keeps n - body_len from wrapping. A buffer shorter than one frame consumes
  // nothing.
  if (body_len > n || n - body_len < kHead) return out;
  const size_t frame_len = kHead + body_len;
  const size_t last_start = n - frame_len;
  out.samples.reserve(n / frame_len);

  size_t pos = 0;
  // With a 100-byte body a frame takes 106 bytes, so a 250-byte buffer has last_start 144. Frames
  // at 0 and 106 leave pos at 212, and 38 bytes stay for the next call. Without any match pos
  // stops at last_start + 1, keeping the bytes that may begin a frame.
  while (pos <= last_start) {
    const uint8_t* p = buffer.data() + pos;
    const bool lead = std::ranges::find(layout.lead_bytes, p[0]) != layout.lead_bytes.end();
    if (!lead || p[1] != layout.tag_byte || base::load_be<uint32_t>(p + 2) != body_len) {
      ++pos;
      continue;
    }
    if (auto s = parse_body(buffer.subspan(pos + kHead, body_len), layout)) out.samples.push_back(*s);
    pos += frame_len;  // a frame whose body is refused is skipped whole
  }
  out.consumed = pos;
  return out;
}

}  // namespace vorta::imu
