#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_set>
#include <vector>

#include "base/testing/alloc_count.hpp"
#include "quon_remote/refine.hpp"

namespace {

using quon_remote::refine::Candidate;
using quon_remote::refine::Cell;
using quon_remote::refine::RefineScheduler;
using quon_remote::region::Rect;
namespace refine = quon_remote::refine;

TEST(SplitBlocks, CutsAlongTheGridInOrder) {
  const Rect r{250, 60, 10, 10};
  EXPECT_EQ(refine::split_blocks({&r, 1}),
            (std::vector<Rect>{{250, 60, 6, 4}, {256, 60, 4, 4}, {250, 64, 6, 6}, {256, 64, 4, 6}}));
}

TEST(SplitBlocks, LeavesOutBlocksAlreadyCovered) {
  const std::vector<Rect> rects = {
      {0, 0, 300, 10},   // two blocks: (0,0,256,10), (256,0,44,10)
      {10, 2, 5, 5},     // inside the first block: left out
      {250, 5, 20, 10},  // (250,5,6,10) is not inside (0,0,256,10); (256,5,14,10) neither
      {0, 0, 0, 5},      // empty
      {1, 1, 1, 1},      // inside the first block
  };
  EXPECT_EQ(refine::split_blocks(rects),
            (std::vector<Rect>{{0, 0, 256, 10}, {256, 0, 44, 10}, {250, 5, 6, 10}, {256, 5, 14, 10}}));
  EXPECT_TRUE(refine::split_blocks({}).empty());
}

TEST(SplitBlocks, StopsAtTheLastRepresentableCell) {
  const Rect r{65500, 65500, 65535, 65535};
  const auto blocks = refine::split_blocks({&r, 1});
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], (Rect{65500, 65500, 36, 36}));
}

