/*
 * Exercises tag detection, grey conversion and the saturation check on synthetic frames. The
 * detection tests draw a scene with known ids and corners into a grey buffer, run the detector
 * over it, and compare what comes back with what was drawn. That is only meaningful if the drawn
 * cells are right, so one test holds them against libapriltag's own image of the family. The
 * detector is shared across tests where its state does not matter; the move and thread tests build
 * their own.
 */
#include "kelpo/tags.hpp"

#include <gtest/gtest.h>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>
extern "C" {
#include <apriltag/common/image_u8.h>
}

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <random>

#include "base/unique.hpp"
#include "kelpo/testing/tag_render.hpp"

namespace {

using kelpo::tags::Tag;
using kelpo::testing::TagDraw;

// The corners a drawn tag should come back with: top-right, top-left, bottom-left, bottom-right.
std::array<std::array<double, 2>, 4> expected_corners(const TagDraw& t) {
  // Drawn corners start at top-left and run clockwise, so swapping within each pair, indices 1, 0,
  // 3, 2, gives the reported order.
  return {t.corners[1], t.corners[0], t.corners[3], t.corners[2]};
}

// Built on the first call and then shared by the tests in this process. It is never deleted, so no
// destructor runs at exit.
kelpo::tags::Detector& detector() {
  static auto* d = new kelpo::tags::Detector();
  return *d;
}

TEST(TagRender, CellsMatchTheFamilysImage) {
  const base::Unique<apriltag_family_t, kelpo::tags::free_family> fam{tag36h11_create()};
  for (uint32_t id : {0u, 7u, 42u, 300u, 586u}) {
    // Declared after fam, so each image is freed before the family it was made from.
    const base::Unique<image_u8_t, image_u8_destroy> image{apriltag_to_image(fam.get(), static_cast<int>(id))};
    const image_u8_t* im = image.get();
    // The loops below index both buffers as 10 cells across, so a different width has to stop the
    // test here.
    ASSERT_EQ(im->width, 10);
    const auto cells = kelpo::testing::tag_cells(id);
    // The cells are packed 10 to a row, while image rows lie stride bytes apart. Comparing against
    // 0 checks only black or white, not the exact grey value.
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x)
        EXPECT_EQ(cells[static_cast<size_t>(y * 10 + x)] != 0, im->buf[y * im->stride + x] != 0)
            << "id " << id << " cell " << x << "," << y;
  }
}

TEST(Tags, FiveTagsCleanAndNoisy) {
  for (int noise : {0, 6}) {
    const auto scene = kelpo::testing::five_tags(noise);
    const auto grey = kelpo::testing::render_tags(scene);
    const auto tags = kelpo::tags::find(detector(), grey, scene.width, scene.height);
    // Noise shifts the fitted edges a little, so the noisy scene is allowed a whole pixel instead
    // of half.
    const double tolerance = noise == 0 ? 0.5 : 1.0;
    // Equal counts here, plus exactly one match per drawn id below, rule out both extra and
    // duplicate detections.
    ASSERT_EQ(tags.size(), scene.tags.size()) << "noise " << noise;
    for (const TagDraw& drawn : scene.tags) {
      const auto n = std::count_if(tags.begin(), tags.end(), [&](const Tag& t) { return t.id == drawn.id; });
      // Must stay an ASSERT: the next line dereferences the find_if result, which would be the end
      // iterator if the id were missing.
      ASSERT_EQ(n, 1) << "id " << drawn.id << " noise " << noise;
      const Tag& t = *std::find_if(tags.begin(), tags.end(), [&](const Tag& t) { return t.id == drawn.id; });
      const auto want = expected_corners(drawn);
      // Corners are compared index by index, so a correct outline reported in another order or
      // rotation also fails.
      for (size_t k = 0; k < 4; ++k) {
        EXPECT_NEAR(t.corners[k][0], want[k][0], tolerance) << "id " << drawn.id << " corner " << k;
        EXPECT_NEAR(t.corners[k][1], want[k][1], tolerance) << "id " << drawn.id << " corner " << k;
      }
    }
  }
}

