#include "kelpo/optic/autocolor.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace kelpo::optic;
using namespace kelpo::optic::autocolor;

constexpr uint32_t kW = 40;
constexpr uint32_t kH = 30;
const FrameInfo kInfo{kW, kH, 2};

// A grey RGBA frame with a 10 x 10 patch (x 10..19, y 8..17) in `patch`.
std::vector<uint8_t> frame_with(std::array<uint8_t, 3> patch, uint32_t w = kW, uint32_t h = kH) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const bool in = x >= 10 && x < 20 && y >= 8 && y < 18;
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      for (size_t k = 0; k < 3; ++k) p[k] = in ? patch[k] : 40;
      p[3] = 255;
    }
  return px;
}

// Feeds frames 100 ms apart, the light and camera always showing what the run wants (a patch that follows
// the light, unless `follows` is false), until the result is no longer Pending or `until` holds.
struct Driver {
  AutoColor run;
  double t = 0.0;
  bool follows = true;

  Result step(uint32_t w = kW, uint32_t h = kH) {
    const Wanted want = wanted_output(run);
    const auto px = frame_with(follows ? want.color : std::array<uint8_t, 3>{40, 40, 40}, w, h);
    const auto r = run.feed(px, {w, h, 2}, {t, want.color, want.exposure.value_or(0), want.gain.value_or(0)});
    t += 100.0;
    return r;
  }
  Result until(const std::function<bool()>& stop, int limit = 1000) {
    Result r = Pending{};
    for (int i = 0; i < limit && std::holds_alternative<Pending>(r) && !stop(); ++i) r = step();
    return r;
  }
};

TEST(AutoColor, FreshRunWithAndWithoutExposureControl) {
  const AutoColor with = AutoColor::fresh(true);
  EXPECT_EQ(with.phase, 0);
  EXPECT_EQ(wanted_output(with), (Wanted{{255, 0, 255}, 8, 32}));
  const AutoColor without = AutoColor::fresh(false);
  EXPECT_EQ(without.phase, 1);
  EXPECT_EQ(wanted_output(without), (Wanted{{255, 0, 0}, std::nullopt, std::nullopt}));
  EXPECT_EQ(without.table[0].h, 150.0f);
  EXPECT_EQ(without.table[5].h, 120.0f);
}

TEST(AutoColor, SettlesMoreThan350ms) {
  AutoColor run = AutoColor::fresh(true);
  const auto px = frame_with({255, 0, 255});
  const CameraState state{1000.0, {255, 0, 255}, 8, 32};
  auto at = [&](double t) {
    CameraState s = state;
    s.time_ms = t;
    return run.feed(px, kInfo, s);
  };
  EXPECT_TRUE(std::holds_alternative<Pending>(at(1000.0)));
  EXPECT_EQ(run.settle, 1000.0);
  EXPECT_TRUE(std::holds_alternative<Pending>(at(1350.0)));
  EXPECT_EQ(run.phase, 0);
  at(1350.5);
  EXPECT_EQ(run.phase, 1);
  EXPECT_EQ(run.settle, std::nullopt);

  // A wrong exposure or gain is not settled either.
  AutoColor other = AutoColor::fresh(true);
  for (const CameraState s : {CameraState{0, {255, 0, 255}, 9, 32}, CameraState{0, {255, 0, 255}, 8, 31}}) {
    other.feed(px, kInfo, s);
    EXPECT_EQ(other.settle, std::nullopt);
  }
}

TEST(AutoColor, DifferingLightResetsTheSettleTime) {
  AutoColor run = AutoColor::fresh(false);
  const auto px = frame_with({255, 0, 0});
  run.feed(px, kInfo, {0.0, {255, 0, 0}, 0, 0});
  EXPECT_EQ(run.settle, 0.0);
  for (double t : {100.0, 400.0, 800.0}) {
    run.feed(px, kInfo, {t, {0, 255, 0}, 0, 0});
    EXPECT_EQ(run.settle, std::nullopt);
  }
  run.feed(px, kInfo, {900.0, {255, 0, 0}, 0, 0});
  EXPECT_EQ(run.settle, 900.0);
  EXPECT_EQ(run.primary_index, 0u);
  // An invalid frame changes nothing.
  run.feed(std::span(px).first(px.size() - 1), kInfo, {5000.0, {255, 0, 0}, 0, 0});
  EXPECT_EQ(run.settle, 900.0);
}

