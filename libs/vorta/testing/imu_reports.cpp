/*
 * Lays out each report by hand: a zeroed buffer of fixed size, then header bytes, then three-axis
 * values spaced by their own width. Values are little-endian, except for the length in net_frame.
 * Most writes go through put, which checks the bounds, while net_frame uses a raw pointer and
 * depends on its offsets fitting. Only framed_report carries a checksum, which has to be computed
 * after the payload is in place.
 */
#include "vorta/testing/imu_reports.hpp"

namespace vorta::testing {

Report air_report(uint64_t t_ns, int16_t temp_raw, uint16_t rate_mul, uint32_t rate_div, std::array<int16_t, 3> rate,
                  uint16_t acc_mul, uint32_t acc_div, std::array<int16_t, 3> acc) {
  Report r(64, 0);
  r[0] = 0x01;
  r[1] = 1;
  // The argument's type sets the width: temp_raw fills bytes 2 and 3, t_ns bytes 4 to 11. A wider
  // parameter type would run into the next field.
  put(r, 2, temp_raw);
  put(r, 4, t_ns);
  put(r, 12, rate_mul);
  put(r, 14, rate_div);
  for (size_t i = 0; i < 3; ++i) put(r, 18 + 2 * i, rate[i]);
  put(r, 24, acc_mul);
  put(r, 26, acc_div);
  for (size_t i = 0; i < 3; ++i) put(r, 30 + 2 * i, acc[i]);
  return r;
}

namespace {
// Keeps the low 24 bits in two's complement, so -2 becomes FE FF FF. A value outside the 24-bit
// range loses its top byte without notice.
void put_i24(Report& r, size_t at, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  r.at(at) = static_cast<uint8_t>(u);
  r.at(at + 1) = static_cast<uint8_t>(u >> 8);
  r.at(at + 2) = static_cast<uint8_t>(u >> 16);
}
}  // namespace

Report air_wide_report(uint64_t t_ns, uint16_t rate_mul, uint32_t rate_div, std::array<int32_t, 3> rate,
                       uint16_t acc_mul, uint32_t acc_div, std::array<int32_t, 3> acc) {
  // There is no slack: the last acceleration value takes bytes 39 to 41.
  Report r(42, 0);
  r[0] = 0x01;
  r[1] = 2;
  put(r, 4, t_ns);
  put(r, 12, rate_mul);
  put(r, 14, rate_div);
  for (size_t i = 0; i < 3; ++i) put_i24(r, 18 + 3 * i, rate[i]);
  put(r, 27, acc_mul);
  put(r, 29, acc_div);
  for (size_t i = 0; i < 3; ++i) put_i24(r, 33 + 3 * i, acc[i]);
  return r;
}

Report light_report(uint64_t t_ns, uint32_t rate_mul, uint32_t rate_div, std::array<int32_t, 3> rate, uint32_t acc_mul,
                    uint32_t acc_div, std::array<int32_t, 3> acc) {
  Report r(128, 0);
  r[0] = 0x01;
  put(r, 44, t_ns);
  put(r, 52, rate_mul);
  put(r, 56, rate_div);
  for (size_t i = 0; i < 3; ++i) put(r, 60 + 4 * i, rate[i]);
  put(r, 80, acc_mul);
  put(r, 84, acc_div);
  for (size_t i = 0; i < 3; ++i) put(r, 88 + 4 * i, acc[i]);
  return r;
}

// Sums the payload from byte 8 on, modulo 65536, leaving out the header. Call it again after
// changing the payload or its length. A length beyond the report stops at the report's end, but
// the report needs at least 8 bytes.
void fix_framed_checksum(Report& r) {
  const size_t n = base::load_le<uint16_t>(r.data() + 4);
  uint16_t sum = 0;
  for (size_t i = 0; i < n && 8 + i < r.size(); ++i) sum = static_cast<uint16_t>(sum + r[8 + i]);
  put(r, 6, sum);
}

Report framed_report(uint32_t counter, F3 rate, F3 acc_g) {
  Report r(64, 0);
  // The type is spelled out because a plain literal is an int and would write four bytes.
  put<uint16_t>(r, 0, 0x0010);
  put<uint16_t>(r, 2, 0x7309);
  // 34 bytes from byte 8 reach byte 41, just where the last acceleration value ends.
  put<uint16_t>(r, 4, 34);
  put(r, 12, counter);
  for (size_t i = 0; i < 3; ++i) put(r, 18 + 4 * i, rate[i]);
  for (size_t i = 0; i < 3; ++i) put(r, 30 + 4 * i, acc_g[i]);
  fix_framed_checksum(r);
  return r;
}

Report family6_sample(uint64_t t_ns, F3 acc, F3 rate) {
  Report r(64, 0);
  r[0] = 0x11;
  put(r, 1, t_ns);
  for (size_t i = 0; i < 3; ++i) put(r, 9 + 4 * i, acc[i]);
  for (size_t i = 0; i < 3; ++i) put(r, 21 + 4 * i, rate[i]);
  return r;
}

// The values go to byte 21 for either sub-kind, and the time is in microseconds, not nanoseconds
// as in the complete sample.
Report family6_half(uint8_t sub_kind, uint64_t t_us, F3 values) {
  Report r(64, 0);
  r[0] = 0x04;
  r[1] = sub_kind;
  put(r, 9, t_us);
  for (size_t i = 0; i < 3; ++i) put(r, 21 + 4 * i, values[i]);
  return r;
}

// No lead byte is written, so the report starts with zeros.
Report family7_report(uint64_t t_ns, std::array<int32_t, 3> rate_60_64_68, std::array<int32_t, 3> acc_88_92_96) {
  Report r(100, 0);
  put(r, 44, t_ns);
  for (size_t i = 0; i < 3; ++i) put(r, 60 + 4 * i, rate_60_64_68[i]);
  for (size_t i = 0; i < 3; ++i) put(r, 88 + 4 * i, acc_88_92_96[i]);
  return r;
}

Report ray_imu_report(uint32_t counter, F3 acc, F3 rate_deg, float temp) {
  Report r(64, 0);
  r[0] = 0x99;
  r[1] = 0x65;
  for (size_t i = 0; i < 3; ++i) put(r, 4 + 4 * i, acc[i]);
  for (size_t i = 0; i < 3; ++i) put(r, 16 + 4 * i, rate_deg[i]);
  put(r, 28, temp);
  put(r, 40, counter);
  return r;
}

Report ray_status_report(uint8_t sub_model, uint8_t byte8) {
  Report r(64, 0);
  r[0] = 0x99;
  r[1] = 0xC8;
  r[8] = byte8;
  r[21] = sub_model;
  return r;
}

Report net_frame(uint8_t lead, uint64_t t_ns, uint32_t kind, F3 gyro, F3 accel, float temp) {
  Report r(6 + 128, 0);
  r[0] = lead;
  r[1] = 0x36;
  // The length counts the body without the 6-byte head, and is big-endian although the body's
  // values are little-endian.
  base::store_be<uint32_t>(r.data() + 2, 128);
  uint8_t* body = r.data() + 6;
  base::store_le(body + 8, t_ns);
  base::store_le(body + 24, kind);
  for (size_t i = 0; i < 3; ++i) base::store_le(body + 28 + 4 * i, gyro[i]);
  for (size_t i = 0; i < 3; ++i) base::store_le(body + 40 + 4 * i, accel[i]);
  base::store_le(body + 64, temp);
  return r;
}

}  // namespace vorta::testing
