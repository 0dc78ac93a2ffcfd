/*
 * Divides a flat view into equal cells, as viewing angles plus pixel sizes, and ranks cells from
 * the middle column outward; both lists count row by row, so a ranked entry indexes straight into
 * the cells.
 */
#include "vorta/tiling.hpp"

#include <cmath>

#include "base/num.hpp"

namespace vorta::tiling {

std::vector<FlatCell> flat_grid(std::size_t rows, std::size_t cols, float gap, float top, float bottom,
                                float canvas_width, float view_height, float focal, float view_width) {
  std::vector<FlatCell> cells;
  if (rows == 0 || cols == 0) return cells;
  const float g2 = 2.0f * gap;
  const float cw = canvas_width / static_cast<float>(cols);
  // A height of 1080 with insets 76 and 82 leaves 922 for one row, or 449 each for two with gap
  // 12. The floor of 1 keeps the height positive when the insets use up the view.
  const float rh =
      base::fmax(1.0f, (view_height - top - bottom - static_cast<float>(rows - 1) * g2) / static_cast<float>(rows));
  // fmin ignores a NaN aspect term, so the column width decides then.
  const float cwid = base::fmax(1.0f, base::fmin(cw - g2, view_width * rh / base::fmax(view_height, 1.0f)));
  cells.reserve(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) {
    // Measured upward from the view's centre, so row 0 is the top row and has the largest pitch.
    const float y = (view_height / 2.0f - top) - static_cast<float>(r) * (rh + g2) - rh / 2.0f;
    const float pitch = std::atan(y / focal);
    for (std::size_t c = 0; c < cols; ++c) {
      const float x = (static_cast<float>(c) + 0.5f) * cw - canvas_width / 2.0f;
      cells.push_back(FlatCell{std::atan(x / focal), pitch, cwid, rh});
    }
  }
  return cells;
}

std::vector<std::size_t> fill_order(std::size_t rows, std::size_t cols) {
  std::vector<std::size_t> order;
  if (rows == 0 || cols == 0) return order;
  order.reserve(rows * cols);
  // Even k is at most 2 * m, so m - k / 2 cannot wrap below zero. Three columns give 1, 2, 0; four
  // give 1, 2, 0, 3.
  const std::size_t m = (cols - 1) / 2;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t k = 0; k < cols; ++k) {
      std::size_t col = m;
      if (k % 2 == 1)
        col = m + (k + 1) / 2;
      else if (k > 0)
        col = m - k / 2;
      order.push_back(r * cols + col);
    }
  }
  return order;
}

}  // namespace vorta::tiling
