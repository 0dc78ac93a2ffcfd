/*
 * Feeds process_frame synthetic camera pictures and a fake clock, and checks the datagrams, asks
 * and seeing message that come back. A FrameState carries everything that lasts from one frame to
 * the next, such as counters, the frame rate window and waiting asks, so a test's calls depend on
 * their order. Tests start it in tag mode through tag_mode, in tracking mode through Tracking, or
 * plain for the frame rate. Each call takes two times: nanoseconds from the clock and an optional
 * microsecond time from which the capture time is worked out.
 */
#include "mocap.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "base/testing/fake_clock.hpp"
#include "kelpo/testing/light_scene.hpp"
#include "kelpo/testing/tag_render.hpp"

namespace {

using namespace quon_app_lib::mocap;
using kelpo::station::Ask;
using quon_os::camera::CameraFrame;
namespace msg = vorta::mocap;

constexpr uint64_t kSecond = 1'000'000'000;

CameraFrame frame_of(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h,
                     std::chrono::nanoseconds age = std::chrono::nanoseconds{0}) {
  return {age, rgba, w, h};
}

// A uniform grey picture in RGBA: each byte gets the value, then every fourth one, the alpha, is
// set opaque.
std::vector<uint8_t> flat(uint32_t w, uint32_t h, uint8_t v) {
  std::vector<uint8_t> px(size_t{w} * h * 4, v);
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  return px;
}

// Messages of other kinds are dropped silently, so a test that must rule out extra datagrams
// checks the size of the full list as well.
template <typename T>
std::vector<T> all_of(const std::vector<msg::Message>& m) {
  std::vector<T> out;
  for (const auto& x : m)
    if (const auto* t = std::get_if<T>(&x.kind)) out.push_back(*t);
  return out;
}

FrameState tag_mode(base::testing::FakeClock& clock) {
  FrameState st(clock.now_ns());
  st.station.exposure_control = true;
  st.tags_on = true;
  // Asking for the target here takes the first exposure request out of the station, so it does not
  // turn up among the asks of the first processed frame.
  EXPECT_EQ(st.station.target(true), (std::vector<Ask>{Ask::camera(120, 20)}));
  return st;
}

TEST(ProcessFrame, TagModeWithoutTags) {
  base::testing::FakeClock clock;
  FrameState st = tag_mode(clock);
  const auto px = flat(64, 48, 90);
  for (uint32_t i = 0; i < 5; ++i) {
    clock.advance_ns(kSecond / 30);
    const auto out = process_frame(st, frame_of(px, 64, 48), clock.now_ns(), 1'000'000);
    const auto tags = all_of<msg::Tags>(out.datagrams);
    ASSERT_EQ(out.datagrams.size(), 1u);
    ASSERT_EQ(tags.size(), 1u);
    // A frame without tags still sends its message and uses up a counter value, starting from 0.
    EXPECT_EQ(tags[0].counter, i);
    EXPECT_TRUE(tags[0].tags.empty());
    EXPECT_EQ(tags[0].width, 64);
    EXPECT_EQ(tags[0].height, 48);
    // Two frames held after the exposure change, then three misses move to the next candidate.
    if (i < 4)
      EXPECT_TRUE(out.asks.empty()) << i;
    else
      EXPECT_EQ(out.asks, (std::vector<Ask>{Ask::camera(60, 20)}));
  }
  // The grey picture has one element per pixel, 64 x 48 = 3072, and stays in the state together
  // with the detector.
  EXPECT_EQ(st.grey.size(), 64u * 48u);
  EXPECT_TRUE(st.detector.has_value());
}

TEST(ProcessFrame, TagModeSendsARenderedTag) {
  base::testing::FakeClock clock;
  FrameState st = tag_mode(clock);
  kelpo::testing::TagScene scene;
  scene.width = 320;
  scene.height = 240;
  scene.tags = {{300, {{{100.0, 60.0}, {180.0, 60.0}, {180.0, 140.0}, {100.0, 140.0}}}}};
  const auto rgba = kelpo::testing::grey_to_rgba(kelpo::testing::render_tags(scene));
  const auto out =
      process_frame(st, frame_of(rgba, 320, 240, std::chrono::microseconds(250)), clock.now_ns(), 10'000'000);
  const auto tags = all_of<msg::Tags>(out.datagrams);
  ASSERT_EQ(tags.size(), 1u);
  // The capture time is the given time less the frame's age: 10,000,000 - 250 = 9,999,750
  // microseconds.
  EXPECT_EQ(tags[0].time_us, 9'999'750u);
  EXPECT_EQ(tags[0].width, 320);
  EXPECT_EQ(tags[0].height, 240);
  ASSERT_EQ(tags[0].tags.size(), 1u);
  EXPECT_EQ(tags[0].tags[0].id, 300);
  // The corners come back in another order than the scene lists them: top right first, then top
  // left, bottom left and bottom right. Each may be off by half a pixel.
  const float want[4][2] = {{180, 60}, {100, 60}, {100, 140}, {180, 140}};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(tags[0].tags[0].corners[k].x, want[k][0], 0.5) << k;
    EXPECT_NEAR(tags[0].tags[0].corners[k].y, want[k][1], 0.5) << k;
  }
}

