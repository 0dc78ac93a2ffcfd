#pragma once
// System audio capture over the PulseAudio client library (PipeWire's pulse server speaks it too): a record
// stream of the default output's monitor, 32-bit float, 48,000 Hz, stereo, handed on in blocks of exactly
// kBlockFrames frames.
//
// A threaded main loop "com.quonix.audio" runs the connection; every block reaches the samples handler on it,
// stamped with the monotonic time of its first frame in microseconds: the time it was read less the stream's
// latency, taken as the earliest such reading along the stream's own sample count (a late delivery never makes
// a stamp later, and consecutive blocks stay 5,000 µs apart). A new default output moves the capture to its monitor. A
// stream or connection that fails after the start logs "[quon-audio] se detuvo (...): se reanuda" and is set up again
// every `retry` until stopped. How late the blocks arrive is logged with the first block and then at most every 5 s.
//
// Once the AudioCapture's destructor has returned no handler runs; it may be destroyed from inside a handler.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "quon_remote/platform.hpp"

namespace quon_os::audio {

inline constexpr uint32_t kRate = 48'000;
inline constexpr uint32_t kChannels = 2;
// 5 ms: one Opus packet of the phone link.
inline constexpr uint32_t kBlockFrames = 240;
// How long a start result is awaited by the platform.
inline constexpr std::chrono::seconds kStartTimeout{5};

// Interleaved stereo samples (2 x kBlockFrames values) and the time of the first frame (monotonic clock, µs).
using SamplesHandler = std::function<void(std::span<const float> samples, uint64_t pts_us)>;

struct Options {
  std::string server;                          // the sound server ("unix:/path"); empty: the client's default
  std::chrono::milliseconds retry{1000};       // pause before setting a failed stream up again
  base::Clock* clock = &base::system_clock();  // the samples' times; outlives the capture
};

class AudioCapture {
 public:
  // Connects and starts recording; the running capture once the stream records, libpulse's text when the
  // server refuses, "la captura no contestó" (Timeout) when nothing is settled within `timeout`. A failed start
  // leaves nothing running.
  static base::Result<std::unique_ptr<AudioCapture>> start(SamplesHandler on_samples, std::chrono::nanoseconds timeout,
                                                           Options options = {});
  ~AudioCapture();
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  struct Shared;

 private:
  explicit AudioCapture(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

// Whether the default output has a monitor to record from (asked of the server, at most 2 s).
bool tap_ready(const std::string& server = {});

// Nothing to ask: recording the monitor needs no permission on Linux.
void ask();

// The platform's audio: blocks to `on_audio`, stamped with `clock`'s time, until the guard goes; waits
// kStartTimeout for the start.
base::Result<quon_remote::platform::Guard> start_audio(quon_remote::platform::AudioCallback on_audio,
                                                       base::Clock& clock, std::string server = {});

}  // namespace quon_os::audio
