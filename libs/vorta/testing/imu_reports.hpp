#pragma once
// Plausible IMU reports of every glasses family, for the decoder tests and benchmarks. Each builder writes the
// given values at the family's offsets into a zeroed report; tests change single bytes to make faults.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/bytes.hpp"

namespace vorta::testing {

using Report = std::vector<uint8_t>;
using F3 = std::array<float, 3>;

// Little-endian store into a report; ends the process when the value would not fit.
template <base::Scalar T>
void put(Report& r, size_t at, T value) {
  if (at > r.size() || r.size() - at < sizeof(T)) std::abort();
  base::store_le(r.data() + at, value);
}

// Family 1 with 16-bit samples (width code 1), 64 bytes.
Report air_report(uint64_t t_ns, int16_t temp_raw, uint16_t rate_mul, uint32_t rate_div, std::array<int16_t, 3> rate,
                  uint16_t acc_mul, uint32_t acc_div, std::array<int16_t, 3> acc);
// Family 1 with 24-bit samples (width code 2), exactly 42 bytes.
Report air_wide_report(uint64_t t_ns, uint16_t rate_mul, uint32_t rate_div, std::array<int32_t, 3> rate,
                       uint16_t acc_mul, uint32_t acc_div, std::array<int32_t, 3> acc);
// Family 2, 128 bytes.
Report light_report(uint64_t t_ns, uint32_t rate_mul, uint32_t rate_div, std::array<int32_t, 3> rate, uint32_t acc_mul,
                    uint32_t acc_div, std::array<int32_t, 3> acc);
// Families 3 and 4: the 0x7309 frame with a 34-byte payload and a correct checksum, 64 bytes.
Report framed_report(uint32_t counter, F3 rate, F3 acc_g);
void fix_framed_checksum(Report& r);
// Family 6, 64 bytes: a complete sample (kind 0x11) and a half (kind 0x04, sub-kind 1 or 2).
Report family6_sample(uint64_t t_ns, F3 acc, F3 rate);
Report family6_half(uint8_t sub_kind, uint64_t t_us, F3 values);
// Family 7, 100 bytes.
Report family7_report(uint64_t t_ns, std::array<int32_t, 3> rate_60_64_68, std::array<int32_t, 3> acc_88_92_96);
// Families 8 and 9, 64 bytes: the IMU report (0x65) and the status report (0xC8).
Report ray_imu_report(uint32_t counter, F3 acc, F3 rate_deg, float temp);
Report ray_status_report(uint8_t sub_model, uint8_t byte8 = 0);

// One frame of the network IMU stream (6-byte head, 128-byte body).
Report net_frame(uint8_t lead, uint64_t t_ns, uint32_t kind, F3 gyro, F3 accel, float temp);

}  // namespace vorta::testing
