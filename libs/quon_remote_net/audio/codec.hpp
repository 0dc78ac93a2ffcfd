#pragma once
// The Opus encoder of the phone link's audio: one libopus encoder for 48,000 Hz stereo in the restricted
// low-delay mode, coding 5 ms packets (240 frames, 480 interleaved samples) at a time.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/unique.hpp"

struct OpusEncoder;

namespace quon_remote_net::audio::codec {

inline constexpr int SAMPLE_RATE = 48'000;
inline constexpr int CHANNELS = 2;
inline constexpr int APPLICATION = 2051;   // libopus's restricted low-delay application
inline constexpr int FRAME_SAMPLES = 240;  // per channel: 5 ms
inline constexpr size_t PACKET_SAMPLES = FRAME_SAMPLES * CHANNELS;
inline constexpr size_t MAX_PACKET = 1'275;  // the largest Opus packet

// libopus's release of an encoder (codec.cpp).
void free_encoder(OpusEncoder* enc);

// Owns one libopus encoder; move-only.
class Encoder {
 public:
  // An encoder for SAMPLE_RATE, CHANNELS and APPLICATION; the error names "opus_encoder_create" and libopus's
  // description.
  static base::Result<Encoder> create();

  Encoder(Encoder&& o) noexcept;
  Encoder& operator=(Encoder&& o) noexcept;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder();

  // The bit rate of the following packets; the error names the bit-rate request and libopus's description.
  base::Result<void> set_bitrate(int32_t bps);

  // One packet of 240 stereo frames: its bytes (at most MAX_PACKET), or an error naming "opus_encode_float" and
  // libopus's description.
  base::Result<std::vector<uint8_t>> encode(std::span<const float, PACKET_SAMPLES> samples);

  int channels() const { return CHANNELS; }

 private:
  explicit Encoder(OpusEncoder* enc) : enc_(enc) {}
  base::Unique<OpusEncoder, free_encoder> enc_;
};

}  // namespace quon_remote_net::audio::codec
