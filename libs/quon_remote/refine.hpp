#pragma once
// What decides which parts of a display are re-sent losslessly once they stop changing: the 256 x 64 grid of
// blocks with the time of each block's last change, the cutting of rectangles into grid blocks, the test that
// leaves photograph-like blocks to the video, and the choice of encoded tiles within a byte budget.
//
// All times are microseconds of the link's monotonic clock.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quon_remote/region.hpp"

namespace quon_remote::refine {

using region::Rect;

inline constexpr uint32_t BLOCK_W = 256;
inline constexpr uint32_t BLOCK_H = 64;
// A block falls due once it has not changed for this long, and due blocks are handed out at most this often.
inline constexpr uint64_t SETTLE_US = 200'000;

// A grid cell: column = x / 256, row = y / 64. Ordered by column, then row: down each column, columns left to
// right.
struct Cell {
  uint16_t col = 0;
  uint16_t row = 0;
  friend auto operator<=>(const Cell&, const Cell&) = default;
};

// The cell a block lies in, from its top-left corner.
Cell cell_of(const Rect& block);

// Changes not yet refined, one entry per grid cell. Belongs to one pipeline thread.
struct RefineScheduler {
  // For each cell with pending changes: the bounding box of the changes inside it and the time of the last one.
  std::map<Cell, std::pair<Rect, uint64_t>> pending;
  // No block is due before this time.
  uint64_t not_before = 0;

  // Records the changes of the frame just encoded. No rectangles means the whole frame changed; otherwise each
  // rectangle is clipped to the frame (`bounds` is the frame at 0,0).
  void on_frame(std::span<const Rect> dirty, const Rect& bounds, uint64_t now_us);
  // Records one block (inside one cell) as changed at `t_us`. A pending cell grows to the bounding box and keeps
  // the later time; a block put back with time 0 is due at the next batch unless its cell is pending.
  void add_block(const Rect& block, uint64_t t_us);
  // When the next block falls due (never before not_before); none when nothing is pending.
  std::optional<uint64_t> deadline_us() const;
  // Whether a batch is due now: not before not_before, and some block still for 200 ms.
  bool has_due(uint64_t now_us) const;
  // The blocks still for 200 ms, removed from `pending`, in grid order. Ignores not_before, and sets it to
  // now + 200 ms whether or not anything was due.
  std::vector<Rect> take_due(uint64_t now_us);
};

// The grid blocks covering the rectangles, in input order and row by row within each rectangle; no block
// straddles a cell, and a block inside one already given is left out.
std::vector<Rect> split_blocks(std::span<const Rect> rects);

// Whether RGB bytes (3 a pixel) hold more distinct colours than a quarter of the pixels (n / 12 for n bytes):
// photograph-like content that the video shows well enough. Stops at the first colour beyond that limit.
bool looks_like_photo(std::span<const uint8_t> rgb);

// An encoded tile: its rectangle and the byte count of its file.
using Candidate = std::pair<Rect, uint64_t>;

// The candidates that fit `budget` bytes, cheapest bytes per pixel first; the cheapest is always taken even
// when it alone exceeds the budget. Indices into `candidates`, ascending.
std::vector<size_t> choose_by_budget(std::span<const Candidate> candidates, uint64_t budget);

}  // namespace quon_remote::refine
