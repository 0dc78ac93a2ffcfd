#pragma once
// IMU samples in common units, the report parsers shared by several glasses families, and the framed IMU
// stream of network-attached glasses. Pure functions: a bad report yields nothing.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vorta/profiles.hpp"

namespace vorta::imu {

struct IMUSample {
  uint64_t t = 0;                // device time in nanoseconds, never 0 in a decoded sample
  std::array<float, 3> gyro{};   // rad/s about x, y, z
  std::array<float, 3> accel{};  // m/s² along x, y, z
  float temp = 0;                // °C, 0 when the glasses report none

  friend bool operator==(const IMUSample&, const IMUSample&) = default;
};

// The rule every decoded sample must pass: t != 0, all six components finite, |gyro| <= 100 rad/s and
// |accel| <= 200 m/s².
bool is_sane(const IMUSample& s);

// Family 1: width-coded i16/i24 samples with rate and acceleration scale factors.
std::optional<IMUSample> air_parse_report(std::span<const uint8_t> report);

// Family 2: i32 samples with scale factors, 108 bytes or more.
std::optional<IMUSample> light_parse_report(std::span<const uint8_t> report);

// Families 3 and 4: the checksummed 0x7309 frame carrying f32 samples; `flip` remaps the axes of family 4.
std::optional<IMUSample> checksummed_parse_report(std::span<const uint8_t> report, bool flip);

// One body of the network stream (the bytes after the 6-byte frame head).
std::optional<IMUSample> parse_body(std::span<const uint8_t> body, const profiles::NetImuLayout& layout);

struct ScanResult {
  std::vector<IMUSample> samples;
  size_t consumed = 0;  // the caller drops this many bytes from the front of its buffer
};

// Walks the framed stream in `buffer`, decoding every whole frame; bytes that cannot start a frame are skipped
// one at a time, and a trailing partial frame is left unconsumed.
ScanResult scan(std::span<const uint8_t> buffer, const profiles::NetImuLayout& layout);

}  // namespace vorta::imu
