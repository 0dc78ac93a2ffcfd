#pragma once
// A grid of equal cells laid over the glasses' view, and the order in which its cells are filled.
// A cell's position is the direction under which its centre is seen: yaw = atan(x / F), pitch = atan(y / F)
// for a point x pixels right of and y pixels above the view centre, F being the focal length in view pixels.
#include <cstddef>
#include <vector>

namespace vorta::tiling {

struct FlatCell {
  float yaw = 0;    // radians, to the right
  float pitch = 0;  // radians, upward
  float width = 0;  // content size in view pixels
  float height = 0;
  bool operator==(const FlatCell&) const = default;
};

// rows x cols cells in row-major order (index = row * cols + column), empty when either is 0. The gap g is
// kept on both sides of every cell and 2g between rows; top and bottom are the insets from the view's edges.
// canvas_width (W) is the width the columns share, view_height (h) and view_width (w) give the cells their
// aspect ratio, focal (F) turns pixel offsets into directions.
std::vector<FlatCell> flat_grid(std::size_t rows, std::size_t cols, float gap, float top, float bottom,
                                float canvas_width, float view_height, float focal, float view_width);

// Every cell index once: rows top to bottom, and within a row the columns outward from the middle
// (5 columns: 2, 3, 1, 4, 0). Empty when rows or cols is 0.
std::vector<std::size_t> fill_order(std::size_t rows, std::size_t cols);

}  // namespace vorta::tiling
