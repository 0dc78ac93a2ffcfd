/*
 * Makes one libopus encoder, sets its bit rate and codes fixed-size packets with it, turning each
 * libopus error code into a base error that names the failing call. The handle comes from create
 * and stays with its owner; set_bitrate and encode report a missing handle as OPUS_INVALID_STATE
 * instead of passing null to libopus.
 */
#include "quon_remote_net/audio/codec.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace quon_remote_net::audio::codec {

static_assert(APPLICATION == OPUS_APPLICATION_RESTRICTED_LOWDELAY);

// Owner: an encoder made by opus_encoder_create.
void free_encoder(OpusEncoder* enc) { opus_encoder_destroy(enc); }

base::Result<Encoder> Encoder::create() {
  int err = OPUS_OK;
  // The handle gets its owner before err is looked at, so the error return needs no release of its
  // own.
  Encoder made(opus_encoder_create(SAMPLE_RATE, CHANNELS, APPLICATION, &err));
  if (!made.enc_ || err != OPUS_OK) {
    return base::fail(base::ErrorKind::Internal, fmt::format("opus_encoder_create: {}", opus_strerror(err)));
  }
  return made;
}

Encoder::Encoder(Encoder&& o) noexcept = default;
Encoder& Encoder::operator=(Encoder&& o) noexcept = default;
Encoder::~Encoder() = default;

base::Result<void> Encoder::set_bitrate(int32_t bps) {
  const int err = enc_ ? opus_encoder_ctl(enc_.get(), OPUS_SET_BITRATE(bps)) : OPUS_INVALID_STATE;
  if (err != OPUS_OK) {
    return base::fail(base::ErrorKind::Internal,
                      fmt::format("OPUS_SET_BITRATE_REQUEST ({}): {}", OPUS_SET_BITRATE_REQUEST, opus_strerror(err)));
  }
  return {};
}

base::Result<std::vector<uint8_t>> Encoder::encode(std::span<const float, PACKET_SAMPLES> samples) {
  std::vector<uint8_t> out(MAX_PACKET);
  // FRAME_SAMPLES counts per channel: libopus reads 240 x 2 = 480 floats, exactly the span's fixed
  // size.
  const opus_int32 r = enc_ ? opus_encode_float(enc_.get(), samples.data(), FRAME_SAMPLES, out.data(),
                                                static_cast<opus_int32>(out.size()))
                            : OPUS_INVALID_STATE;
  if (r < 0) {
    return base::fail(base::ErrorKind::Internal, fmt::format("opus_encode_float: {}", opus_strerror(r)));
  }
  out.resize(std::min<size_t>(static_cast<size_t>(r), MAX_PACKET));
  return out;
}

}  // namespace quon_remote_net::audio::codec
