/*
 * Checks the bytes of an encoded sightings frame: a 35-byte header, then 14 bytes for each target.
 * A target without a position still takes its full 14 bytes, with zeros for the coordinates, so
 * offsets depend only on the entry count.
 */
#include "kelpo/sightings.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/bytes.hpp"

namespace {

using kelpo::sightings::Frame;
using kelpo::sightings::Seen;

std::vector<uint8_t> f32(float v) {
  std::vector<uint8_t> out;
  base::put_le(out, v);
  return out;
}

TEST(Sightings, StationFrameByteForByte) {
  Frame f;
  f.seen = {Seen{std::nullopt, 0}, Seen{std::array<float, 3>{0.1f, -0.2f, -1.5f}, 1}};
  f.focal = 912.5;
  f.width = 1280;
  f.height = 720;

  std::vector<uint8_t> want = {2, 0x00, 0x05, 0xD0, 0x02};
  for (float v : {912.5f, 0.039f, 0.03f, 59.0f, 0.0225f}) {
    const auto b = f32(v);
    want.insert(want.end(), b.begin(), b.end());
  }
  // The tilt flag and its two floats are written as zeros when unset, which keeps the entry count
  // at byte 34.
  want.insert(want.end(), 9, 0);  // no tilt
  want.push_back(2);
  want.insert(want.end(), {0, 0});
  want.insert(want.end(), 12, 0);
  want.insert(want.end(), {1, 1});
  for (float v : {0.1f, -0.2f, -1.5f}) {
    const auto b = f32(v);
    want.insert(want.end(), b.begin(), b.end());
  }
  const auto got = f.encode();
  ASSERT_EQ(got.size(), 63u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.capacity(), 63u);  // allocated at its size in one go

  f.tilt = std::array<float, 2>{0.5f, -0.25f};
  const auto tilted = f.encode();
  EXPECT_EQ(tilted[25], 1);
  EXPECT_EQ(base::load_le<float>(&tilted[26]), 0.5f);
  EXPECT_EQ(base::load_le<float>(&tilted[30]), -0.25f);
}

TEST(Sightings, SizesAndCountsSaturate) {
  Frame f;
  f.width = kelpo::sightings::limit_u16(70000);
  f.height = kelpo::sightings::limit_u16(720);
  f.seen.resize(300);
  for (size_t i = 0; i < f.seen.size(); ++i) f.seen[i].index = static_cast<uint8_t>(i);
  const auto got = f.encode();
  EXPECT_EQ(base::load_le<uint16_t>(&got[1]), 65535);
  EXPECT_EQ(base::load_le<uint16_t>(&got[3]), 720);
  EXPECT_EQ(got[34], 255);
  // The count is one byte, so 300 entries are cut to the first 255: 35 + 14 * 255 = 3605 bytes,
  // the last entry starting at 3591.
  ASSERT_EQ(got.size(), 35u + 14 * 255);
  EXPECT_EQ(got[35 + 14 * 254], 254);
}

}  // namespace
