/*
 * Runs the station without hardware: rendered frames go in, and the asks, spots and sightings that
 * come out are checked. In tag mode the station steps through camera exposures according to what
 * each frame showed. Otherwise it searches frames for its two coloured targets, which needs stored
 * colours and a usable focal. Calibration drops the stored colours and learns new ones over many
 * frames, and this works only if the asks returned by one call are carried out before the next
 * frame.
 */
#include "kelpo/station.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "kelpo/testing/light_scene.hpp"
#include "kelpo/testing/sphere_render.hpp"

namespace {

using namespace kelpo::station;
using kelpo::optic::autocolor::kLightColors;
using kelpo::testing::render_sphere;
using kelpo::testing::SphereScene;

const ColorEntry kStationMagenta{150, 15, 255, 64, 240, 32};
const ColorEntry kStationCyan{90, 10, 255, 64, 240, 32};
// A spot's index is its row here, so magenta must stay first and cyan second for the tracking
// tests.
const std::array<ColorEntry, 6> kTable{kStationMagenta,
                                       kStationCyan,
                                       ColorEntry{30, 10, 255, 64, 240, 32},
                                       ColorEntry{0, 10, 255, 32, 240, 32},
                                       ColorEntry{60, 10, 255, 32, 240, 32},
                                       ColorEntry{120, 10, 255, 32, 240, 32}};

// Sets no focal, so tracking needs one added. Exposure control is switched on because without it
// tag mode returns no asks.
Station with_colors(uint8_t exposure, uint8_t gain) {
  Memory m;
  m.colors = kTable;
  m.exposure = exposure;
  m.gain = gain;
  Station s(m);
  s.exposure_control = true;
  return s;
}

// The stored exposure is tried first, followed by the standard steps without repeats: 200 gives
// 200, 100, 50, 25 and then 120 down to 8. With no stored colours the stored exposure and gain are
// both passed over, so 6 and 7 become 120 and 20.
TEST(Station, TagModeCandidates) {
  const struct {
    bool colors;
    uint8_t exposure;
    std::vector<uint8_t> candidates;
    uint8_t first_gain;
  } cases[] = {
      {true, 120, {120, 60, 30, 15, 8}, 7},
      {true, 6, {6, 120, 60, 30, 15, 8}, 7},
      {true, 200, {200, 100, 50, 25, 120, 60, 30, 15, 8}, 7},
      {false, 6, {120, 60, 30, 15, 8}, 20},
  };
  for (const auto& c : cases) {
    Station s = with_colors(c.exposure, 7);
    if (!c.colors) s.memory.colors.reset();
    const auto asks = s.target(true);
    ASSERT_TRUE(s.exposures.has_value());
    EXPECT_EQ(*s.exposures, c.candidates) << +c.exposure;
    EXPECT_EQ(asks, (std::vector<Ask>{Ask::camera(c.candidates[0], c.first_gain)})) << +c.exposure;
    EXPECT_EQ(s.hold, 2);
  }
}

TEST(Station, TagModeSwitching) {
  Station s = with_colors(120, 7);
  EXPECT_TRUE(s.target(false).empty());  // off while off
  EXPECT_EQ(s.target(true).size(), 1u);
  EXPECT_TRUE(s.target(true).empty());  // on twice
  // Off: back to the values last asked outside tag mode.
  EXPECT_EQ(s.target(false), (std::vector<Ask>{Ask::camera(120, 7)}));
  EXPECT_FALSE(s.exposures.has_value());

  Station fixed = with_colors(120, 7);
  fixed.exposure_control = false;
  EXPECT_TRUE(fixed.target(true).empty());
  EXPECT_TRUE(fixed.target(false).empty());
  EXPECT_FALSE(fixed.exposures.has_value());
  EXPECT_TRUE(fixed.target_seen(0, false).empty());
}

TEST(Station, TagModeStepsThroughTheCandidates) {
  Station s = with_colors(120, 7);  // 120, 60, 30, 15, 8
  s.target(true);
  // Hold 2, then three misses move to the next candidate; from the last back to the first.
  const std::vector<uint8_t> expected{60, 30, 15, 8, 120, 60};
  // Each move sets the hold again, so every round takes five frames: two held, then three misses,
  // the last of which returns the ask.
  for (uint8_t want : expected) {
    EXPECT_TRUE(s.target_seen(0, false).empty());
    EXPECT_TRUE(s.target_seen(0, false).empty());
    EXPECT_TRUE(s.target_seen(0, false).empty());
    EXPECT_TRUE(s.target_seen(0, false).empty());
    EXPECT_EQ(s.target_seen(0, false), (std::vector<Ask>{Ask::camera(want, 7)}));
  }
  // A frame with tags resets the misses.
  s.target_seen(0, false);
  // The first two of these four calls use up the hold and the other two are misses. Without the
  // tagged frame after them, the next miss would already ask for 30.
  s.target_seen(0, false);
  s.target_seen(0, false);
  s.target_seen(0, false);
  EXPECT_TRUE(s.target_seen(1, false).empty());
  EXPECT_TRUE(s.target_seen(0, false).empty());
  EXPECT_TRUE(s.target_seen(0, false).empty());
  EXPECT_EQ(s.target_seen(0, false).size(), 1u);
}

// Once the hold is over, a single saturated frame is enough to step down, with no count of three.
// At the darkest candidate it stays put, whereas misses wrap round to the first.
TEST(Station, SaturatedTagsStepDownButNotPastTheLast) {
  Station s = with_colors(120, 7);
  s.target(true);
  s.target_seen(1, true);  // held
  s.target_seen(1, true);  // held
  EXPECT_EQ(s.target_seen(1, true), (std::vector<Ask>{Ask::camera(60, 7)}));
  // Jumps straight to the last candidate. The hold is cleared so that an empty answer can only
  // come from the end of the list.
  s.exposure_index = s.exposures->size() - 1;
  s.hold = 0;
  EXPECT_TRUE(s.target_seen(1, true).empty());
  EXPECT_EQ(s.exposure_index, s.exposures->size() - 1);
}

// A frame holding a magenta and/or a cyan sphere.
kelpo::testing::Rendered spheres(bool magenta, bool cyan) {
  SphereScene a;
  a.centre = {-0.1, 0.02, -0.5};
  // Without magenta the sphere is still drawn, but in the background's colour, so the search has
  // nothing to find.
  a.color = magenta ? std::array<uint8_t, 3>{255, 0, 255} : a.background;
  auto r = render_sphere(a);
  if (cyan) {
    SphereScene b = a;
    b.centre = {0.15, -0.03, -0.7};
    b.color = {0, 255, 255};
    const auto rb = render_sphere(b);
    SphereScene bare = b;
    // Targets in view have negative z, so this sphere is behind the camera and the render is plain
    // background. Bytes that differ from it belong to the cyan sphere, and only those are copied
    // over the first image.
    bare.centre = {0, 0, 5};
    const auto bg = render_sphere(bare);
    for (size_t i = 0; i < r.pixels.size(); ++i)
      if (rb.pixels[i] != bg.pixels[i]) r.pixels[i] = rb.pixels[i];
  }
  return r;
}

Station tracking() {
  Station s = with_colors(120, 7);
  s.memory.focal = Focal{600.0f, 1280, 720};
  return s;
}

TEST(Station, TrackingNeedsAUsableFocalAndColours) {
  const auto r = spheres(true, true);
  for (int variant = 0; variant < 3; ++variant) {
    Station s = tracking();
    if (variant == 0) s.memory.focal.reset();
    if (variant == 1) s.memory.focal->width = 0;  // an infinite camera model: treated as no focal
    if (variant == 2) s.memory.colors.reset();
    const auto out = s.frame(r.pixels, r.info, 0.0);
    EXPECT_TRUE(out.spots.empty()) << variant;
    EXPECT_TRUE(out.asks.empty()) << variant;
    EXPECT_FALSE(out.sightings.has_value()) << variant;
    // The frame size is recorded even when nothing can be tracked.
    EXPECT_EQ(s.frame_size, (std::pair<uint32_t, uint32_t>{1280, 720}));
  }
}

TEST(Station, TrackingSharesOneScanBetweenTheSearches) {
  const auto r = spheres(true, true);
  Station s = tracking();
  s.memory.focal = Focal{1200.0f, 2560, 1440};  // the same focal at half the size
  s.memory.tilt = std::array<float, 2>{0.25f, -0.5f};
  const auto out = s.frame(r.pixels, r.info, 0.0);
  ASSERT_EQ(out.spots.size(), 2u);
  // The stored focal is scaled by the width ratio, 1200 * 1280 / 2560 = 600, and the principal
  // point is the frame's centre. The spots must equal separate searches exactly, so this model has
  // to match the station's own.
  const kelpo::optic::CameraModel cam{600, 600, 640, 360};
  for (uint8_t i = 0; i < 2; ++i) {
    const auto alone = kelpo::optic::find_sphere(r.pixels, r.info, kTable[i], cam);
    ASSERT_TRUE(alone.has_value());
    const Spot& spot = out.spots[i];
    EXPECT_EQ(spot.index, i);
    EXPECT_EQ(spot.x, alone->x);
    EXPECT_EQ(spot.y, alone->y);
    EXPECT_EQ(spot.axis_a, alone->axis_a);
    EXPECT_EQ(spot.axis_b, alone->axis_b);
    EXPECT_EQ(spot.angle, alone->angle);
  }
  ASSERT_TRUE(out.sightings.has_value());
  // Entries start at bytes 35 and 49, each with its index first and its present flag next, hence
  // the checks at 36 and 50.
  const auto& b = *out.sightings;
  ASSERT_EQ(b.size(), 63u);
  float focal = 0;
  std::memcpy(&focal, &b[5], 4);
  EXPECT_EQ(focal, 600.0f);
  EXPECT_EQ(b[25], 1);  // tilt passed through
  EXPECT_EQ(b[36], 1);
  EXPECT_EQ(b[50], 1);
}

// A missing target yields no spot but keeps its entry in the sightings, so the message length
// stays at 63.
TEST(Station, OnlyTargetOneFound) {
  const auto r = spheres(false, true);
  Station s = tracking();
  const auto out = s.frame(r.pixels, r.info, 0.0);
  ASSERT_EQ(out.spots.size(), 1u);
  EXPECT_EQ(out.spots[0].index, 1);
  ASSERT_TRUE(out.sightings.has_value());
  const auto& b = *out.sightings;
  ASSERT_EQ(b.size(), 63u);
  EXPECT_EQ(b[34], 2);
  EXPECT_EQ(b[35], 0);  // entry 0: index 0, absent
  EXPECT_EQ(b[36], 0);
  EXPECT_EQ(b[49], 1);  // entry 1: index 1, present
  EXPECT_EQ(b[50], 1);
}

// A refused call still has effects: it discards the stored colours and clears an earlier failure.
// That is why learn_failed is set beforehand. Variant 1 is the one that never receives a frame.
TEST(Station, CalibrateNeedsFocalAndAFrame) {
  const auto r = spheres(true, false);
  for (int variant = 0; variant < 3; ++variant) {
    Station s = tracking();
    s.learn_failed = true;
    if (variant != 1) s.frame(r.pixels, r.info, 0.0);
    if (variant == 0) s.memory.focal.reset();
    if (variant == 2) s.memory.focal->width = 0;
    EXPECT_TRUE(s.calibrate().empty()) << variant;
    EXPECT_FALSE(s.memory.colors.has_value()) << variant;
    EXPECT_FALSE(s.learning.has_value()) << variant;
    EXPECT_FALSE(s.learn_failed) << variant;
  }
  // With both: a run starts and asks for its first light and camera state.
  Station s = tracking();
  s.frame(r.pixels, r.info, 0.0);
  EXPECT_EQ(s.calibrate(), (std::vector<Ask>{Ask::light({255, 0, 255}), Ask::camera(8, 32)}));
  EXPECT_TRUE(s.learning.has_value());
  EXPECT_FALSE(s.memory.colors.has_value());
}

// Joins the station to a simulated scene, so that each ask changes what the next frame shows.
struct Loop {
  kelpo::testing::LightScene scene;
  Station station;
  int frames = 0;
  bool raised = false;
  std::vector<Ask> last_asks;

