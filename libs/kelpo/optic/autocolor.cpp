/*
 * Learns how a camera sees six light colours, as a state machine fed one frame at a time. Each
 * frame is compared with the output the run currently wants; once the two have matched for long
 * enough, the run takes one step and waits afresh. Steps go from settling the exposure, through
 * three primaries whose masks are combined, to measuring each light colour near the pixels that
 * followed the light. Failures to find such pixels lead back to settling at a higher exposure, or
 * end the run.
 */
#include "kelpo/optic/autocolor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/num.hpp"
#include "kelpo/optic/color.hpp"

namespace kelpo::optic::autocolor {
namespace {

using contour::Point;

// Hues (0..180) of the primaries shown while the pixels that follow the light are found.
constexpr std::array<float, 3> kPrimaryHues{0.0f, 60.0f, 120.0f};
// Entry i must have the hue kPrimaryHues[i]: phase 1 shows the one and masks with the other.
constexpr std::array<std::array<uint8_t, 3>, 3> kPrimaries{{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}};
constexpr uint8_t kGain = 32;
constexpr size_t kMaxBlobs = 32;
constexpr uint32_t kMaxRegion = 10001;

Point centre_of(const contour::Contour& pts) {
  double sx = 0.0;
  double sy = 0.0;
  double s = 0.0;
  for (size_t i = 0; i < pts.size(); ++i) {
    const Point a = pts[i];
    const Point b = pts[(i + 1) % pts.size()];
    const double cross = static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
    // The sum s is twice the signed area, so dividing by 3 * s below gives the centroid, and the
    // sign of the travel direction cancels. For the square (0,0), (2,0), (2,2), (0,2), s is 8 and
    // sx is 24, so x = 1.
    s += cross;
    sx += (static_cast<double>(a.x) + b.x) * cross;
    sy += (static_cast<double>(a.y) + b.y) * cross;
  }
  double x = 0.0;
  double y = 0.0;
  if (std::fabs(s) > 1.1920928955078125e-7 && std::fabs(s) / 2.0 > 2.220446049250313e-16) {
    x = sx / (3.0 * s);
    y = sy / (3.0 * s);
  } else if (!pts.empty()) {
    // A contour without area, such as a line, has no area centroid, so the mean of its points is
    // used. No points at all gives (0, 0).
    for (Point p : pts) {
      x += p.x;
      y += p.y;
    }
    x /= static_cast<double>(pts.size());
    y /= static_cast<double>(pts.size());
  }
  return {base::sat_cast<int32_t>(static_cast<float>(x)), base::sat_cast<int32_t>(static_cast<float>(y))};
}

}  // namespace

AutoColor AutoColor::fresh(bool exposure_control) {
  AutoColor run;
  run.phase = exposure_control ? 0 : 1;
  run.camera_mode = exposure_control ? 1 : 0;
  for (size_t i = 0; i < 6; ++i) {
    // In the order of kLightColors. These are starting values; phase 2 overwrites one entry per
    // colour.
    static constexpr std::array<float, 6> kHues{150, 90, 30, 0, 60, 120};
    run.table[i] = {kHues[i], 10, 255, 32, 255, 32};
  }
  return run;
}

Wanted wanted_output(const AutoColor& run) {
  Wanted w;
  switch (run.phase) {
    case 0:
      // Keeps the last settled colour, so the light need not change while the exposure settles.
      w.color = run.stored_color;
      break;
    case 1:
      w.color = kPrimaries[std::min<size_t>(run.primary_index, 2)];
      break;
    default:
      w.color = kLightColors[std::min<size_t>(run.color_index, 5)];
      break;
  }
  // Otherwise exposure and gain stay empty, and feed() does not compare them.
  if (run.camera_mode == 1) {
    w.exposure = run.level;
    w.gain = kGain;
  }
  return w;
}

std::vector<Point> blob_centers(std::span<const uint8_t> mask, uint32_t width, uint32_t height) {
  auto contours = contour::external_contours(mask, width, height);
  rank_by_area(contours);
  std::vector<Point> centres;
  for (const auto& c : contours) {
    if (centres.size() == kMaxBlobs) break;
    if (c.size() <= 3) continue;
    centres.push_back(centre_of(off_border(c, width, height)));
  }
  return centres;
}

Result AutoColor::feed(std::span<const uint8_t> pixels, FrameInfo info, const CameraState& state) {
  // A finished run keeps its answer; later frames change nothing.
  if (!std::holds_alternative<Pending>(result)) return result;
  if (!frame_valid(pixels, info)) return Pending{};

  // Wait until the light and the camera have had time to show what the run wants.
  const Wanted wanted = wanted_output(*this);
  if (state.light != wanted.color || (wanted.exposure && *wanted.exposure != state.exposure) ||
      (wanted.gain && *wanted.gain != state.gain)) {
    // A mismatch discards the time already waited, so the match must be unbroken from one fed
    // frame to the next.
    settle.reset();
    return Pending{};
  }
  if (!settle) {
    settle = state.time_ms;
    return Pending{};
  }
  // With a first match at 1000 ms, a frame at 1350 is still refused and one at 1351 is used.
  if (state.time_ms - *settle <= kSettleMs) return Pending{};
  // Each step changes what is wanted or ends the run, so the next one needs its own wait.
  settle.reset();
  stored_color = wanted.color;

  const std::pair<size_t, size_t> size{info.width, info.height};
  if (phase == 0) {
    phase = 1;
    primary_index = 0;
    return result;
  }

  if (phase == 1) {
    const size_t i = primary_index;
    // Masks can only be combined pixel by pixel at equal size, so a resolution change restarts at
    // red.
    if (i > 0 && size != mask_size) {
      primary_index = 0;
      return result;
    }
    color::to_rgb(pixels, info, rgb);
    color::hsv_mask(rgb, {kPrimaryHues[i], 25, 255, 164, 255, 164}, mask);
    if (i == 0) {
      accumulated = mask;
      mask_size = size;
    } else {
      const size_t n = std::min(accumulated.size(), mask.size());
      // A pixel survives only if it matched red, green and blue in turn; a steadily red object
      // drops out at green.
      for (size_t k = 0; k < n; ++k) accumulated[k] &= mask[k];
    }
    if (i < 2) {
      primary_index = i + 1;
    } else {
      phase = 2;
      color_index = 0;
    }
    return result;
  }

  // Phase 2: measure the colour the light shows now at the centre of the pixels that follow it.
  if (size != mask_size) {
    phase = 1;
    primary_index = 0;
    return result;
  }
  const std::vector<Point> centres = blob_centers(accumulated, info.width, info.height);
  if (centres.empty()) {
    if (camera_mode == 1) {
      // Tries again from the settling phase, 8 higher. Starting at 8 and never finding the light,
      // the run tries up to 56 and fails when the level reaches 64.
      level = static_cast<uint8_t>(std::min(level + 8, 255));
      if (level <= 63) {
        phase = 0;
        return result;
      }
    }
    result = Failed{};
    return result;
  }
  // The flag limits this extra pass to one; without it every successful search would go back to
  // phase 0 and the run would not end.
  if (!measured_once) {
    measured_once = true;
    if (camera_mode == 1) {
      // Measure one exposure step above the one at which the light was found.
      level = static_cast<uint8_t>(std::min(level + 8, 64));
      phase = 0;
      return result;
    }
  }
  int64_t sx = 0;
  int64_t sy = 0;
  for (Point p : centres) {
    sx += p.x;
    sy += p.y;
  }
  const int64_t n = static_cast<int64_t>(centres.size());
  const int64_t cx = sx / n;
  const int64_t cy = sy / n;
  const int64_t w = info.width;
  const int64_t h = info.height;
  // hsv_at indexes the buffer without checks, so the start point must lie inside the frame.
  if (cx < 0 || cy < 0 || cx >= w || cy >= h) {
    result = Failed{};
    return result;
  }

  // The scratch buffer still holds an earlier frame, so it is refilled from this one.
  color::to_rgb(pixels, info, rgb);
  auto hsv_at = [&](int64_t x, int64_t y) {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3];
    return color::pixel_hsv(p[0], p[1], p[2]);
  };
  const color::Hsv first = hsv_at(cx, cy);
  uint64_t sum_h = first.h;
  uint64_t sum_s = first.s;
  uint64_t sum_v = first.v;
  uint32_t count = 1;

