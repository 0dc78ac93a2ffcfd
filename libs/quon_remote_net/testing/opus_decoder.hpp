#pragma once
// A libopus decoder for 48,000 Hz stereo, for tests and tools that listen to the host's audio datagrams.
#include <cstdint>
#include <span>
#include <vector>

struct OpusDecoder;

namespace quon_remote_net::testing {

class AudioDecoder {
 public:
  // The process stops when libopus cannot make the decoder (nothing can be checked without it).
  AudioDecoder();
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // The interleaved stereo samples of one packet; empty when libopus refuses it.
  std::vector<float> decode(std::span<const uint8_t> packet);

 private:
  OpusDecoder* dec_ = nullptr;
};

}  // namespace quon_remote_net::testing
