#pragma once
// Outer borders of the regions of a 0/1 mask, by Suzuki-Abe border following with the simple chain
// approximation (only the ends of straight runs are kept). Regions touch through their corners too.
#include <cstdint>
#include <span>
#include <vector>

namespace kelpo::optic::contour {

// A pixel of the mask: whole columns and rows, unlike the float plane point of base.
struct Point {
  int32_t x = 0;
  int32_t y = 0;

  friend bool operator==(const Point&, const Point&) = default;
};

using Contour = std::vector<Point>;

// `mask` holds width x height bytes, non-zero meaning set. Contours come in the order in which the row scan
// meets their start pixels; a lone pixel gives a one-point contour. Holes and what lies inside them give none.
std::vector<Contour> external_contours(std::span<const uint8_t> mask, uint32_t width, uint32_t height);

}  // namespace kelpo::optic::contour