// A station that knows the colours of a magenta and a cyan sphere in view, and its focal.
struct Tracking {
  kelpo::testing::LightScene scene;
  FrameState st;

  explicit Tracking(uint64_t now) : st(now) {
    scene.spheres = {{{-0.1, 0.05, -0.6}, {255, 0, 255}}, {{0.11, -0.04, -0.55}, {0, 255, 255}}};
    scene.exposure = 32;
    std::array<kelpo::optic::ColorEntry, 6> table{};
    table[0] = {150, 15, 255, 32, 245, 32};
    table[1] = {90, 10, 255, 32, 245, 32};
    st.station.memory.colors = table;
    // The focal is taken from the scene that renders the pictures, along with the size it applies
    // to, so the station's camera model fits what it is shown.
    st.station.memory.focal = kelpo::station::Focal{static_cast<float>(scene.fx), scene.width, scene.height};
  }
  CameraFrame frame() { return frame_of(scene.frame(), scene.width, scene.height); }
};

TEST(ProcessFrame, TrackingSendsSightingsOfBothTargets) {
  base::testing::FakeClock clock;
  Tracking t(clock.now_ns());
  // Starting at the highest 32-bit value makes the second frame wrap: the counter is sent first
  // and then raised, giving 0xFFFFFFFF and then 0.
  t.st.sightings_sent = 0xFFFFFFFF;
  std::vector<uint32_t> counters;
  for (int i = 0; i < 2; ++i) {
    const auto out = process_frame(t.st, t.frame(), clock.now_ns(), 2'000'000);
    const auto s = all_of<msg::Sightings>(out.datagrams);
    ASSERT_EQ(out.datagrams.size(), 1u);
    ASSERT_EQ(s.size(), 1u);
    counters.push_back(s[0].counter);
    EXPECT_EQ(s[0].time_us, 2'000'000u);
    ASSERT_EQ(s[0].payload.size(), 63u);
    EXPECT_EQ(s[0].payload[36], 1);  // target 0 present
    EXPECT_EQ(s[0].payload[50], 1);  // target 1 present
    EXPECT_TRUE(t.st.seeing);
  }
  EXPECT_EQ(counters, (std::vector<uint32_t>{0xFFFFFFFF, 0}));
}

// Tag messages count in a field of their own, tag_frames, with the same rule as the sightings:
// send the value, then add one, wrapping to 0.
TEST(ProcessFrame, TagCounterWraps) {
  base::testing::FakeClock clock;
  FrameState st = tag_mode(clock);
  st.tag_frames = 0xFFFFFFFF;
  const auto px = flat(32, 32, 90);
  const auto a = all_of<msg::Tags>(process_frame(st, frame_of(px, 32, 32), clock.now_ns(), 0).datagrams);
  const auto b = all_of<msg::Tags>(process_frame(st, frame_of(px, 32, 32), clock.now_ns(), 0).datagrams);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].counter, 0xFFFFFFFFu);
  EXPECT_EQ(b[0].counter, 0u);
}

