/*
 * Checks that PictureIds turns picture hashes into small numbers and stays silent on a repeat, and
 * that picture_hash changes with the hotspot, the view size and the PNG bytes.
 */
#include <gtest/gtest.h>

#include "quon_os/x11/cursor.hpp"

namespace {

TEST(CursorIds, DistinctPicturesKeepTheirFirstNumberAndRepeatsAreSilent) {
  quon_os::cursor::PictureIds ids;
  const uint64_t a = 0xA, b = 0xB;
  std::vector<std::optional<uint32_t>> got;
  for (uint64_t h : {a, a, b, a, b, b}) got.push_back(ids.next(h));
  // Silence depends on the hash just before: a comes back as 1 after b.
  EXPECT_EQ(got, (std::vector<std::optional<uint32_t>>{1, std::nullopt, 2, 1, 2, std::nullopt}));
}

TEST(CursorIds, TheHashCoversHotspotAndSize) {
  quon_os::cursor::Picture p{{1, 2, 3}, 16, 16, 3, 5, 16, 16};
  const uint64_t base = quon_os::cursor::picture_hash(p);
  auto q = p;
  q.hot_x = 4;
  EXPECT_NE(quon_os::cursor::picture_hash(q), base);
  q = p;
  q.view_height = 32;
  EXPECT_NE(quon_os::cursor::picture_hash(q), base);
  q = p;
  q.png.push_back(0);
  EXPECT_NE(quon_os::cursor::picture_hash(q), base);
  EXPECT_EQ(quon_os::cursor::picture_hash(p), base);
}

}  // namespace
