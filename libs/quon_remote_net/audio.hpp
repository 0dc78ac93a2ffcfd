#pragma once
// The system audio of a display session as Opus datagrams: the packet builder that the platform's audio
// callback feeds, the callback itself, and the session's start and stop of the capture on the phone's Audio
// request (the detached "quon-audio" thread sets the capture up and ends).
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "quon_remote/msg.hpp"
#include "quon_remote/platform.hpp"
#include "quon_remote_net/audio/codec.hpp"
#include "quon_remote_net/audio_datagram.hpp"
#include "quon_remote_net/quic.hpp"

namespace quon_remote_net::host {
struct Session;
}

namespace quon_remote_net::audio {

// What AudioFormat tells the phone.
inline constexpr quon_remote::msg::host_msg::AudioFormat FORMAT{quon_remote::msg::AudioCodec::Opus, codec::SAMPLE_RATE,
                                                                codec::CHANNELS, codec::FRAME_SAMPLES};

// Cuts the captured samples into 5 ms packets, encodes each and sends it as one datagram. Not thread-safe: the
// audio callback holds it under its own mutex.
class Sender {
 public:
  // A sender with a fresh encoder at 128,000 bit/s; the error is the encoder's text.
  static base::Result<Sender> create();

  // `samples` interleaved left/right, the first taken at `ts_us`. Every packet filled is encoded and, with the
  // next `seq` and the time of its first sample, sent on `connection` by send_audio_packet (counted in
  // `stats`); a packet the encoder refuses is dropped and keeps `seq`. Samples left over wait for the next call.
  void push(std::span<const float> samples, uint64_t ts_us, const quic::Connection& connection,
            host::AudioStats& stats);

 private:
  explicit Sender(codec::Encoder encoder) : encoder_(std::move(encoder)) { pcm_.reserve(codec::PACKET_SAMPLES); }

  std::vector<float> pcm_;       // the packet being filled, at most PACKET_SAMPLES
  uint64_t block_start_us_ = 0;  // time of pcm_'s first sample
  codec::Encoder encoder_;
  uint32_t seq_ = 0;  // the last packet sent; 0 before the first
};

// The callback handed to the platform: it keeps `connection`, `sender` under one mutex and the send statistics
// under a second, taken in that order, and pushes every buffer.
quon_remote::platform::AudioCallback callback(quic::Connection connection, Sender sender);

// The phone's Audio request, on the run time: stops the running capture; an empty list answers AudioStopped,
// any other starts the "quon-audio" thread (AudioStopped when it cannot start), which answers AudioFormat once
// the capture runs, or "sin sonido: ..." in the log and AudioStopped.
void request(const std::shared_ptr<host::Session>& session, const std::vector<quon_remote::msg::AudioCodec>& codecs);

}  // namespace quon_remote_net::audio
