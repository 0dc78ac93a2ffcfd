#pragma once
// Talking to the glasses over HID without doing any I/O: the packets of every HID family (IMU stream
// switching, stream start, microcontroller start-up and keep-alive), the tests that tell whether a report
// answers a packet, the calibration reader, and the IMU report decoder of every IMU family.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorta/imu.hpp"

namespace vorta::hid {

using profiles::HidFamily;
using profiles::ImuFamily;

using Packet = std::vector<uint8_t>;

// --- Framings. Each builder answers the whole packet (64 bytes unless said otherwise, zero-padded). ---

// Families 1 and 2: 0xAA, CRC-32 of the length, id and payload, u16 length (payload + 3), command id,
// payload (at most 56 bytes).
Packet command_frame(uint8_t command, std::span<const uint8_t> payload = {});

// Family 2 microcontroller frame: 0xFD, CRC-32, u16 length (payload + 17), request tag 0x1337, u16 command at
// byte 15, payload (at most 42 bytes) from byte 22.
Packet mcu_frame(uint16_t command, std::span<const uint8_t> payload = {});

// Family 3 short command, 7 bytes: 0x02, command id, argument, four zeros.
Packet short_command(uint8_t command, uint8_t argument);

// Family 4: u16 magic 0x0010, u16 command, u16 body length, u16 byte sum of the body, then the body. Exactly
// 8 + body bytes long.
Packet checksummed_frame(uint16_t command, std::span<const uint8_t> body);

// Family 5 microcontroller frame: 0xFF, kind 0xFE, CRC-16/XMODEM of the length and the `length` bytes after
// it, u16 length (payload + 12), u16 command at byte 14, payload (at most 46 bytes) from byte 18.
Packet mcu_crc16_frame(uint16_t command, std::span<const uint8_t> payload);

// Families 8 and 9: 0x66 then the command's argument.
Packet byte_command(uint8_t argument);

// Family 3 text command: 0x02 ":" category ":" command ":" argument ":0:", the Adler-32 of those ten bytes
// as eight lower-case hex digits, ":" and 0x03.
Packet text_command(uint8_t category, uint8_t command, uint8_t argument);

// The fields of a family-3 text packet or reply.
struct TextFields {
  uint8_t category = 0;
  uint8_t command = 0;
  std::span<const uint8_t> payload;  // may be empty; points into the parsed bytes
};
std::optional<TextFields> parse_text(std::span<const uint8_t> packet);

// --- Packets by family. ---

// The families whose glasses keep a calibration that the ConfigReader reads.
constexpr bool reads_calibration(HidFamily family) {
  return family == HidFamily::XrealAir || family == HidFamily::XrealXbx || family == HidFamily::XrealLight;
}

// Switches the IMU stream on or off; empty for the families whose stream needs no switching.
Packet imu_stream_cmd(HidFamily family, bool on);

// Packets that start the IMU stream, in sending order; the last is imu_stream_cmd(family, true) when that is
// not empty.
std::vector<Packet> imu_start_cmds(HidFamily family);

// Microcontroller start-up packets, in sending order.
std::vector<Packet> mcu_bootstrap_cmds(HidFamily family);

// Family-2 keep-alive: microcontroller frame 0x1A carrying `value` as a u64.
Packet mcu_heartbeat(uint64_t value);

// Whether `reply` answers `request` (an IMU stream or calibration packet / a microcontroller packet).
bool imu_reply_matches(HidFamily family, std::span<const uint8_t> request, std::span<const uint8_t> reply);
bool mcu_reply_matches(HidFamily family, std::span<const uint8_t> request, std::span<const uint8_t> reply);

// --- Calibration reader. ---

// Reads the glasses' calibration JSON over HID: the caller sends next_cmd(), hands every report read to
// feed() until it answers true, and asks again; json() gives the text once the reading is done.
class ConfigReader {
 public:
  enum class State : uint8_t { StreamOff = 0, Length = 1, Chunks = 2, Done = 3, Failed = 4, None = 5 };

  static constexpr uint64_t kMaxBytes = 1'000'000;
  static constexpr uint64_t kMaxChunks = 4095;

  explicit ConfigReader(HidFamily family);

  std::optional<Packet> next_cmd() const;
  // True when `reply` answered the current packet (the reader moved on); false to keep reading.
  bool feed(std::span<const uint8_t> reply);
  std::optional<std::string> json() const;

  HidFamily family() const { return family_; }
  State state() const { return state_; }
  const std::vector<uint8_t>& data() const { return data_; }
  uint64_t expected_len() const { return expected_len_; }
  uint64_t chunks() const { return chunks_; }

 private:
  HidFamily family_;
  State state_;
  std::vector<uint8_t> data_;
  uint64_t expected_len_ = 0;
  uint64_t chunks_ = 0;
};

// --- IMU report decoder. ---

// Per-connection decoder of the HID IMU reports of one IMU family. feed() allocates nothing.
struct ImuDecoder {
  struct Half {
    std::array<float, 3> values{};
    uint64_t time = 0;  // microseconds
  };
  struct Tilt {
    float sin = 0;
    float cos = 1;
  };

  ImuFamily family = ImuFamily::None;
  std::optional<Half> half_a;  // Rokid: pending acceleration half
  std::optional<Half> half_b;  // Rokid: pending rate half
  std::optional<Tilt> tilt;    // families 8 and 9: mounting tilt from the last status report
  bool variant_9 = false;

  explicit ImuDecoder(ImuFamily family) : family(family), variant_9(family == ImuFamily::RayNeoGt) {}

  // One report, exactly the bytes read. Families 0 and 5 never answer a sample.
  std::optional<imu::IMUSample> feed(std::span<const uint8_t> report);
};

}  // namespace vorta::hid
