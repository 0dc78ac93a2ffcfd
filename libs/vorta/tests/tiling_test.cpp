/*
 * Checks the order in which the cells of a grid are filled, and the size and viewing angles
 * flat_grid gives each cell. The expected numbers are worked out by hand from the gap, the insets
 * and the focal length 1000, so a change to either formula has to be carried into them.
 */
#include "vorta/tiling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using vorta::tiling::fill_order;
using vorta::tiling::flat_grid;

TEST(FillOrder, GoesOutwardFromTheMiddleOfEachRow) {
  struct Case {
    std::size_t rows, cols;
    std::vector<std::size_t> order;
  };
  // Cells are numbered row by row. A row starts at (cols - 1) / 2 and then alternates right and
  // left, so 4 columns give 1, 2, 0, 3; the second row of 2 x 3 is the first shifted by 3.
  const Case cases[] = {
      {1, 5, {2, 3, 1, 4, 0}}, {1, 4, {1, 2, 0, 3}}, {1, 1, {0}}, {2, 3, {1, 2, 0, 4, 5, 3}},
      {1, 2, {0, 1}},          {0, 3, {}},           {3, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill_order(c.rows, c.cols), c.order) << c.rows << "x" << c.cols;
  }
}

TEST(FillOrder, EveryCellExactlyOnce) {
  for (std::size_t rows = 1; rows <= 4; ++rows) {
    for (std::size_t cols = 1; cols <= 9; ++cols) {
      auto order = fill_order(rows, cols);
      ASSERT_EQ(order.size(), rows * cols);
      std::vector<bool> seen(rows * cols, false);
      for (std::size_t i : order) {
        // Stops the test before seen[i] could be indexed out of bounds.
        ASSERT_LT(i, rows * cols);
        EXPECT_FALSE(seen[i]) << rows << "x" << cols << " repeats " << i;
        seen[i] = true;
      }
    }
  }
}

TEST(FlatGrid, OneRowOfThreeOnA1080pView) {
  const auto cells = flat_grid(1, 3, 12, 76, 82, 1920, 1080, 1000, 1920);
  ASSERT_EQ(cells.size(), 3u);
  for (const auto& c : cells) {
    EXPECT_FLOAT_EQ(c.width, 616.0f);  // min(640 - 24, 1920 * 922 / 1080)
    EXPECT_FLOAT_EQ(c.height, 922.0f);
    // The row's centre is at 76 + 461 = 537, 3 px above the middle of the view, and 3 / 1000 =
    // 0.003.
    EXPECT_FLOAT_EQ(c.pitch, std::atan(0.003f));
  }
  EXPECT_EQ(cells[1].yaw, 0.0f);
  EXPECT_FLOAT_EQ(cells[0].yaw, std::atan(-0.64f));
  EXPECT_FLOAT_EQ(cells[2].yaw, std::atan(0.64f));
}

TEST(FlatGrid, RowsStepDownByRowHeightAndTwoGaps) {
  // Two rows in a 1080 px view: rh = (1080 - 76 - 82 - 24) / 2 = 449; the aspect bounds the width.
  const auto cells = flat_grid(2, 2, 12, 76, 82, 1920, 1080, 1000, 1920);
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_FLOAT_EQ(cells[0].height, 449.0f);
  EXPECT_FLOAT_EQ(cells[0].width, 1920.0f * 449.0f / 1080.0f);
  EXPECT_FLOAT_EQ(cells[0].pitch, std::atan((540.0f - 76.0f - 224.5f) / 1000.0f));
  EXPECT_FLOAT_EQ(cells[2].pitch, std::atan((540.0f - 76.0f - 473.0f - 224.5f) / 1000.0f));
  EXPECT_EQ(cells[0].pitch, cells[1].pitch);
  EXPECT_EQ(cells[0].yaw, cells[2].yaw);
}

TEST(FlatGrid, CellsNeverShrinkBelowOnePixel) {
  // The insets leave no room at all, and a NaN view width makes the aspect term NaN.
  for (float view_width : {1920.0f, NAN}) {
    // Columns come to 100 / 40 - 24 = -21.5 px and rows to (1080 - 1200 - 48) / 3 = -56 px, so
    // both sizes rest on the lower bound.
    const auto cells = flat_grid(3, 40, 12, 600, 600, 100, 1080, 1000, view_width);
    ASSERT_EQ(cells.size(), 120u);
    for (const auto& c : cells) {
      EXPECT_EQ(c.height, 1.0f);
      EXPECT_EQ(c.width, 1.0f);
    }
  }
}

TEST(FlatGrid, NoRowsOrColumnsNoCells) {
  EXPECT_TRUE(flat_grid(0, 3, 12, 76, 82, 1920, 1080, 1000, 1920).empty());
  EXPECT_TRUE(flat_grid(2, 0, 12, 76, 82, 1920, 1080, 1000, 1920).empty());
}

}  // namespace
