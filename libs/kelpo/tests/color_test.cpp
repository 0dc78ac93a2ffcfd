#include "kelpo/optic/color.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

namespace {

using namespace kelpo::optic;
using color::HsvRange;

// Every 8-bit RGB value against OpenCV's RGB-to-HSV conversion (hue 0..180), which the integer conversion
// reproduces.
TEST(Color, HsvOfEveryRgbValueMatchesOpenCv) {
  cv::Mat rgb(4096, 4096, CV_8UC3);
  uint8_t* p = rgb.ptr<uint8_t>();
  for (uint32_t i = 0; i < (1u << 24); ++i, p += 3) {
    p[0] = static_cast<uint8_t>(i >> 16);
    p[1] = static_cast<uint8_t>(i >> 8);
    p[2] = static_cast<uint8_t>(i);
  }
  cv::Mat hsv;
  cv::cvtColor(rgb, hsv, cv::COLOR_RGB2HSV);
  ASSERT_TRUE(hsv.isContinuous());
  const uint8_t* want = hsv.ptr<uint8_t>();
  size_t mismatches = 0;
  std::string first;
  for (uint32_t i = 0; i < (1u << 24); ++i, want += 3) {
    const auto got =
        color::pixel_hsv(static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
    if (got.h != want[0] || got.s != want[1] || got.v != want[2]) {
      if (mismatches++ == 0)
        first = "rgb " + std::to_string(i >> 16) + "," + std::to_string((i >> 8) & 255) + "," +
                std::to_string(i & 255) + ": got " + std::to_string(got.h) + "," + std::to_string(got.s) + " want " +
                std::to_string(want[0]) + "," + std::to_string(want[1]);
    }
  }
  EXPECT_EQ(mismatches, 0u) << first;
}

TEST(Color, RangesOfAnEntry) {
  const struct {
    ColorEntry entry;
    std::optional<HsvRange> a;
    std::optional<HsvRange> b;
  } cases[] = {
      {{0, 10, 255, 32, 255, 32}, HsvRange{0, 10, 223, 255, 223, 255}, HsvRange{170, 180, 223, 255, 223, 255}},
      {{175, 10, 255, 32, 255, 32}, HsvRange{0, 5, 223, 255, 223, 255}, HsvRange{165, 180, 223, 255, 223, 255}},
      {{60, 25, 255, 164, 255, 164}, HsvRange{35, 85, 91, 255, 91, 255}, std::nullopt},
      {{90, 10, 100, 300, 128, 0}, HsvRange{80, 100, 0, 255, 128, 128}, std::nullopt},
      // Halves round to even: 10.5 -> 10, 11.5 -> 12.
      {{11, 0.5f, 10.5f, 0, 11.5f, 0}, HsvRange{10, 12, 10, 10, 12, 12}, std::nullopt},
      // Past 180 on both sides: the second range collapses onto 180.
      {{200, 5, 255, 32, 255, 32}, HsvRange{0, 25, 223, 255, 223, 255}, HsvRange{180, 180, 223, 255, 223, 255}},
      // An empty hue interval and a NaN centre.
      {{60, -5, 255, 32, 255, 32}, std::nullopt, std::nullopt},
      {{NAN, 10, 255, 32, 255, 32}, HsvRange{0, 0, 223, 255, 223, 255}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = color::hsv_ranges(c.entry);
    EXPECT_EQ(r.a, c.a) << c.entry.h << " " << c.entry.dh;
    EXPECT_EQ(r.b, c.b) << c.entry.h << " " << c.entry.dh;
  }
  // Saturation to i32 before the emptiness check; NaN gives 0.
  EXPECT_EQ(color::hsv_range({-1e10f, 0, 0}, {1e10f, 255, 255}),
            (HsvRange{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 0, 255, 0, 255}));
  EXPECT_EQ(color::hsv_range({NAN, NAN, NAN}, {NAN, NAN, NAN}), (HsvRange{}));
  EXPECT_EQ(color::hsv_range({300, 0, 0}, {400, 255, 255}), std::nullopt);
  EXPECT_EQ(color::hsv_range({0, 0, 0}, {10, 255, -1}), std::nullopt);
}

TEST(Color, MaskSelectsByHueSaturationAndValue) {
  // magenta, red, a red just past 0 the other way, dark magenta, white, grey, cyan
  const std::vector<uint8_t> rgb = {255, 0,   255, 255, 0,   0,   255, 0, 40,  100, 0,
                                    100, 255, 255, 255, 128, 128, 128, 0, 255, 255};
  const struct {
    ColorEntry entry;
    std::vector<uint8_t> mask;
  } cases[] = {
      {{150, 10, 255, 32, 255, 32}, {1, 0, 0, 0, 0, 0, 0}},
      {{0, 10, 255, 32, 255, 32}, {0, 1, 1, 0, 0, 0, 0}},  // 255,0,40 has hue 175
      {{150, 10, 255, 32, 100, 10}, {0, 0, 0, 1, 0, 0, 0}},
      {{90, 10, 255, 32, 255, 32}, {0, 0, 0, 0, 0, 0, 1}},
      {{0, 180, 0, 0, 128, 128}, {0, 0, 0, 0, 1, 1, 0}},  // only the unsaturated ones
  };
  for (const auto& c : cases) EXPECT_EQ(color::hsv_mask(rgb, c.entry), c.mask) << c.entry.h;

  // White (saturation 0) passes no entry whose saturation floor is above 0, whatever its hue and value.
  const std::vector<uint8_t> white = {255, 255, 255};
  for (float h = 0; h <= 180; h += 15)
    for (float s : {1.0f, 40.0f, 255.0f})
      EXPECT_EQ(color::hsv_mask(white, {h, 200, s, s - 0.6f, 255, 255})[0], 0) << h << " " << s;
}

}  // namespace
