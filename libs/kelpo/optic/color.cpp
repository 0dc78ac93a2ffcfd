/*
 * Converts camera frames to packed RGB and marks the pixels that match a ColorEntry. to_rgb checks
 * the frame and unpacks it by format; hsv_mask takes such RGB, has hsv_ranges turn the entry into
 * at most two integer boxes, and tests pixel_hsv's result against them. pixel_hsv divides by
 * multiplying with the two tables defined here, so mask and tables share the same 12-bit scale.
 */
#include "kelpo/optic/color.hpp"

#include <algorithm>
#include <cmath>

#include "base/num.hpp"

namespace kelpo::optic::color {
namespace {

// round(num / den) for positive values; no quotient of these tables falls on a half.
constexpr std::array<int32_t, 256> reciprocals(int64_t num, int64_t scale) {
  // Entry 0 stays 0, which gives black a saturation of 0 and grey a hue of 0 without a division by
  // zero.
  std::array<int32_t, 256> t{};
  // Adding half the divisor before the integer division rounds to nearest: for num 737280, scale
  // 6, i 7 this is 1474602 / 84 = 17554.
  for (int64_t i = 1; i < 256; ++i) t[i] = static_cast<int32_t>((2 * num + scale * i) / (2 * scale * i));
  return t;
}

// Index -1 reads 1, index n reads n - 2: the mirror that does not repeat the edge.
inline size_t mirror(int64_t i, int64_t n) {
  // Needs n of at least 2 and an index at most one step outside. Both reflections keep the index's
  // parity, so a border pixel still averages samples of the right colour.
  if (i < 0) return 1;
  if (i >= n) return static_cast<size_t>(n - 2);
  return static_cast<size_t>(i);
}

void demosaic(std::span<const uint8_t> px, int64_t w, int64_t h, uint8_t* out) {
  auto at = [&](int64_t x, int64_t y) -> int { return px[mirror(y, h) * static_cast<size_t>(w) + mirror(x, w)]; };
  auto mean2 = [](int a, int b) { return static_cast<uint8_t>((a + b + 1) >> 1); };
  auto mean4 = [](int a, int b, int c, int d) { return static_cast<uint8_t>((a + b + c + d + 2) >> 2); };
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x, out += 3) {
      const uint8_t own = static_cast<uint8_t>(at(x, y));
      const bool even_row = (y & 1) == 0;
      const bool even_col = (x & 1) == 0;
      // Even rows run G R G R and odd rows B G B G, so equal parities mean green. A green pixel on
      // an even row has red beside it and blue above and below; on an odd row the two swap.
      if (even_row == even_col) {  // G
        const uint8_t horiz = mean2(at(x - 1, y), at(x + 1, y));
        const uint8_t vert = mean2(at(x, y - 1), at(x, y + 1));
        out[0] = even_row ? horiz : vert;
        out[1] = own;
        out[2] = even_row ? vert : horiz;
      } else {
        const uint8_t sides = mean4(at(x - 1, y), at(x + 1, y), at(x, y - 1), at(x, y + 1));
        const uint8_t diag = mean4(at(x - 1, y - 1), at(x + 1, y - 1), at(x - 1, y + 1), at(x + 1, y + 1));
        out[1] = sides;
        if (even_row) {  // R
          out[0] = own;
          out[2] = diag;
        } else {  // B
          out[0] = diag;
          out[2] = own;
        }
      }
    }
  }
}

}  // namespace

// The initialiser is a constant expression, so both tables are filled before any dynamic
// initialisation. Example: v = 200 and c = 50 give (50 * 5222 + 2048) >> 12 = 64.
const std::array<int32_t, 256> kSdiv = reciprocals(int64_t{255} << 12, 1);
const std::array<int32_t, 256> kHdiv = reciprocals(int64_t{180} << 12, 6);

bool to_rgb(std::span<const uint8_t> pixels, FrameInfo info, std::vector<uint8_t>& rgb) {
  if (!frame_valid(pixels, info)) return false;
  // Widened before multiplying, so large dimensions don't wrap in 32 bits.
  const size_t n = size_t{info.width} * info.height;
  rgb.resize(n * 3);
  if (info.format == 0) {
    demosaic(pixels, info.width, info.height, rgb.data());
  } else if (info.format == 1) {
    // Copies the whole span, so it relies on frame_valid holding this format to three bytes per
    // pixel.
    std::copy(pixels.begin(), pixels.end(), rgb.begin());
  } else {
    const uint8_t* src = pixels.data();
    uint8_t* dst = rgb.data();
    for (size_t i = 0; i < n; ++i, src += 4, dst += 3) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
    }
  }
  return true;
}