TEST(RefineScheduler, AFrameWithoutChangesMarksEveryCell) {
  RefineScheduler s;
  s.on_frame({}, Rect{0, 0, 1920, 1080}, 5'000);
  ASSERT_EQ(s.pending.size(), 136u);  // 8 columns x 17 rows
  EXPECT_EQ(s.pending.begin()->second.first, (Rect{0, 0, 256, 64}));
  const auto& [last, t] = s.pending.rbegin()->second;
  EXPECT_EQ(last, (Rect{1792, 1024, 128, 56}));
  EXPECT_EQ(t, 5'000u);
  EXPECT_EQ((s.pending.rbegin()->first), (Cell{7, 16}));
}

TEST(RefineScheduler, ChangesAreClippedToTheFrame) {
  RefineScheduler s;
  const std::vector<Rect> dirty = {{1900, 1070, 100, 100}, {2000, 10, 5, 5}, {0, 1080, 5, 5}};
  s.on_frame(dirty, Rect{0, 0, 1920, 1080}, 0);
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_EQ(s.pending.begin()->second.first, (Rect{1900, 1070, 20, 10}));
}

TEST(RefineScheduler, ABlockIsDueOnceStillFor200Ms) {
  RefineScheduler s;
  const Rect a{10, 10, 20, 20};
  s.on_frame({&a, 1}, Rect{0, 0, 1920, 1080}, 0);
  const Rect b{40, 30, 10, 10};
  s.on_frame({&b, 1}, Rect{0, 0, 1920, 1080}, 150'000);
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_EQ(s.pending.begin()->second, std::make_pair(Rect{10, 10, 40, 30}, uint64_t{150'000}));
  EXPECT_EQ(s.deadline_us(), 350'000u);
  EXPECT_FALSE(s.has_due(349'999));
  EXPECT_TRUE(s.has_due(350'000));
  EXPECT_EQ(s.take_due(350'000), (std::vector<Rect>{{10, 10, 40, 30}}));
  EXPECT_TRUE(s.pending.empty());
  EXPECT_EQ(s.deadline_us(), std::nullopt);
}

TEST(RefineScheduler, BatchesAreAtLeast200MsApart) {
  RefineScheduler s;
  s.add_block(Rect{0, 0, 10, 10}, 0);
  s.add_block(Rect{256, 0, 10, 10}, 250'000);
  EXPECT_EQ(s.take_due(300'000), (std::vector<Rect>{{0, 0, 10, 10}}));
  EXPECT_EQ(s.not_before, 500'000u);
  // The second block is still from 450,000, but no batch goes before 500,000.
  EXPECT_EQ(s.deadline_us(), 500'000u);
  EXPECT_FALSE(s.has_due(450'000));
  EXPECT_FALSE(s.has_due(499'999));
  EXPECT_TRUE(s.has_due(500'000));
  // take_due itself does not wait; an empty batch still moves not_before.
  EXPECT_TRUE(s.take_due(400'000).empty());
  EXPECT_EQ(s.not_before, 600'000u);
}

TEST(RefineScheduler, BlocksPutBackAtTimeZero) {
  RefineScheduler s;
  s.add_block(Rect{0, 64, 50, 10}, 1'000'000);
  s.add_block(Rect{10, 70, 100, 5}, 0);  // pending cell: grows, keeps its time
  EXPECT_EQ(s.pending.at(Cell{0, 1}), std::make_pair(Rect{0, 64, 110, 11}, uint64_t{1'000'000}));
  s.add_block(Rect{512, 0, 8, 8}, 0);  // a cell not pending: due at the next batch
  EXPECT_EQ(s.deadline_us(), 200'000u);
  EXPECT_EQ(s.take_due(200'000), (std::vector<Rect>{{512, 0, 8, 8}}));
}

TEST(RefineScheduler, DueBlocksComeInGridOrder) {
  RefineScheduler s;
  for (const Rect& b : {Rect{256, 0, 5, 5}, Rect{0, 320, 5, 5}, Rect{0, 64, 5, 5}, Rect{300, 700, 5, 5}}) {
    s.add_block(b, 0);
  }
  EXPECT_EQ(s.take_due(200'000), (std::vector<Rect>{{0, 64, 5, 5}, {0, 320, 5, 5}, {256, 0, 5, 5}, {300, 700, 5, 5}}));
}

std::vector<uint8_t> solid(size_t bytes) { return std::vector<uint8_t>(bytes, 0x5A); }

// n pixels cycling through `colours` distinct colours.
std::vector<uint8_t> palette(size_t pixels, uint32_t colours) {
  std::vector<uint8_t> v(pixels * 3);
  for (size_t i = 0; i < pixels; ++i) {
    // An odd multiplier is a bijection of the 24-bit colours.
    const uint32_t c = (static_cast<uint32_t>(i % colours) * 0x9E37'79B1u) & 0xFF'FFFF;
    v[i * 3] = static_cast<uint8_t>(c >> 16);
    v[i * 3 + 1] = static_cast<uint8_t>(c >> 8);
    v[i * 3 + 2] = static_cast<uint8_t>(c);
  }
  return v;
}

TEST(LooksLikePhoto, Thresholds) {
  EXPECT_FALSE(refine::looks_like_photo({}));
  EXPECT_FALSE(refine::looks_like_photo(solid(2)));
  for (size_t n = 3; n <= 11; ++n) EXPECT_TRUE(refine::looks_like_photo(solid(n))) << n;  // limit 0
  for (size_t n : {12u, 13u, 100u, 49'152u, 600'000u}) EXPECT_FALSE(refine::looks_like_photo(solid(n))) << n;
  // 16 pixels: a limit of 4 colours.
  EXPECT_FALSE(refine::looks_like_photo(palette(16, 4)));
  EXPECT_TRUE(refine::looks_like_photo(palette(16, 5)));
  // A 256 x 64 block: a limit of 4,096.
  EXPECT_FALSE(refine::looks_like_photo(palette(256 * 64, 4'096)));
  EXPECT_TRUE(refine::looks_like_photo(palette(256 * 64, 4'097)));
  // Beyond a block the set grows: 512 x 256 pixels, a limit of 32,768.
  EXPECT_FALSE(refine::looks_like_photo(palette(512 * 256, 32'768)));
  EXPECT_TRUE(refine::looks_like_photo(palette(512 * 256, 32'769)));
  // Bytes past the last whole pixel count for the limit but are not a pixel: 14 bytes, limit 1.
  std::vector<uint8_t> odd = solid(14);
  odd[12] = 0;
  odd[13] = 0;
  EXPECT_FALSE(refine::looks_like_photo(odd));
}

TEST(LooksLikePhoto, ABlockNeedsNoHeap) {
  const auto busy = palette(256 * 64, 20'000);
  const auto calm = palette(256 * 64, 4'096);
  base::testing::AllocScope scope;
  EXPECT_TRUE(refine::looks_like_photo(busy));
  EXPECT_FALSE(refine::looks_like_photo(calm));
  EXPECT_EQ(scope.count(), 0u);
}

TEST(LooksLikePhoto, AgreesWithAPlainSetOnRandomContent) {
  std::mt19937 rng(12);
  for (int round = 0; round < 150; ++round) {
    const size_t bytes = rng() % 60'000;
    const uint32_t colours = 1 + rng() % 8'000;
    std::vector<uint32_t> pal(colours);
    for (auto& c : pal) c = rng() & 0xFF'FFFF;
    std::vector<uint8_t> rgb(bytes);
    size_t i = 0;
    while (i + 3 <= bytes) {
      const uint32_t c = pal[rng() % colours];
      const size_t run = 1 + rng() % 6;
      for (size_t k = 0; k < run && i + 3 <= bytes; ++k, i += 3) {
        rgb[i] = static_cast<uint8_t>(c >> 16);
        rgb[i + 1] = static_cast<uint8_t>(c >> 8);
        rgb[i + 2] = static_cast<uint8_t>(c);
      }
    }
    std::unordered_set<uint32_t> seen;
    for (size_t p = 0; p + 3 <= bytes; p += 3)
      seen.insert(uint32_t{rgb[p]} << 16 | uint32_t{rgb[p + 1]} << 8 | rgb[p + 2]);
    EXPECT_EQ(refine::looks_like_photo(rgb), seen.size() > bytes / 12) << "round " << round;
  }
}

TEST(ChooseByBudget, CheapestPerPixelFirstWithinTheBudget) {
  const std::vector<Candidate> c = {
      {{0, 0, 10, 10}, 500},  // 5 bytes a pixel
      {{0, 0, 10, 10}, 100},  // 1
      {{0, 0, 10, 10}, 300},  // 3
      {{0, 0, 10, 10}, 250},  // 2.5
      {{0, 0, 20, 10}, 100},  // 0.5
  };
  // 4 (100), 1 (200), 3 (450); 2 would make 750: skipped, and so is 0.
  EXPECT_EQ(refine::choose_by_budget(c, 600), (std::vector<size_t>{1, 3, 4}));
  // A candidate that does not fit is skipped and the walk goes on: 1 (100); 2 would make 650; 0 makes 500.
  const std::vector<Candidate> d = {{{0, 0, 1, 1}, 400}, {{0, 0, 100, 1}, 100}, {{0, 0, 100, 1}, 550}};
  EXPECT_EQ(refine::choose_by_budget(d, 500), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(refine::choose_by_budget(c, 1'250), (std::vector<size_t>{0, 1, 2, 3, 4}));
}

TEST(ChooseByBudget, TheCheapestIsTakenEvenOverTheBudget) {
  const std::vector<Candidate> c = {{{0, 0, 10, 10}, 900}, {{0, 0, 10, 10}, 800}, {{0, 0, 0, 0}, 0}};
  // The empty tile of 0 bytes goes first (0 a pixel; its area counts as 1) and always fits.
  EXPECT_EQ(refine::choose_by_budget(c, 0), (std::vector<size_t>{2}));
  const std::vector<Candidate> over = {{{0, 0, 10, 10}, 900}, {{0, 0, 10, 10}, 800}};
  EXPECT_EQ(refine::choose_by_budget(over, 50), (std::vector<size_t>{1}));
  EXPECT_TRUE(refine::choose_by_budget({}, 1'000).empty());
}

TEST(ChooseByBudget, EqualCostsKeepTheirOrder) {
  const std::vector<Candidate> c = {{{0, 0, 10, 10}, 300}, {{0, 0, 20, 5}, 300}, {{0, 0, 5, 20}, 300}};
  EXPECT_EQ(refine::choose_by_budget(c, 650), (std::vector<size_t>{0, 1}));
  // A zero-area tile counts as one pixel: 3 bytes a pixel, after the 3-byte-per-100-pixel ones.
  const std::vector<Candidate> d = {{{0, 0, 0, 9}, 3}, {{0, 0, 10, 10}, 3}};
  EXPECT_EQ(refine::choose_by_budget(d, 3), (std::vector<size_t>{1}));
}

}  // namespace
