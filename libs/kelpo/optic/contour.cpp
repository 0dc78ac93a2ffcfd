/*
 * Finds the outer borders of mask regions by scanning rows and walking around each region when its
 * first pixel is met. The scan and trace share the padded copy of the mask: trace overwrites
 * border pixels with marks, and the scan reads them to tell new regions from traced ones and from
 * what lies in holes.
 */
#include "kelpo/optic/contour.hpp"

#include <array>
#include <cstddef>

namespace kelpo::optic::contour {
namespace {

// Marks of traced pixels; a right-hand border pixel gets 130, a negative value as a signed byte.
constexpr uint8_t kBorder = 2;
constexpr uint8_t kRightBorder = 130;

inline int8_t signed_of(uint8_t b) { return static_cast<int8_t>(b); }

// Directions counter-clockwise with y down: 0 (+1, 0), 1 (+1, -1), 2 (0, -1), 3 (-1, -1), 4 (-1, 0),
// 5 (-1, +1), 6 (0, +1), 7 (+1, +1).
constexpr std::array<int, 8> kDx = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr std::array<int, 8> kDy = {0, -1, -1, -1, 0, 1, 1, 1};

// The rim of zeros lets the eight neighbours of a mask pixel be read without bounds checks. Set
// pixels become 1, so input values can't be confused with marks.
class Padded {
 public:
  Padded(std::span<const uint8_t> mask, uint32_t width, uint32_t height)
      : stride_(size_t{width} + 2), bytes_(stride_ * (size_t{height} + 2), 0) {
    for (size_t y = 0; y < height; ++y)
      for (size_t x = 0; x < width; ++x) bytes_[(y + 1) * stride_ + x + 1] = mask[y * width + x] != 0 ? 1 : 0;
    for (int d = 0; d < 8; ++d) step_[d] = kDy[d] * static_cast<ptrdiff_t>(stride_) + kDx[d];
  }

  uint8_t& at(size_t i) { return bytes_[i]; }
  size_t index(size_t x, size_t y) const { return y * stride_ + x; }
  size_t neighbour(size_t i, int d) const { return static_cast<size_t>(static_cast<ptrdiff_t>(i) + step_[d]); }
  Point frame_point(size_t i) const {
    return {static_cast<int32_t>(i % stride_) - 1, static_cast<int32_t>(i / stride_) - 1};
  }

 private:
  size_t stride_;
  std::vector<uint8_t> bytes_;
  std::array<ptrdiff_t, 8> step_{};
};

Contour trace(Padded& p, size_t start) {
  Contour out;
  int s = -1;
  // Direction 4 is left out because the scan starts a trace just right of a zero pixel.
  for (int d : {3, 2, 1, 0, 7, 6, 5}) {
    if (p.at(p.neighbour(start, d)) != 0) {
      s = d;
      break;
    }
  }
  if (s < 0) {
    p.at(start) = kRightBorder;
    out.push_back(p.frame_point(start));
    return out;
  }
  const size_t first = p.neighbour(start, s);
  size_t cur = start;
  // d ^ 4 is the opposite direction, here that of the closing step from first to start; start is
  // kept only if the border turns there.
  int last = s ^ 4;
  for (;;) {
    int d = s;
    size_t next = cur;
    // Ends at the latest at direction s, where the pixel is known to be set.
    do {
      d = (d + 1) & 7;
      next = p.neighbour(cur, d);
    } while (p.at(next) == 0);
    // True when the sweep passed direction 0 and found it empty: s = 4, d = 2 tests 5, 6, 7, 0, 1,
    // 2. The right-border mark is not downgraded later.
    if (d >= 1 && d <= s)
      p.at(cur) = kRightBorder;
    else if (p.at(cur) == 1)
      p.at(cur) = kBorder;
    if (d != last) {
      out.push_back(p.frame_point(cur));
      last = d;
    }
    // Reaching start is not enough, since a thin region can pass through it more than once; the
    // closing step must come from first.
    if (cur == first && next == start) break;
    s = (d + 4) & 7;
    cur = next;
  }
  return out;
}

}  // namespace

std::vector<Contour> external_contours(std::span<const uint8_t> mask, uint32_t width, uint32_t height) {
  std::vector<Contour> out;
  if (width == 0 || height == 0 || mask.size() < size_t{width} * height) return out;
  Padded p(mask, width, height);
  for (size_t r = 1; r <= height; ++r) {
    size_t lnbd = 0;
    uint8_t prev = 0;
    for (size_t x = 1; x <= width; ++x) {
      const uint8_t cur = p.at(p.index(x, r));
      if (cur == prev) continue;
      if (cur == 0 && signed_of(prev) >= 2) lnbd = x - 1;
      // A new region is outside when the last border pixel in this row is background or a right
      // border; a positive mark means it sits in a hole.
      if (prev == 0 && cur == 1 && signed_of(p.at(p.index(lnbd, r))) <= 0) {
        out.push_back(trace(p, p.index(x, r)));
        // Read again because trace has replaced the 1 with a mark.
        prev = p.at(p.index(x, r));
        continue;
      }
      if (cur >= 2) lnbd = x;
      prev = cur;
    }
  }
  return out;
}

}  // namespace kelpo::optic::contour