std::optional<std::vector<uint8_t>> to_rgb(std::span<const uint8_t> pixels, FrameInfo info) {
  std::vector<uint8_t> rgb;
  if (!to_rgb(pixels, info, rgb)) return std::nullopt;
  return rgb;
}

std::optional<HsvRange> hsv_range(std::array<float, 3> lo, std::array<float, 3> hi) {
  auto to_int = [](float f) { return base::sat_cast<int32_t>(std::nearbyint(f)); };
  const HsvRange r{to_int(lo[0]), to_int(hi[0]), to_int(lo[1]), to_int(hi[1]), to_int(lo[2]), to_int(hi[2])};
  for (auto [l, h] : {std::pair{r.h_lo, r.h_hi}, std::pair{r.s_lo, r.s_hi}, std::pair{r.v_lo, r.v_hi}}) {
    // Hue is checked against 255 like the others; a range starting at 200 passes but matches no
    // pixel, as hues end at 180.
    if (h < 0 || l > 255 || l > h) return std::nullopt;
  }
  return r;
}

HsvRanges hsv_ranges(const ColorEntry& c) {
  const float h_lo = c.h - c.dh;
  const float h_hi = c.h + c.dh;
  const float s_lo = base::clamp(c.s - c.ds, 0.0f, 255.0f);
  const float s_hi = base::clamp(c.s + c.ds, 0.0f, 255.0f);
  const float v_lo = base::clamp(c.v - c.dv, 0.0f, 255.0f);
  const float v_hi = base::clamp(c.v + c.dv, 0.0f, 255.0f);
  auto hue = [](float f) { return base::clamp(f, 0.0f, 180.0f); };
  auto range = [&](float lo, float hi) { return hsv_range({lo, s_lo, v_lo}, {hi, s_hi, v_hi}); };
  // Hue 5 with tolerance 10 spans -5..15 and becomes [0, 15] and [175, 180].
  if (h_lo < 0.0f) return {range(0.0f, hue(h_hi)), range(hue(h_lo + 180.0f), 180.0f)};
  // Hue 175 with tolerance 10 spans 165..185 and becomes [0, 5] and [165, 180].
  if (h_hi > 180.0f) return {range(0.0f, hue(h_hi - 180.0f)), range(hue(h_lo), 180.0f)};
  return {range(h_lo, h_hi), std::nullopt};
}

void hsv_mask(std::span<const uint8_t> rgb, const ColorEntry& color, std::vector<uint8_t>& mask) {
  const size_t n = rgb.size() / 3;
  mask.assign(n, 0);
  const HsvRanges ranges = hsv_ranges(color);
  // 256 lies above every pixel value, so with neither range present the loop skips all pixels and
  // the mask stays zero.
  int32_t v_floor = 256;
  for (const auto& r : {ranges.a, ranges.b})
    if (r) v_floor = std::min(v_floor, r->v_lo);
  auto inside = [](const std::optional<HsvRange>& r, Hsv p) {
    return r && p.h >= r->h_lo && p.h <= r->h_hi && p.s >= r->s_lo && p.s <= r->s_hi && p.v >= r->v_lo &&
           p.v <= r->v_hi;
  };
  const uint8_t* px = rgb.data();
  for (size_t i = 0; i < n; ++i, px += 3) {
    const int v = std::max({px[0], px[1], px[2]});
    // Skips the HSV conversion for pixels too dark for either range; v is the same maximum
    // pixel_hsv would return.
    if (v < v_floor) continue;
    const Hsv p = pixel_hsv(px[0], px[1], px[2]);
    mask[i] = (inside(ranges.a, p) || inside(ranges.b, p)) ? 1 : 0;
  }
}

std::vector<uint8_t> hsv_mask(std::span<const uint8_t> rgb, const ColorEntry& color) {
  std::vector<uint8_t> mask;
  hsv_mask(rgb, color, mask);
  return mask;
}

}  // namespace kelpo::optic::color
