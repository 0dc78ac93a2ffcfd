/*
 * Turns one camera frame into messages for the phone and asks for the caller to carry out. The
 * frame passes the station and, in tag mode, the tag finder; then the frame-rate window, the
 * pending asks and the target report are brought up to date. What lasts between frames lives in
 * FrameState, which the caller has to guard, as nothing is locked here.
 */
#include "mocap.hpp"

#include <algorithm>

#include "base/num.hpp"
#include "kelpo/sightings.hpp"

namespace quon_app_lib::mocap {

namespace msg = vorta::mocap;

FrameOutput process_frame(FrameState& st, const quon_os::camera::CameraFrame& frame, uint64_t now_ns,
                          std::optional<uint64_t> mono_us) {
  FrameOutput out;

  // Capture time on the phone link's clock; 0 when the clock is missing or the age reaches past its origin.
  const uint64_t age_us = static_cast<uint64_t>(std::max<int64_t>(frame.age.count(), 0)) / 1000;
  // With an age of 2,500,000 ns and a clock at 10,000 µs this gives 10,000 - 2500 = 7500. The
  // comparison comes first because the unsigned difference would wrap for an older frame.
  const uint64_t capture_us = mono_us && age_us <= *mono_us ? *mono_us - age_us : 0;

  auto result = st.station.frame(frame.rgba, {frame.width, frame.height, 2}, static_cast<double>(capture_us) / 1000.0);
  if (result.sightings) {
    out.datagrams.push_back({msg::Sightings{st.sightings_sent++, capture_us, std::move(*result.sightings)}});
  }
  st.seeing = !result.spots.empty();

  if (st.tags_on) {
    kelpo::tags::to_grey(frame.rgba, frame.width, frame.height, st.grey);
    if (!st.detector) st.detector.emplace();
    const auto tags = kelpo::tags::find(*st.detector, st.grey, frame.width, frame.height);
    const bool saturated = kelpo::tags::saturated(tags, st.grey, frame.width, frame.height);
    msg::Tags m;
    m.counter = st.tag_frames++;
    m.time_us = capture_us;
    m.width = kelpo::sightings::limit_u16(frame.width);
    m.height = kelpo::sightings::limit_u16(frame.height);
    for (const auto& t : tags) {
      msg::Tag tag;
      tag.id = static_cast<uint16_t>(std::min<uint32_t>(t.id, 65535));
      for (size_t k = 0; k < 4; ++k) tag.corners[k] = {t.corners[k][0], t.corners[k][1]};
      m.tags.push_back(tag);
    }
    out.datagrams.push_back({std::move(m)});
    const auto asks = st.station.target_seen(tags.size(), saturated);
    result.asks.insert(result.asks.end(), asks.begin(), asks.end());
  }

  // Frame rate over windows of at least one second.
  ++st.fps_frames;
  const uint64_t elapsed = now_ns > st.fps_since ? now_ns - st.fps_since : 0;
  if (elapsed >= 1'000'000'000) {
    const float seconds =
        static_cast<float>(elapsed / 1'000'000'000) + static_cast<float>(elapsed % 1'000'000'000) / 1e9f;
    st.fps = base::round_to<uint32_t>(static_cast<float>(st.fps_frames) / seconds);
    st.fps_frames = 0;
    st.fps_since = now_ns;
  }

  st.pending_asks.insert(st.pending_asks.end(), result.asks.begin(), result.asks.end());
  out.asks = std::move(st.pending_asks);
  st.pending_asks.clear();

  const uint8_t seen = st.seeing ? 1 : 0;
  const uint8_t sent = st.seeing_sent;
  st.seeing_sent = seen;
  // The message inverts the flag: 0 says a target is seen, 1 that none is. It goes out on the
  // first frame, while `sent` is still 2, and afterwards only on a change.
  if (sent == 2 || sent != seen) out.seeing = msg::Message{msg::Seeing{static_cast<uint8_t>(st.seeing ? 0 : 1)}};
  return out;
}

}  // namespace quon_app_lib::mocap
