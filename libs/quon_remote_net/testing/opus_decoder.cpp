/*
 * Decodes Opus packets into interleaved float stereo through one libopus decoder that lives as
 * long as its AudioDecoder. That decoder carries sound state from packet to packet, so the packets
 * of one stream belong to one object, in order.
 */
#include "quon_remote_net/testing/opus_decoder.hpp"

#include <opus/opus.h>

#include <fmt/format.h>

#include "base/fatal.hpp"

namespace quon_remote_net::testing {

namespace {
constexpr int kRate = 48'000;
constexpr int kChannels = 2;
constexpr int kMaxFrames = 5'760;  // 120 ms, the longest Opus packet
}  // namespace

AudioDecoder::AudioDecoder() {
  int err = OPUS_OK;
  dec_ = opus_decoder_create(kRate, kChannels, &err);
  if (!dec_ || err != OPUS_OK) base::fatal(fmt::format("opus_decoder_create: {}", opus_strerror(err)));
}

// Owner: the decoder made by the constructor.
AudioDecoder::~AudioDecoder() { opus_decoder_destroy(dec_); }

std::vector<float> AudioDecoder::decode(std::span<const uint8_t> packet) {
  std::vector<float> out(static_cast<size_t>(kMaxFrames * kChannels));
  const int n =
      opus_decode_float(dec_, packet.data(), static_cast<opus_int32>(packet.size()), out.data(), kMaxFrames, 0);
  if (n < 0) return {};
  // libopus counts samples per channel: a 20 ms packet gives n = 960, so 1,920 floats stay.
  out.resize(static_cast<size_t>(n) * kChannels);
  return out;
}

}  // namespace quon_remote_net::testing
