/*
 * Drives colour learning, sphere tracking and tag exposure for one camera. While a learning run
 * exists, frame feeds it and returns the light and camera changes it wants; otherwise frame looks
 * for the two targets and encodes the sightings. calibrate starts a run, and needs an earlier call
 * of frame for the size. target and target_seen step through exposures separately, leaving the
 * exposure and gain members as they were.
 */
#include "kelpo/station.hpp"

#include <algorithm>
#include <variant>

#include "kelpo/sightings.hpp"

namespace kelpo::station {

using optic::autocolor::AutoColor;
using optic::autocolor::Done;
using optic::autocolor::Failed;
using optic::autocolor::Wanted;

std::optional<Focal> Station::usable_focal() const {
  if (!memory.focal || memory.focal->width == 0) return std::nullopt;
  return memory.focal;
}

// Returns only what differs from the last values asked and records them at once, so an ask the
// application drops is not repeated while the wish stays the same.
std::vector<Ask> Station::asks_for(const Wanted& wanted) {
  std::vector<Ask> asks;
  if (wanted.color != light) {
    light = wanted.color;
    asks.push_back(Ask::light(light));
  }
  // A value the run leaves open keeps its present setting. A camera ask carries both, so a change
  // in one sends the other along.
  const uint8_t e = wanted.exposure.value_or(exposure);
  const uint8_t g = wanted.gain.value_or(gain);
  if (e != exposure || g != gain) {
    exposure = e;
    gain = g;
    asks.push_back(Ask::camera(exposure, gain));
  }
  return asks;
}

FrameResult Station::frame(std::span<const uint8_t> pixels, FrameInfo info, double time_ms) {
  // Set before any early return, so calibrate can work even if this frame could not be tracked.
  frame_size = std::pair{info.width, info.height};
  FrameResult out;

  if (learning) {
    const auto result = learning->feed(pixels, info, {time_ms, light, exposure, gain});
    if (const auto* done = std::get_if<Done>(&result)) {
      memory.colors = done->table;
      if (done->exposure) exposure = *done->exposure;
      if (done->gain) gain = *done->gain;
      // Remembers the settings in force at the end, whether the run chose them or left them alone;
      // target later builds its list from this exposure.
      memory.exposure = exposure;
      memory.gain = gain;
      // Matches the light-off ask, so the next run's first colour is compared with black.
      light = {0, 0, 0};
      learning.reset();
      out.asks = {Ask::light_off(), Ask::camera(exposure, gain)};
    } else if (std::holds_alternative<Failed>(result)) {
      // calibrate has already dropped the colours, so tracking stays silent until another run
      // succeeds.
      learning.reset();
      learn_failed = true;
      light = {0, 0, 0};
      out.asks = {Ask::light_off()};
    } else {
      out.asks = asks_for(optic::autocolor::wanted_output(*learning));
    }
    return out;
  }

  const auto focal = usable_focal();
  if (!focal || !memory.colors) return out;
  // Scales the focal length to this frame's width: 800 measured at 640 becomes 1600 at 1280. The
  // same value serves both axes.
  const float fx = focal->focal * static_cast<float>(info.width) / static_cast<float>(focal->width);
  const optic::CameraModel camera{fx, fx, static_cast<float>(info.width) * 0.5f,
                                  static_cast<float>(info.height) * 0.5f};

  // Both searches share the frame's RGB copy and brightness histogram.
  const auto scan = optic::scan(pixels, info);
  sightings::Frame report;
  report.focal = fx;
  report.tilt = memory.tilt;
  report.width = sightings::limit_u16(info.width);
  report.height = sightings::limit_u16(info.height);
  for (uint8_t index = 0; index < 2; ++index) {
    std::optional<optic::Sphere> sphere;
    if (scan) sphere = optic::find_sphere(*scan, (*memory.colors)[index], camera);
    sightings::Seen seen;
    seen.index = index;
    if (sphere) {
      out.spots.push_back({sphere->x, sphere->y, sphere->axis_a, sphere->axis_b, sphere->angle, index});
      seen.position = sphere->position;
    }
    // Added even when the sphere or the scan is missing, so a report has an entry for both
    // targets; spots lists found ones.
    report.seen.push_back(seen);
  }
  out.sightings = report.encode();
  return out;
}

std::vector<Ask> Station::target(bool on) {
  // Repeating the current state must not restart the exposure list.
  if (!exposure_control || exposures.has_value() == on) return {};
  if (!on) {
    exposures.reset();
    return {Ask::camera(exposure, gain)};
  }
  const uint8_t base = memory.colors ? memory.exposure : kTagExposure;
  std::vector<uint8_t> list;
  for (uint8_t e : {base, static_cast<uint8_t>(base / 2), static_cast<uint8_t>(base / 4),
                    static_cast<uint8_t>(base / 8), uint8_t{120}, uint8_t{60}, uint8_t{30}, uint8_t{15}, uint8_t{8}}) {
    // Drops repeats and values of 3 or less: base 100 gives 100, 50, 25, 12, 120, 60, 30, 15, 8,
    // while base 120 gives 120, 60, 30, 15, 8. The fixed values keep the list from being empty.
    if (e > 3 && std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
  }
  exposures = std::move(list);
  exposure_index = 0;
  hold = 2;
  misses = 0;
  return {Ask::camera((*exposures)[0], tag_gain())};
}

std::vector<Ask> Station::target_seen(size_t tags, bool saturated) {
  if (!exposures || exposures->empty()) return {};
  // Reports during the hold count neither as hits nor as misses. Without tags, the fifth report
  // after a change brings the next one: two held, three missed.
  if (hold > 0) {
    --hold;
    return {};
  }
  const size_t n = exposures->size();
  if (tags > 0) {
    // Saturation moves on without wrapping, so at the last entry a visible tag keeps its exposure;
    // the search without tags below does wrap.
    if (!saturated || exposure_index + 1 >= n) {
      misses = 0;
      return {};
    }
    ++exposure_index;
  } else {
    if (misses < 255) ++misses;
    if (misses < 3) return {};
    exposure_index = (exposure_index + 1) % n;
  }
  hold = 2;
  misses = 0;
  return {Ask::camera((*exposures)[exposure_index], tag_gain())};
}

std::vector<Ask> Station::calibrate() {
  // Cleared before the checks, so the old colours are gone even when no run can start.
  memory.colors.reset();
  learn_failed = false;
  if (!usable_focal() || !frame_size) {
    learning.reset();
    return {};
  }
  learning = AutoColor::fresh(exposure_control);
  // Asks for the run's first light now, before a frame is fed to it.
  return asks_for(optic::autocolor::wanted_output(*learning));
}

}  // namespace kelpo::station
