#pragma once
// Camera frames to RGB, the integer 8-bit RGB-to-HSV conversion (hue 0..180) and the colour mask of a
// ColorEntry.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelpo/optic.hpp"

namespace kelpo::optic::color {

// Copies a valid frame into `rgb` (resized to 3 bytes per pixel); a Bayer frame is demosaiced bilinearly
// with mirrored borders (index -1 reads 1, index N reads N - 2). False, with `rgb` untouched, for an invalid
// frame.
bool to_rgb(std::span<const uint8_t> pixels, FrameInfo info, std::vector<uint8_t>& rgb);
std::optional<std::vector<uint8_t>> to_rgb(std::span<const uint8_t> pixels, FrameInfo info);

// Fixed-point reciprocals, 12 fractional bits: sdiv[i] = round((255 << 12) / i), hdiv[i] =
// round((180 << 12) / (6 i)); both 0 at 0.
extern const std::array<int32_t, 256> kSdiv;
extern const std::array<int32_t, 256> kHdiv;

struct Hsv {
  uint8_t h = 0;  // 0..180
  uint8_t s = 0;
  uint8_t v = 0;

  friend bool operator==(const Hsv&, const Hsv&) = default;
};

inline Hsv pixel_hsv(uint8_t r, uint8_t g, uint8_t b) {
  const int v = r > g ? (r > b ? r : b) : (g > b ? g : b);
  const int m = r < g ? (r < b ? r : b) : (g < b ? g : b);
  const int c = v - m;
  const int s = (c * kSdiv[v] + 2048) >> 12;
  int num;
  if (v == r)
    num = g - b;
  else if (v == g)
    num = 2 * c + (b - r);
  else
    num = 4 * c + (r - g);
  int h = (num * kHdiv[c] + 2048) >> 12;
  if (h < 0) h += 180;
  return {static_cast<uint8_t>(h & 0xFF), static_cast<uint8_t>(s & 0xFF), static_cast<uint8_t>(v)};
}

// Inclusive integer bounds of H, S and V.
struct HsvRange {
  int32_t h_lo = 0;
  int32_t h_hi = 0;
  int32_t s_lo = 0;
  int32_t s_hi = 0;
  int32_t v_lo = 0;
  int32_t v_hi = 0;

  friend bool operator==(const HsvRange&, const HsvRange&) = default;
};

// Rounds (half to even) and saturates the float bounds (h, s, v) to i32 (NaN to 0); none when the range is
// empty: for any of H, S, V a high below 0, a low above 255 or a low above the high.
std::optional<HsvRange> hsv_range(std::array<float, 3> lo, std::array<float, 3> hi);

// The one or two ranges of an entry: a hue interval crossing 0 or 180 wraps into [0, ..] and [.., 180].
struct HsvRanges {
  std::optional<HsvRange> a;
  std::optional<HsvRange> b;
};
HsvRanges hsv_ranges(const ColorEntry& color);

// One byte per pixel of `rgb` into `mask` (resized): 1 when the pixel's HSV lies in a range of the entry.
void hsv_mask(std::span<const uint8_t> rgb, const ColorEntry& color, std::vector<uint8_t>& mask);
std::vector<uint8_t> hsv_mask(std::span<const uint8_t> rgb, const ColorEntry& color);

}  // namespace kelpo::optic::color