TEST(ProcessFrame, FrameRate) {
  base::testing::FakeClock clock(5 * kSecond);
  const uint64_t start = clock.now_ns();
  FrameState st(start);
  const auto px = flat(16, 16, 0);
  // Frames 1/60 s apart: the window closes at the 60th, one second in.
  for (uint64_t k = 1; k <= 60; ++k) {
    // Multiplying before dividing puts frame 60 exactly on start + 1 s. Adding up a rounded step
    // of 16,666,666 ns would end 40 ns short of it.
    process_frame(st, frame_of(px, 16, 16), start + k * kSecond / 60, std::nullopt);
    if (k < 60) {
      EXPECT_EQ(st.fps, 0u) << k;
    }
  }
  EXPECT_EQ(st.fps, 60u);
  EXPECT_EQ(st.fps_frames, 0u);
  // The next window starts at the time of the frame that closed this one, with its count back at
  // zero.
  EXPECT_EQ(st.fps_since, start + kSecond);

  // Five frames in a window of two seconds: 2.5 rounds to 3.
  FrameState slow(start);
  // The first four frames stay inside the first second, so the one at 2000 ms closes the window.
  // The count is divided by the time that really passed, 5 / 2 s, not by a fixed second, which
  // would give 5.
  for (uint64_t at : {200u, 400u, 600u, 800u, 2000u})
    process_frame(slow, frame_of(px, 16, 16), start + at * 1'000'000, std::nullopt);
  EXPECT_EQ(slow.fps, 3u);
}

TEST(ProcessFrame, SeeingOnTheFirstFrameThenOnChange) {
  base::testing::FakeClock clock;
  Tracking t(clock.now_ns());
  const auto dark = flat(t.scene.width, t.scene.height, 10);
  // Gives the state carried by the seeing message, 0 with the targets in view and 1 without, or -1
  // when the frame produced no message.
  auto seeing = [&](bool targets) {
    const auto out = targets ? process_frame(t.st, t.frame(), clock.now_ns(), 0)
                             : process_frame(t.st, frame_of(dark, t.scene.width, t.scene.height), clock.now_ns(), 0);
    if (!out.seeing) return -1;
    return static_cast<int>(std::get<msg::Seeing>(out.seeing->kind).state);
  };
  EXPECT_EQ(seeing(false), 1);  // first frame: always, none seen
  EXPECT_EQ(seeing(false), -1);
  EXPECT_EQ(seeing(true), 0);
  EXPECT_EQ(seeing(true), -1);
  EXPECT_EQ(seeing(false), 1);
  // The remembered value is 0 although the last message carried state 1, so the two cannot be
  // compared directly.
  EXPECT_EQ(t.st.seeing_sent, 0);
}

TEST(ProcessFrame, CaptureTimeAndPendingAsks) {
  base::testing::FakeClock clock;
  // The age is cut to whole microseconds, so 999 ns counts as nothing and 1500 us gives 5,000,000
  // - 1,500 = 4,998,500. An age beyond the clock stops at 0 instead of wrapping the unsigned time,
  // and a missing clock also gives 0.
  const struct {
    std::optional<uint64_t> mono;
    std::chrono::nanoseconds age;
    uint64_t capture;
  } cases[] = {
      {5'000'000, std::chrono::microseconds(1500), 4'998'500},
      {5'000'000, std::chrono::nanoseconds(999), 5'000'000},  // below a microsecond
      {5'000'000, std::chrono::seconds(5), 0},
      {1'000, std::chrono::microseconds(1001), 0},  // older than the clock
      {std::nullopt, std::chrono::microseconds(1), 0},
  };
  for (const auto& c : cases) {
    FrameState st = tag_mode(clock);
    // An ask already waiting in the state leaves with the next frame, and the queue is then empty.
    // The state is new for each case, so no exposure ask joins it.
    st.pending_asks = {Ask::light_off()};
    const auto px = flat(16, 16, 90);
    const auto out = process_frame(st, frame_of(px, 16, 16, c.age), clock.now_ns(), c.mono);
    const auto tags = all_of<msg::Tags>(out.datagrams);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].time_us, c.capture) << c.age.count();
    EXPECT_EQ(out.asks, (std::vector<Ask>{Ask::light_off()}));
    EXPECT_TRUE(st.pending_asks.empty());
  }
}

}  // namespace