TEST(AutoColor, LearnsTheSixColoursWithExposureControl) {
  Driver d{AutoColor::fresh(true)};
  // The first entry into phase 2 raises the level from 8 to 16 and starts again at phase 0.
  d.until([&] { return d.run.phase == 2; });
  EXPECT_EQ(d.run.level, 8);
  d.until([&] { return d.run.phase != 2; });
  EXPECT_EQ(d.run.phase, 0);
  EXPECT_EQ(d.run.level, 16);
  EXPECT_TRUE(d.run.measured_once);
  EXPECT_EQ(d.run.color_index, 0);

  const Result r = d.until([] { return false; });
  const auto* done = std::get_if<Done>(&r);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->exposure, 16);
  EXPECT_EQ(done->gain, 32);
  // The patch shows each light colour exactly: hue of the colour, saturation and value 255.
  const float hues[6] = {150, 90, 30, 0, 60, 120};
  for (size_t j = 0; j < 6; ++j) {
    const ColorEntry& e = done->table[j];
    EXPECT_EQ(e.h, hues[j]) << j;
    EXPECT_EQ(e.dh, j == 0 ? 15.0f : 10.0f) << j;
    EXPECT_EQ(e.s, 255.0f) << j;
    EXPECT_EQ(e.ds, j == 2 ? 64.0f : 32.0f) << j;
    EXPECT_EQ(e.v, 255.0f) << j;
    EXPECT_EQ(e.dv, 32.0f) << j;
  }
  // A finished run answers its result and changes nothing more.
  const Result again = d.step();
  EXPECT_TRUE(std::holds_alternative<Done>(again));
}

TEST(AutoColor, WithoutExposureControlMeasuresAtTheFirstEntry) {
  Driver d{AutoColor::fresh(false)};
  const Result r = d.until([] { return false; });
  ASSERT_TRUE(std::holds_alternative<Done>(r));
  EXPECT_EQ(std::get<Done>(r).exposure, std::nullopt);
  EXPECT_EQ(std::get<Done>(r).gain, std::nullopt);
  EXPECT_EQ(d.run.level, 8);
}

TEST(AutoColor, NoBlobRaisesTheLevelThenFails) {
  Driver d{AutoColor::fresh(true)};
  d.follows = false;
  std::vector<uint8_t> levels;
  Result r = Pending{};
  for (int i = 0; i < 2000 && std::holds_alternative<Pending>(r); ++i) {
    r = d.step();
    if (levels.empty() || levels.back() != d.run.level) levels.push_back(d.run.level);
  }
  EXPECT_TRUE(std::holds_alternative<Failed>(r));
  EXPECT_EQ(levels, (std::vector<uint8_t>{8, 16, 24, 32, 40, 48, 56, 64}));

  Driver plain{AutoColor::fresh(false)};
  plain.follows = false;
  EXPECT_TRUE(std::holds_alternative<Failed>(plain.until([] { return false; })));
  EXPECT_EQ(plain.run.level, 8);
}

TEST(AutoColor, SizeChangeInPhase2GoesBackToRed) {
  Driver d{AutoColor::fresh(false)};
  d.until([&] { return d.run.phase == 2 && d.run.color_index == 1; });
  ASSERT_EQ(d.run.phase, 2);
  for (int i = 0; i < 10 && d.run.phase == 2; ++i) d.step(kW + 2, kH);
  EXPECT_EQ(d.run.phase, 1);
  EXPECT_EQ(d.run.primary_index, 0u);
  EXPECT_EQ(wanted_output(d.run).color, (std::array<uint8_t, 3>{255, 0, 0}));
  // Learning goes on at the new size.
  Result r = Pending{};
  for (int i = 0; i < 1000 && std::holds_alternative<Pending>(r); ++i) r = d.step(kW + 2, kH);
  EXPECT_TRUE(std::holds_alternative<Done>(r));
}

TEST(AutoColor, BlobCentres) {
  // Two squares and a three-pixel speck: the larger square first, the speck skipped.
  std::vector<uint8_t> mask(size_t{kW} * kH, 0);
  auto fill = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    for (uint32_t y = y0; y <= y1; ++y)
      for (uint32_t x = x0; x <= x1; ++x) mask[size_t{y} * kW + x] = 1;
  };
  fill(2, 2, 6, 6);
  fill(20, 10, 30, 20);
  fill(35, 25, 37, 25);
  const auto c = blob_centers(mask, kW, kH);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], (contour::Point{25, 15}));
  EXPECT_EQ(c[1], (contour::Point{4, 4}));

  // A region on the frame's left edge loses its border points before the centroid is taken.
  std::vector<uint8_t> edge(size_t{kW} * kH, 0);
  for (uint32_t y = 5; y <= 15; ++y)
    for (uint32_t x = 0; x <= 8; ++x) edge[size_t{y} * kW + x] = 1;
  const auto e = blob_centers(edge, kW, kH);
  ASSERT_EQ(e.size(), 1u);
  // Without column 0 only (8, 15) and (8, 5) are left: no area, so their mean (the whole outline would give x 4).
  EXPECT_EQ(e[0], (contour::Point{8, 10}));
}

}  // namespace