  // Rings m = 1, 2, ...: m steps right, down, left and up from the centre, back to it. A ring that accepts
  // no pixel ends the walk.
  const int64_t reach = std::max(w, h);
  if (reach >= 2) {
    static constexpr std::array<std::array<int, 2>, 4> kSides{{{1, 0}, {0, 1}, {-1, 0}, {0, -1}}};
    for (int64_t m = 1; m < reach; ++m) {
      bool accepted = false;
      int64_t x = cx;
      int64_t y = cy;
      for (const auto& side : kSides) {
        for (int64_t k = 0; k < m; ++k) {
          x += side[0];
          y += side[1];
          // Steps outside the frame are skipped, but the walk continues so that the ring still
          // closes at the centre.
          if (x < 0 || y < 0 || x >= w || y >= h) continue;
          const color::Hsv p = hsv_at(x, y);
          // Compared with the centre pixel, not a running mean, so the reference cannot drift as
          // pixels are added.
          if (std::abs(p.h - first.h) <= 10 && std::abs(p.s - first.s) <= 64 && std::abs(p.v - first.v) <= 64 &&
              count < kMaxRegion) {
            sum_h += p.h;
            sum_s += p.s;
            sum_v += p.v;
            ++count;
            accepted = true;
          }
        }
      }
      if (!accepted) break;
    }
  }
  const float c = static_cast<float>(count);
  const float mean_h = std::round(static_cast<float>(sum_h) / c);
  const float mean_s = std::fmax(std::round(static_cast<float>(sum_s) / c), 0.0f);
  const float mean_v = std::fmax(std::round(static_cast<float>(sum_v) / c), 0.0f);
  const uint8_t j = color_index;
  // Measured means become the centres, with fixed half-widths: hue is wider for magenta (0),
  // saturation for yellow (2). A hue sum of 451 over 3 pixels gives 150.
  table[j] = {mean_h, j == 0 ? 15.0f : 10.0f, mean_s, j == 2 ? 64.0f : 32.0f, mean_v, 32.0f};
  if (j < 5) {
    color_index = static_cast<uint8_t>(j + 1);
  } else {
    // The phase is still 2 here, so this returns the exposure and gain under which the table was
    // measured.
    const Wanted out = wanted_output(*this);
    result = Done{table, out.exposure, out.gain};
  }
  return result;
}

}  // namespace kelpo::optic::autocolor