  explicit Loop(bool lit) {
    if (!lit) {
      // Nothing to find: a smaller frame keeps the long walk up the exposure levels quick.
      scene.width = 320;
      scene.height = 240;
      scene.fx = 250.0;
    }
    scene.lit = lit ? std::vector<std::array<double, 3>>{{0.0, 0.0, -0.5}} : std::vector<std::array<double, 3>>{};
    scene.spheres = {{{-0.1, 0.05, -0.6}, {255, 0, 255}}, {{0.11, -0.04, -0.55}, {0, 255, 255}}};
    station.exposure_control = true;
    // The focal is taken from the scene after any shrinking, so both describe the same camera.
    station.memory.focal = Focal{static_cast<float>(scene.fx), scene.width, scene.height};
  }

  // Frames at 30 a second, the asks carried out before the next frame, until learning ends.
  void run() {
    // Calibration is refused until a frame has been seen, so one goes in first.
    station.frame(scene.frame(), scene.info(), 0.0);
    scene.apply(station.calibrate());
    // The cap stops a run that never finishes. In that case learning is still set, and the tests'
    // first assertion reports it.
    while (station.learning && frames < 1000) {
      ++frames;
      const auto out = station.frame(scene.frame(), scene.info(), frames * 1000.0 / 30.0);
      EXPECT_TRUE(out.spots.empty());
      EXPECT_FALSE(out.sightings.has_value());
      scene.apply(out.asks);
      last_asks = out.asks;
      // The frame that ends the run empties learning, so it must be checked before its level is
      // read.
      if (station.learning && station.learning->level > 8) raised = true;
    }
  }
};

TEST(Station, LearnsTheColoursInAClosedLoop) {
  Loop loop(true);
  loop.run();
  ASSERT_FALSE(loop.station.learning.has_value()) << "still learning after 1000 frames";
  EXPECT_TRUE(loop.raised);
  ASSERT_TRUE(loop.station.memory.colors.has_value()) << "learning failed";
  EXPECT_FALSE(loop.station.learn_failed);
  // The final asks switch the light off and leave the camera at the exposure the run settled on,
  // which is also what gets stored along with the gain.
  EXPECT_EQ(loop.last_asks, (std::vector<Ask>{Ask::light_off(), Ask::camera(loop.station.exposure, 32)}));
  EXPECT_EQ(loop.station.memory.exposure, loop.station.exposure);
  EXPECT_EQ(loop.station.memory.gain, 32);
  EXPECT_EQ(loop.station.light, (std::array<uint8_t, 3>{0, 0, 0}));

  // Tracking now: the magenta and cyan spheres as targets 0 and 1, where they were drawn.
  const auto out = loop.station.frame(loop.scene.frame(), loop.scene.info(), 40000.0);
  ASSERT_EQ(out.spots.size(), 2u);
  for (uint8_t i = 0; i < 2; ++i) {
    const auto c = loop.scene.sphere_centre(i);
    EXPECT_EQ(out.spots[i].index, i);
    EXPECT_NEAR(out.spots[i].x, c[0], 1.0) << +i;
    EXPECT_NEAR(out.spots[i].y, c[1], 1.0) << +i;
  }
  EXPECT_TRUE(out.sightings.has_value());
}

// The station has to give up by itself before the frame cap. On failure it only switches the light
// off and asks for no camera change.
TEST(Station, TargetsThatNeverLightUpFail) {
  Loop loop(false);
  loop.run();
  ASSERT_FALSE(loop.station.learning.has_value());
  EXPECT_TRUE(loop.station.learn_failed);
  EXPECT_FALSE(loop.station.memory.colors.has_value());
  EXPECT_EQ(loop.last_asks, (std::vector<Ask>{Ask::light_off()}));
  EXPECT_EQ(loop.station.light, (std::array<uint8_t, 3>{0, 0, 0}));
}

}  // namespace