TEST(Tags, UprightTagPinsTheCornerOrder) {
  // An upright tag: the phone gets top-right, top-left, bottom-left, bottom-right, pixel centres on integers.
  kelpo::testing::TagScene scene;
  scene.width = 320;
  scene.height = 240;
  scene.tags = {{42, {{{100.0, 60.0}, {180.0, 60.0}, {180.0, 140.0}, {100.0, 140.0}}}}};
  const auto grey = kelpo::testing::render_tags(scene);
  const auto tags = kelpo::tags::find(detector(), grey, scene.width, scene.height);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].id, 42u);
  // Written out by hand instead of taken from expected_corners, so a mistake in that helper cannot
  // hide a changed order.
  const std::array<std::array<float, 2>, 4> want{{{180, 60}, {100, 60}, {100, 140}, {180, 140}}};
  for (size_t k = 0; k < 4; ++k) {
    // The tolerance is under half a pixel, so a convention that puts pixel centres at .5 would
    // fail.
    EXPECT_NEAR(tags[0].corners[k][0], want[k][0], 0.3) << "corner " << k;
    EXPECT_NEAR(tags[0].corners[k][1], want[k][1], 0.3) << "corner " << k;
  }
}

TEST(Tags, ShortOrEmptyImagesGiveNone) {
  const auto scene = kelpo::testing::five_tags(0);
  const auto grey = kelpo::testing::render_tags(scene);
  const std::span<const uint8_t> all(grey);
  // One byte less than width times height must already be refused.
  EXPECT_TRUE(kelpo::tags::find(detector(), all.first(all.size() - 1), scene.width, scene.height).empty());
  EXPECT_TRUE(kelpo::tags::find(detector(), all, scene.width, 0).empty());
  EXPECT_TRUE(kelpo::tags::find(detector(), all, 0, scene.height).empty());
  // A size whose pixel count wraps in 32 bits is still refused.
  EXPECT_TRUE(kelpo::tags::find(detector(), all, 65536, 65536).empty());
  // 2147483648 fits in 32 unsigned bits but is one more than a signed 32-bit int can hold, so the
  // width itself is the problem here, not the product.
  EXPECT_TRUE(kelpo::tags::find(detector(), all, 0x80000000u, 1).empty());
  // The whole buffer finds them.
  EXPECT_EQ(kelpo::tags::find(detector(), all, scene.width, scene.height).size(), 5u);
}

// Covers move construction and then move assignment onto a detector that already has state of its
// own. At the end of the scope c, b and a are destroyed in that order, so the moved-from a and b
// must be destructible too.
TEST(Tags, MovedDetectorKeepsWorking) {
  kelpo::testing::TagScene scene;
  scene.width = 160;
  scene.height = 120;
  scene.tags = {{7, {{{40.0, 20.0}, {120.0, 20.0}, {120.0, 100.0}, {40.0, 100.0}}}}};
  const auto grey = kelpo::testing::render_tags(scene);
  kelpo::tags::Detector a;
  kelpo::tags::Detector b(std::move(a));
  kelpo::tags::Detector c;
  c = std::move(b);
  const auto tags = kelpo::tags::find(c, grey, scene.width, scene.height);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].id, 7u);
}

// libapriltag 3.3's worker pool hands a freshly started worker a task from a queue that the caller then
// reallocates; the detector must do its search without that pool's threads.
TEST(Tags, FindStartsNoThreads) {
  // Linux lists one entry per live thread of the process in this directory.
  const auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
  };
  kelpo::testing::TagScene scene;
  scene.width = 160;
  scene.height = 120;
  scene.tags = {{42, {{{40.0, 20.0}, {120.0, 20.0}, {120.0, 100.0}, {40.0, 100.0}}}}};
  const auto grey = kelpo::testing::render_tags(scene);
  // Counted before the detector exists, so threads started by its constructor would show as well.
  // The shared detector would not do, as an earlier test may have built it already.
  const auto before = threads();
  kelpo::tags::Detector d;
  const auto tags = kelpo::tags::find(d, grey, scene.width, scene.height);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].id, 42u);
  // d is still alive here, so workers it kept waiting would be counted.
  EXPECT_EQ(threads(), before);
}

