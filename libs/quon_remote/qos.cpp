/*
 * Paces the sends of a session's displays from acknowledgement timing. Sends queue up per display;
 * an acknowledgement drains that queue, may yield a round-trip sample that updates the smoothed
 * queueing delay, and then lets the shared rate step. The sending side asks for a display's bit
 * rate and whether a frame may go, which depends on its kind, its queue length and its last frame
 * time. Calls for unknown display ids change nothing or answer zero, false or none.
 */
#include "quon_remote/qos.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/num.hpp"

namespace quon_remote::qos {

namespace {

// Acknowledging `ack` acknowledges `seq` when seq is at most half the sequence space before it.
constexpr uint32_t kMaxBehind = 0x7FFF'FFFE;
constexpr uint64_t kWindowUs = 10'000'000;
constexpr uint64_t kStepUs = 250'000;
// Between the two thresholds the rate holds still, so it does not flip up and down around a single
// limit.
constexpr double kHighDelayUs = 12'500;
constexpr double kLowDelayUs = 6'250;
constexpr double kDown = 0.85;
constexpr double kUp = 1.0194265469082735;  // 1.08^(1/4): at most 8% a second
constexpr uint64_t kRttBeforeSamplesUs = 20'000;
constexpr uint64_t kMaxExtraFlight = 8;

uint64_t since(uint64_t now, uint64_t t) { return now > t ? now - t : 0; }

double weight(const DisplayPace& d) {
  if (d.kind == KIND_OFF) return 0;
  if (d.kind == KIND_BACKGROUND && !d.host_cursor) return 1;
  return 4;
}

}  // namespace

Pacer::Pacer(uint32_t start_bps, uint32_t min_bps, uint32_t max_bps, uint8_t fps)
    : min_bps(min_bps), max_bps(max_bps), fps(fps), rate_bps(start_bps) {}

void Pacer::add_display(uint32_t display, uint8_t kind) {
  DisplayPace fresh;
  fresh.kind = kind;
  displays.insert_or_assign(display, std::move(fresh));
}

void Pacer::remove_display(uint32_t display) { displays.erase(display); }

void Pacer::set_kind(uint32_t display, uint8_t kind) {
  if (auto it = displays.find(display); it != displays.end()) it->second.kind = kind;
}

void Pacer::clear_sent(uint32_t display) {
  if (auto it = displays.find(display); it != displays.end()) it->second.sent.clear();
}

void Pacer::host_cursor_on(std::optional<uint32_t> display) {
  for (auto& [id, d] : displays) d.host_cursor = display.has_value() && id == *display;
}

void Pacer::set_cursor(uint32_t display, bool on) {
  if (auto it = displays.find(display); it != displays.end()) it->second.host_cursor = on;
}

void Pacer::on_sent(uint32_t display, uint32_t seq, uint64_t now_us, std::optional<uint64_t> frame_us) {
  auto it = displays.find(display);
  if (it == displays.end()) return;
  it->second.sent.push_back(Sent{now_us, seq});
  // A tile batch takes a place in the flight window but leaves the frame spacing untouched.
  if (frame_us) it->second.last_frame_us = frame_us;
}

void Pacer::on_ack(uint32_t display, uint32_t seq, uint64_t now_us) {
  auto it = displays.find(display);
  if (it == displays.end()) return;
  auto& queue = it->second.sent;
  std::optional<uint64_t> rtt;
  // The unsigned difference survives wrap-around: acknowledging 5 drops 0xFFFF'FFFE (difference 7)
  // but stops at 6 (difference 0xFFFF'FFFF).
  while (!queue.empty() && static_cast<uint32_t>(seq - queue.front().seq) <= kMaxBehind) {
    // Only the exact send is timed; earlier ones dropped with it would overstate the round trip. A
    // repeated acknowledgement finds nothing and adds no sample.
    if (queue.front().seq == seq) rtt = since(now_us, queue.front().t_us);
    queue.pop_front();
  }
  if (rtt) sample(*rtt, now_us);
  step(now_us);
}

void Pacer::sample(uint64_t rtt, uint64_t now_us) {
  window_min_us = window_min_us ? std::min(*window_min_us, rtt) : rtt;
  if (!min_rtt_us) {
    min_rtt_us = rtt;
    window_start_us = now_us;
  } else {
    min_rtt_us = std::min(*min_rtt_us, rtt);
  }
  if (since(now_us, window_start_us) >= kWindowUs) {
    // Taking the ending window's minimum lets the base rise when the path has become slower. It is
    // set here, since this sample was just folded into it.
    min_rtt_us = window_min_us;
    window_min_us.reset();
    window_start_us = now_us;
  }
  const double q = static_cast<double>(since(rtt, *min_rtt_us));
  // Rises by half the difference and falls by a tenth: from 0, an excess of 30,000 gives 15,000,
  // and a following excess of 0 gives 13,500.
  queue_delay_us += (q - queue_delay_us) * (q > queue_delay_us ? 0.5 : 0.1);
}

void Pacer::step(uint64_t now_us) {
  if (since(now_us, last_step_us) < kStepUs) return;
  last_step_us = now_us;
  if (queue_delay_us > kHighDelayUs) {
    rate_bps = base::fmax(rate_bps * kDown, static_cast<double>(min_bps));
  } else if (queue_delay_us < kLowDelayUs) {
    rate_bps = base::fmin(rate_bps * kUp, static_cast<double>(max_bps));
  }
}

uint32_t Pacer::display_bps(uint32_t display) const {
  double total = 0;
  for (const auto& [id, d] : displays) total += weight(d);
  const auto it = displays.find(display);
  if (total == 0 || it == displays.end() || it->second.kind == KIND_OFF) return 0;
  // With one focused and one plain background display, a rate of 10,000,000 splits into 8,000,000
  // and 2,000,000.
  return base::sat_cast<uint32_t>(weight(it->second) * rate_bps / total);
}

size_t Pacer::flight_limit(uint32_t display) const {
  uint64_t f = 1;
  if (const auto it = displays.find(display);
      it != displays.end() && (it->second.kind == KIND_BACKGROUND || it->second.kind == KIND_FOCUSED)) {
    f = std::max<uint64_t>(fps, 1);
  }
  const uint64_t interval = 1'000'000 / f;
  const uint64_t r = min_rtt_us.value_or(kRttBeforeSamplesUs);
  // Frames per base round trip, rounded up: at 60 fps the interval is 16,666, so 20,000 gives 2
  // and a limit of 4.
  const uint64_t frames = r / interval + (r % interval != 0 ? 1 : 0);
  return static_cast<size_t>(std::min(frames, kMaxExtraFlight) + 2);
}

size_t Pacer::in_flight(uint32_t display) const {
  const auto it = displays.find(display);
  return it == displays.end() ? 0 : it->second.sent.size();
}

// A tenth under the nominal interval, so a frame captured slightly early still passes: 15,000 at
// 60 fps.
uint64_t Pacer::spacing_us() const { return 900'000 / fps; }

bool Pacer::can_send(uint32_t display, uint64_t now_us) const {
  const auto it = displays.find(display);
  // The fps test must come before spacing_us, which divides by it.
  if (it == displays.end() || it->second.kind == KIND_OFF || fps == 0) return false;
  const DisplayPace& d = it->second;
  if (d.sent.size() >= flight_limit(display)) return false;
  return !d.last_frame_us || since(now_us, *d.last_frame_us) >= spacing_us();
}

std::optional<uint64_t> Pacer::next_send_us(uint32_t display) const {
  const auto it = displays.find(display);
  if (it == displays.end() || it->second.kind == KIND_OFF || fps == 0) return std::nullopt;
  const DisplayPace& d = it->second;
  // With a full window no time can be named; room comes from an acknowledgement or a cleared
  // queue.
  if (d.sent.size() >= flight_limit(display)) return std::nullopt;
  if (!d.last_frame_us) return 0;
  const uint64_t gap = spacing_us();
  return *d.last_frame_us > std::numeric_limits<uint64_t>::max() - gap ? std::numeric_limits<uint64_t>::max()
                                                                       : *d.last_frame_us + gap;
}

}  // namespace quon_remote::qos
