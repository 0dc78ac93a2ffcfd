#pragma once
// A phone watching a display session, and the fake platform fed in real time, for tests and benchmarks that run a
// stream for seconds: `Feeder` delivers the fake's frames and sound from a thread of its own, `DisplayWatch` reads
// a display's video stream as a phone does (acknowledging every message at once, decoding the frames, painting
// the tiles) and `AudioWatch` takes the session's audio datagrams; both keep the time each message arrived.
// Times are the steady clock's nanoseconds, the clock the host's `mono_us` reads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quon_remote/testing/fake_platform.hpp"
#include "quon_remote/video.hpp"
#include "quon_remote_net/quic.hpp"
#include "quon_remote_net/testing/phone.hpp"
#include "quon_remote_net/testing/pictures.hpp"

namespace quon_remote_net::testing {

uint64_t steady_ns();

class Feeder {
 public:
  // Frames at `fps` and, when `audio`, a 5 ms buffer of sound every 5 ms, until destroyed.
  Feeder(std::shared_ptr<quon_remote::testing::FakePlatform> fake, double fps, bool audio = true);
  ~Feeder();
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  // Stops delivering frames (the screen stops changing) or goes on; sound goes on either way.
  void still(bool on = true);
  // When the frames stopped; none while they go on.
  std::optional<uint64_t> still_since() const;
  // When each delivery that reached a capture happened, in order: with one capture running from before the first
  // delivery, entry k is the time of the frame of index k.
  std::vector<uint64_t> deliveries() const;
  // The longest time between two deliveries of sound (the feeder's own lateness on a loaded machine).
  uint64_t longest_audio_gap_ns() const;

 private:
  std::shared_ptr<quon_remote::testing::FakePlatform> fake_;
  mutable std::mutex mu_;
  std::vector<uint64_t> deliveries_;
  std::optional<uint64_t> still_since_;
  uint64_t longest_audio_gap_ns_ = 0;
  std::atomic<bool> still_{false};
  std::atomic<bool> stop_{false};
  std::thread frames_;
  std::thread audio_;
};

// One message of a display's stream as the phone got it.
struct VideoArrival {
  uint64_t at_ns = 0;
  uint32_t seq = 0;
  bool frame = false;  // a Frame; else Tiles
  bool key = false;
  uint32_t age_us = 0;  // the Frame's age field
  size_t bytes = 0;     // the message's payload
};

// A display's stream as a phone takes it: the network side reads and acknowledges each message as it arrives, and
// a decoder of its own (a thread, as a phone's decoder is its own hardware) decodes the frames and paints the tiles
// into what the phone shows, so that decoding never holds up the reading.
class DisplayWatch {
 public:
  // Without `decode`, the messages are only read and acknowledged.
  explicit DisplayWatch(bool decode = true);
  ~DisplayWatch();
  DisplayWatch(const DisplayWatch&) = delete;
  DisplayWatch& operator=(const DisplayWatch&) = delete;

  // Reads the stream until it ends or fails, acknowledging every Frame and Tiles on `phone`'s control stream at
  // once. `phone` must outlive the run.
  quic::Task<void> run(TestPhone* phone, VideoReader reader);

  // Thread-safe.
  std::optional<quon_remote::video::stream_head::Open> open() const;
  std::vector<VideoArrival> arrivals() const;
  size_t frames() const;       // Frame messages read
  size_t decoded() const;      // messages the decoder has handled
  size_t undecodable() const;  // frames the decoder refused, or tiles that did not paint
  Picture picture() const;     // what the phone shows
  bool ended() const;          // the stream ended or failed
  std::string error() const;   // why it failed; empty when it ended cleanly or runs
  // From now on the decoder compares what the phone shows with `want` after every message; shown_at() gives the
  // time it first matched (none until then).
  void expect(Picture want);
  std::optional<uint64_t> shown_at() const;

 private:
  struct Decoding;
  void decode_loop();

  bool decode_;
  mutable std::mutex mu_;
  std::optional<quon_remote::video::stream_head::Open> open_;
  std::vector<VideoArrival> arrivals_;
  size_t frames_ = 0;
  size_t decoded_ = 0;
  size_t undecodable_ = 0;
  Composite composite_;
  std::optional<Picture> want_;
  std::optional<uint64_t> want_seen_at_;
  bool ended_ = false;
  std::string error_;
  std::unique_ptr<Decoding> decoding_;
};

// One audio datagram as the phone got it.
struct AudioArrival {
  uint64_t at_ns = 0;
  uint32_t seq = 0;
  uint64_t pts_us = 0;
};

class AudioWatch {
 public:
  // Takes the connection's datagrams until it ends, keeping the audio ones. `phone` must outlive the run.
  quic::Task<void> run(TestPhone* phone);
  std::vector<AudioArrival> arrivals() const;  // thread-safe

 private:
  mutable std::mutex mu_;
  std::vector<AudioArrival> arrivals_;
};

}  // namespace quon_remote_net::testing
