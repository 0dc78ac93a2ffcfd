#pragma once
// The send-rate controller of one phone session: round-trip times from the phone's acknowledgements, a base
// (minimum) round-trip time kept over ten-second windows, a smoothed queueing delay, and a rate stepped every
// quarter second (down 15% when the delay is high, up at most 8% a second when it is low). The rate is shared
// among the session's displays by weight, and each display's sends are gated by a window of frames in flight
// and a minimum spacing between frames.
//
// Not synchronised: the session keeps it behind one mutex that every caller holds for each call. Times are
// microseconds of the link's monotonic clock; rates are bits per second.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

namespace quon_remote::qos {

// One send not yet acknowledged: when it went and the display's sequence number it carried (wrapping).
struct Sent {
  uint64_t t_us = 0;
  uint32_t seq = 0;
  friend bool operator==(const Sent&, const Sent&) = default;
};

inline constexpr uint8_t KIND_OFF = 0;
inline constexpr uint8_t KIND_BACKGROUND = 1;
inline constexpr uint8_t KIND_FOCUSED = 2;

struct DisplayPace {
  std::optional<uint64_t> last_frame_us;  // capture time of the last video frame sent
  std::deque<Sent> sent;                  // oldest first
  bool host_cursor = false;               // the host's cursor is on this display
  uint8_t kind = KIND_FOCUSED;            // 0 off, 1 background, 2 focused
};

struct Pacer {
  std::optional<uint64_t> min_rtt_us;     // base round-trip time; none before the first sample
  std::optional<uint64_t> window_min_us;  // lowest round-trip time of the current window
  std::map<uint32_t, DisplayPace> displays;
  uint32_t min_bps = 0;
  uint32_t max_bps = 0;
  uint8_t fps = 0;
  double rate_bps = 0;
  uint64_t window_start_us = 0;
  double queue_delay_us = 0;
  uint64_t last_step_us = 0;

  Pacer(uint32_t start_bps, uint32_t min_bps, uint32_t max_bps, uint8_t fps);

  // A fresh entry with that kind, replacing any entry of the id.
  void add_display(uint32_t display, uint8_t kind);
  void remove_display(uint32_t display);
  void set_kind(uint32_t display, uint8_t kind);
  // Forgets the unacknowledged sends; kind, cursor flag and frame time stay.
  void clear_sent(uint32_t display);
  // The cursor is on that display and on no other; none: on none of them.
  void host_cursor_on(std::optional<uint32_t> display);
  void set_cursor(uint32_t display, bool on);
  // Queues a send. A frame time (the capture time of a video frame; none for a tile batch) becomes the
  // display's last frame time.
  void on_sent(uint32_t display, uint32_t seq, uint64_t now_us, std::optional<uint64_t> frame_us);
  // Drops every send at or before `seq` in wrapping order, samples the round-trip time of the send of `seq`
  // when it was queued, and steps the rate. A display not in the map changes nothing at all.
  void on_ack(uint32_t display, uint32_t seq, uint64_t now_us);

  // The display's share of the rate.
  uint32_t display_bps(uint32_t display) const;
  // Unacknowledged sends the display may have: between 2 and 10.
  size_t flight_limit(uint32_t display) const;
  size_t in_flight(uint32_t display) const;
  bool can_send(uint32_t display, uint64_t now_us) const;
  // When the spacing lets the display's next frame go (0: at once); none while it may not send at all.
  std::optional<uint64_t> next_send_us(uint32_t display) const;

 private:
  void sample(uint64_t rtt, uint64_t now_us);
  void step(uint64_t now_us);
  // 900,000 / fps: the least time between the captures of two frames sent. fps must not be 0.
  uint64_t spacing_us() const;
};

}  // namespace quon_remote::qos