TEST(Tags, ToGrey) {
  // Expected values are the weighted sum with the fraction cut off: {10, 20, 30} gives (2990 +
  // 11740 + 3420) / 1000 = 18.15, stored as 18.
  const struct {
    std::array<uint8_t, 3> rgb;
    uint8_t grey;
  } cases[] = {{{255, 255, 255}, 255}, {{10, 20, 30}, 18}, {{0, 0, 0}, 0}, {{255, 0, 0}, 76}, {{0, 0, 255}, 29}};
  for (const auto& c : cases) {
    std::vector<uint8_t> grey;
    kelpo::tags::to_grey(std::vector<uint8_t>{c.rgb[0], c.rgb[1], c.rgb[2], 255}, 1, 1, grey);
    ASSERT_EQ(grey.size(), 1u);
    EXPECT_EQ(grey[0], c.grey) << +c.rgb[0] << "," << +c.rgb[1] << "," << +c.rgb[2];
  }

  // Random frames of odd widths against the scalar formula, one buffer reused across sizes.
  std::mt19937 rng(7);
  std::vector<uint8_t> grey;
  // Widths and height are odd, so the pixel count is odd too, and a conversion working in
  // even-sized blocks is left with a remainder.
  for (uint32_t w : {1u, 3u, 17u, 33u, 101u, 641u}) {
    const uint32_t h = 5;
    std::vector<uint8_t> rgba(size_t{w} * h * 4);
    for (auto& b : rgba) b = static_cast<uint8_t>(rng());
    kelpo::tags::to_grey(rgba, w, h, grey);
    ASSERT_EQ(grey.size(), size_t{w} * h);
    for (size_t i = 0; i < grey.size(); ++i) {
      // The weights add up to 1000, so the result cannot exceed 255. The random fourth byte of
      // each pixel takes no part.
      const unsigned want = (299u * rgba[4 * i] + 587u * rgba[4 * i + 1] + 114u * rgba[4 * i + 2]) / 1000u;
      ASSERT_EQ(grey[i], want) << "width " << w << " pixel " << i;
    }
  }

  // Fewer pixel bytes than the size asks: the rest of a fresh buffer is 0.
  std::vector<uint8_t> fresh;
  // Nine bytes hold two whole pixels and one stray byte; the stray byte must not produce a third
  // value.
  kelpo::tags::to_grey(std::vector<uint8_t>{200, 200, 200, 255, 100, 100, 100, 255, 9}, 2, 2, fresh);
  EXPECT_EQ(fresh, (std::vector<uint8_t>{200, 100, 0, 0}));
}

TEST(Tags, Saturated) {
  constexpr uint32_t w = 20, h = 10;
  // Lists the corners in the order the detector reports them: top-right, top-left, bottom-left,
  // bottom-right.
  auto tag_at = [](float x0, float y0, float x1, float y1) {
    Tag t;
    t.corners = {{{x1, y0}, {x0, y0}, {x0, y1}, {x1, y1}}};
    return t;
  };
  // The box checked runs from the floor of the smallest corner to the ceiling of the largest, both
  // included, then is clipped to the frame. Corners from 2.4 to 6.2 cover pixels 2 to 7, so white
  // at 7 counts and white at 8 or 1 does not. Corners from -7.5 to 1.2 leave columns 0 to 2.
  const struct {
    const char* name;
    Tag tag;
    uint32_t white_x, white_y;
    bool saturated;
  } cases[] = {
      {"white inside the box", tag_at(2.4f, 2.4f, 6.2f, 6.2f), 5, 5, true},
      {"white on the box's ceiling", tag_at(2.4f, 2.4f, 6.2f, 6.2f), 7, 7, true},
      {"white beyond the ceiling", tag_at(2.4f, 2.4f, 6.2f, 6.2f), 8, 5, false},
      {"white left of the floor", tag_at(2.4f, 2.4f, 6.2f, 6.2f), 1, 3, false},
      {"right edge clipped to the last column", tag_at(15.0f, 2.0f, 40.0f, 6.0f), 19, 4, true},
      {"bottom edge clipped to the last row", tag_at(1.0f, 5.0f, 3.0f, 90.0f), 2, 9, true},
      {"corners left of 0", tag_at(-7.5f, 1.0f, 1.2f, 4.0f), 0, 1, true},
      {"corners left of 0, white beyond", tag_at(-7.5f, 1.0f, 1.2f, 4.0f), 3, 1, false},
      {"box right of the frame checks nothing", tag_at(25.0f, 1.0f, 30.0f, 4.0f), 19, 2, false},
  };
  for (const auto& c : cases) {
    // The background is 254, so the false cases also show that only 255 counts as saturated.
    std::vector<uint8_t> grey(size_t{w} * h, 254);
    grey[size_t{c.white_y} * w + c.white_x] = 255;
    const Tag tags[] = {c.tag};
    EXPECT_EQ(kelpo::tags::saturated(tags, grey, w, h), c.saturated) << c.name;
  }
  // The second tag is saturated, the first is not.
  std::vector<uint8_t> grey(size_t{w} * h, 0);
  // Column 12, row 3 lies inside the second tag's box and outside the first's.
  grey[3 * w + 12] = 255;
  const Tag two[] = {tag_at(1, 1, 4, 4), tag_at(10, 1, 14, 5)};
  EXPECT_TRUE(kelpo::tags::saturated(two, grey, w, h));
  EXPECT_FALSE(kelpo::tags::saturated(std::span(two).first(1), grey, w, h));
}

}  // namespace
