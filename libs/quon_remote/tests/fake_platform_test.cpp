/*
 * Runs the shared platform contract against an in-memory fake in two configurations, then checks
 * details of the fake itself. Captures and audio are driven by hand: a test registers a callback,
 * keeps the returned guard alive, and calls deliver_frames or deliver_audio, which run the
 * callbacks before returning. The callbacks append to local vectors, so results can be compared
 * right after the delivery. Input, clipboard, display and mode tests act through one handle and
 * read the effect back from the fake.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>

#include "base/bytes.hpp"

#include "quon_remote/testing/fake_platform.hpp"
#include "quon_remote/testing/platform_contract.hpp"

namespace {

using namespace quon_remote;
using quon_remote::testing::ContractCase;
using quon_remote::testing::CursorPicture;
using quon_remote::testing::FakeFrame;
using quon_remote::testing::FakePlatform;
using quon_remote::testing::FakePlatformConfig;
using quon_remote::testing::PlatformContract;

// Adapter between the contract suite and the fake. The same shared object is handed out by
// platform() and driven by the other methods, so what the suite starts on the platform is what
// let_run delivers to.
class FakeTarget final : public quon_remote::testing::ContractTarget {
 public:
  explicit FakeTarget(FakePlatformConfig config = {}) : fake_(std::make_shared<FakePlatform>(std::move(config))) {}
  std::shared_ptr<platform::Platform> platform() override { return fake_; }
  // The fake delivers on request, so letting it run means one round of frames and one audio
  // buffer, both finished on return.
  void let_run() override {
    fake_->deliver_frames(1);
    fake_->deliver_audio(1);
  }
  // Returns true whatever the configuration, also for the bare case that is set up without a
  // cursor.
  bool show_cursor_picture(int which) override {
    fake_->show_cursor(CursorPicture::numbered(which));
    return true;
  }
  bool copy_text_elsewhere(const std::string& text) override {
    fake_->copy_text(text);
    return true;
  }

 private:
  std::shared_ptr<FakePlatform> fake_;
};

// Each case carries a factory instead of a target, so state need not pass from one test to the
// next. PrintToStringParamName builds test names from the printed case: the text must be unique
// and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fake, PlatformContract,
                         ::testing::Values(ContractCase{"fake", [] { return std::make_unique<FakeTarget>(); }},
                                           ContractCase{"bare_fake",
                                                        [] {
                                                          // No encoder and none of the optional facilities.
                                                          FakePlatformConfig config;
                                                          config.encoders = {};
                                                          config.has_clipboard = config.has_cursor =
                                                              config.has_virtual_displays = false;
                                                          return std::make_unique<FakeTarget>(config);
                                                        }}),
                         ::testing::PrintToStringParamName());

// ---- the fake's own promises ----

TEST(FakeFrames, PixelsOutsideTheDirtyRectanglesNeverChange) {
  const uint16_t w = 200, h = 120;
  // Starts at 1 because each frame is compared with its predecessor, and k - 1 on an unsigned 0
  // would wrap.
  for (uint64_t k = 1; k < 40; ++k) {
    const FakeFrame before(w, h, k - 1), now(w, h, k);
    const auto dirty = FakeFrame::dirty(w, h, k);
    ASSERT_FALSE(dirty.empty()) << "the blocks move every frame";
    const auto a = before.read_rgb({0, 0, w, h}), b = now.read_rgb({0, 0, w, h});
    size_t changed_inside = 0;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        // Rows follow one another with three bytes a pixel: x 5, y 2 at width 200 starts at (2 *
        // 200 + 5) * 3 = 1215.
        const size_t at = (size_t{y} * w + x) * 3;
        const bool same = std::equal(a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(at + 3),
                                     b.begin() + static_cast<long>(at));
        // Rectangles are half-open: right() and bottom() name the first column and row outside.
        const bool in_dirty = std::any_of(dirty.begin(), dirty.end(), [&](const platform::Rect& r) {
          return x >= r.x && x < r.right() && y >= r.y && y < r.bottom();
        });
        // The promise runs one way. A changed pixel must be covered by a rectangle, but a covered
        // pixel may stay the same.
        if (!in_dirty) {
          ASSERT_TRUE(same) << "frame " << k << " pixel " << x << "," << y;
        }
        if (in_dirty && !same) ++changed_inside;
      }
    }
    // Without this, a picture that stood still would satisfy the check above.
    EXPECT_GT(changed_inside, 0u) << "frame " << k;
  }
}

TEST(FakeFrames, HaveTextLikeMarksAndReadConsistently) {
  const FakeFrame f(320, 200, 5);
  // The upper half carries both marks and background, like lines of text.
  std::set<std::array<uint8_t, 3>> colours;
  for (uint32_t y = 20; y < 60; ++y) {
    for (uint32_t x = 30; x < 200; ++x) colours.insert(f.pixel(x, y));
  }
  EXPECT_TRUE(colours.count({220, 220, 210}));
  EXPECT_TRUE(colours.count({40, 44, 52}));

  // The last pixel of a 9 x 4 rectangle at (17, 23) is (25, 26), so its colour must be the final
  // three bytes. This catches swapped axes and a wrong row length.
  const auto part = f.read_rgb({17, 23, 9, 4});
  ASSERT_EQ(part.size(), 9u * 4u * 3u);
  const auto p = f.pixel(17 + 8, 23 + 3);
  EXPECT_TRUE(std::equal(p.begin(), p.end(), part.end() - 3));
  // Beyond the frame reads as zero, never out of bounds.
  const auto edge = f.read_rgb({318, 198, 4, 4});
  // The result keeps the requested size, 4 * 4 * 3 = 48 bytes, though just two columns and two
  // rows lie inside the frame.
  ASSERT_EQ(edge.size(), 48u);
  EXPECT_EQ(edge[3 * 3], 0);  // (321, 198)
}

TEST(FakePlatform, CapturesScaleAndReportTheFirstFrameAsWhole) {
  FakePlatform fake;
  // Declared before the guards, so it is destroyed after them and outlives the captures that write
  // to it.
  std::vector<platform::CapturedFrame> got;
  auto g1 = fake.start_capture(1, {640, 360, 60, false}, [&](const auto& f) { got.push_back(f); });
  auto g2 = fake.start_capture(2, {0, 0, 30, true}, [&](const auto& f) { got.push_back(f); });
  ASSERT_TRUE(g1 && g2);
  EXPECT_EQ(fake.capture_options(2), (std::vector<platform::CaptureOptions>{{0, 0, 30, true}}));
  // Puts the cursor on display 2, whose capture also asks for it through show_cursor. The capture
  // of display 1 meets neither condition.
  fake.move_cursor(platform::CursorPos{2, 0.5f, 0.5f});
  // Two rounds for two captures make four frames. They arrive round by round, so indices 0 and 2
  // belong to the first capture, and 1 to the second.
  EXPECT_EQ(fake.deliver_frames(2), 4u);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].image->width(), 640);
  EXPECT_EQ(got[1].image->width(), 1280) << "0 asks for the display's own size";
  // An empty list on a first frame means the whole picture is new, not that nothing changed.
  EXPECT_TRUE(got[0].dirty.empty());
  EXPECT_FALSE(got[2].dirty.empty());
  EXPECT_FALSE(got[0].cursor);
  EXPECT_TRUE(got[1].cursor);

  // A capture whose display disappears delivers nothing more.
  auto v = fake.virtual_displays();
  auto added = v->add(800, 600, 0, "Quonix 1");
  ASSERT_TRUE(added);
  auto g3 = fake.start_capture(added->id, {}, [&](const auto& f) { got.push_back(f); });
  ASSERT_TRUE(g3);
  // g3 is still held here, so the drop from three running captures to two comes from the removal
  // alone.
  v->remove(added->id);
  EXPECT_EQ(fake.deliver_frames(1), 2u);
}

TEST(FakePlatform, NoiseChangesEveryFrameWithinItsAreaAndIsReportedUntilItStops) {
  FakePlatform fake;
  // Ends up with five frames: 0 is plain, 1 and 2 carry noise, 3 is the first without it and 4 is
  // settled again.
  std::vector<platform::CapturedFrame> got;
  auto g = fake.start_capture(1, {640, 360, 30, false}, [&](const auto& f) { got.push_back(f); });
  ASSERT_TRUE(g);
  fake.deliver_frames(1);
  fake.set_noise(platform::Rect{600, 300, 100, 100});  // reaches past the frame: clipped to 40 x 60
  fake.deliver_frames(2);
  fake.set_noise(std::nullopt);
  fake.deliver_frames(2);
  ASSERT_EQ(got.size(), 5u);
  const platform::Rect area{600, 300, 40, 60};
  // Looks for an exact match, so the clipped area has to be listed as its own rectangle; one
  // merged into a larger rectangle would not count.
  auto has = [](const std::vector<platform::Rect>& d, const platform::Rect& r) {
    return std::find(d.begin(), d.end(), r) != d.end();
  };
  EXPECT_TRUE(has(got[1].dirty, area));
  EXPECT_TRUE(has(got[2].dirty, area));
  EXPECT_TRUE(has(got[3].dirty, area)) << "where the noise was changes back";
  EXPECT_FALSE(has(got[4].dirty, area));
  EXPECT_NE(got[1].image->read_rgb(area), got[2].image->read_rgb(area));
  // Holds because the underlying picture is the same in this area in frames 0 and 3.
  EXPECT_EQ(got[3].image->read_rgb(area), got[0].image->read_rgb(area));
  // Outside the area the noise changes nothing.
  const platform::Rect left{0, 300, 600, 60};
  // Compares with a frame built directly with number 1, which also fixes that a capture numbers
  // its frames from 0.
  EXPECT_EQ(got[1].image->read_rgb(left), FakeFrame(640, 360, 1).read_rgb(left));
}

TEST(FakePlatform, AGuardDroppedInsideItsOwnCallbackStopsIt) {
  FakePlatform fake;
  int calls = 0;
  // The callback needs the guard before start_capture has returned it, so it refers to this empty
  // slot, which is filled before the first delivery.
  std::optional<platform::Guard> guard;
  auto g = fake.start_capture(1, {64, 64, 30, false}, [&](const auto&) {
    ++calls;
    // Ends the capture while the fake is still inside this very call, so delivery has to cope with
    // a capture that goes away under it.
    guard.reset();
  });
  ASSERT_TRUE(g);
  // Moving hands the stop over to the slot. Left in g, the guard would survive the reset and all
  // three rounds would reach the callback.
  guard.emplace(std::move(*g));
  fake.deliver_frames(3);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fake.running_captures(), 0u);
}

TEST(FakePlatform, EncoderMarksKeysAndCarriesTheBitRate) {
  FakePlatform fake;
  auto enc = fake.new_encoder(platform::Codec::H264, 320, 200, 30, 1'000'000);
  ASSERT_TRUE(enc);
  // f1 is encoded twice, once without and once with a key request, so the key flag of the second
  // result comes from the request and not from the picture.
  const FakeFrame f0(320, 200, 0), f1(320, 200, 1);
  auto a = (*enc)->encode(f0, false);
  auto b = (*enc)->encode(f1, false);
  (*enc)->set_bitrate(250'000);
  auto c = (*enc)->encode(f1, true);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->is_key) << "the first frame is a key frame";
  EXPECT_FALSE(b->is_key);
  EXPECT_TRUE(c->is_key);
  // The fake's packet ends in the current bit rate as four little-endian bytes. The rate was
  // changed before this packet, so it shows 250,000 and not the starting 1,000,000.
  EXPECT_EQ(base::load_le<uint32_t>(c->data.data() + c->data.size() - 4), 250'000u);
  EXPECT_EQ(fake.new_encoder(platform::Codec::Av1, 320, 200, 30, 1).error().message,
            "Av1 no tiene compresor en el banco de pruebas");
}

TEST(FakePlatform, InputIsRecordedAndHeldStateReleased) {
  FakePlatform fake;
  // Two sinks on one fake: held state belongs to a sink, while held_keys() merges them and lists a
  // key held by both once.
  auto a = fake.input();
  auto b = fake.input();
  a->button(1, 0, true, 0.25f, 0.5f);
  a->key(225, true);  // left shift
  a->key(4, true);
  a->key(4, false);
  b->key(225, true);
  a->mouse_move(1, 1.5f, 0.25f);
  a->text("ñ");
  EXPECT_EQ(fake.held_buttons(), (std::vector<uint8_t>{0}));
  EXPECT_EQ(fake.held_keys(), (std::vector<uint16_t>{225}));
  a->release_all();
  EXPECT_TRUE(fake.held_buttons().empty());
  EXPECT_EQ(fake.held_keys(), (std::vector<uint16_t>{225})) << "the other sink still holds shift";
  b->release_all();
  EXPECT_TRUE(fake.held_keys().empty());

  const auto events = fake.input_events();
  // Seven events come from the calls before the releases, in call order across both sinks, and the
  // two release_all calls together add two.
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events[0], msg::InputMsg(msg::input_msg::Button{1, 0.25f, 0.5f, msg::MouseButton::Primary, true}));
  // The log keeps the raw 1.5; clamping applies to the pointer position alone.
  EXPECT_EQ(events[5], msg::InputMsg(msg::input_msg::Move{1, 1.5f, 0.25f}));
  EXPECT_EQ(events[6], msg::InputMsg(msg::input_msg::Text{"ñ"}));
  // Moving the pointer through the sink moves the host pointer, clamped to the display.
  EXPECT_EQ(fake.cursor()->position(), (platform::CursorPos{1, 1.0f, 0.25f}));
}

TEST(FakePlatform, ClipboardIgnoresWhatWasThereAndWhatItWroteItself) {
  FakePlatform fake;
  fake.copy_text("antes");
  auto clip = fake.clipboard();
  EXPECT_EQ(clip->poll(), std::nullopt) << "the text present when polling starts is not reported";
  // Were this text returned by poll, a caller forwarding polled text would send it back to where
  // it came from.
  clip->set("del teléfono");
  EXPECT_EQ(fake.clipboard_text(), "del teléfono");
  EXPECT_EQ(clip->poll(), std::nullopt) << "its own write is not reported back";
  fake.copy_text("copiado");
  EXPECT_EQ(clip->poll(), std::optional<std::string>("copiado"));
}

TEST(FakePlatform, VirtualDisplaysKeepToTheLimits) {
  FakePlatformConfig config;
  config.max_virtual = 1;
  config.arrange_result = false;
  FakePlatform fake(config);
  auto v = fake.virtual_displays();
  // The argument is a limit on all displays together, so the two physical ones count against it: 2
  // is full, 3 leaves room for one.
  EXPECT_FALSE(v->can_add(2)) << "two displays already take the phone's limit";
  EXPECT_TRUE(v->can_add(3));
  auto a = v->add(1280, 720, 0, "Quonix 1");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->managed);
  EXPECT_EQ(fake.displays().back().refresh_hz, 60);
  // The argument leaves plenty of room here; the refusal comes from max_virtual, which the first
  // added display has used up.
  EXPECT_FALSE(v->can_add(10));
  EXPECT_FALSE(v->add(1280, 720, 0, "Quonix 2"));
  const std::vector<platform::PlacedDisplay> placed = {{a->id, 0.1f, 0.0f, 0.5f, 0.3f}};
  EXPECT_FALSE(v->arrange(placed));
  // The request is recorded even though the configuration makes arrange report failure.
  EXPECT_EQ(fake.arrangements(), (std::vector<std::vector<platform::PlacedDisplay>>{placed}));
  v->remove(1);  // a physical display is not removed
  EXPECT_EQ(fake.displays().size(), 3u);
}

TEST(FakePlatform, ModeRestoresCountOnlyRealChanges) {
  FakePlatform fake;
  fake.restore_display_modes();
  EXPECT_EQ(fake.mode_restores(), 0u);
  EXPECT_FALSE(fake.set_physical_mode(1, 800, 600)) << "not one of its modes";
  ASSERT_TRUE(fake.set_physical_mode(1, 1280, 720));
  // The second change must not replace the remembered mode: after 1920, 1280 and 2560 wide,
  // restoring leads back to 1920 and counts once.
  ASSERT_TRUE(fake.set_physical_mode(1, 2560, 1440));
  fake.restore_display_modes();
  EXPECT_EQ(fake.mode_restores(), 1u);
  EXPECT_EQ(fake.displays().front().width, 1920u) << "the mode before the first change comes back";
  fake.restore_display_modes();
  EXPECT_EQ(fake.mode_restores(), 1u);
}

TEST(FakePlatform, AudioIsAContinuous440HzSineIn5MsBuffers) {
  FakePlatform fake;
  std::vector<float> left;
  std::vector<uint64_t> stamps;
  auto guard = fake.start_audio([&](std::span<const float> s, uint64_t pts) {
    // 480 interleaved stereo samples are 240 per channel, which is 5 ms at 48,000 Hz. A failed
    // assertion here leaves just the callback, not the test.
    ASSERT_EQ(s.size(), 480u);
    for (size_t i = 0; i < s.size(); i += 2) {
      ASSERT_EQ(s[i], s[i + 1]);
      left.push_back(s[i]);
    }
    stamps.push_back(pts);
  });
  ASSERT_TRUE(guard);
  EXPECT_EQ(fake.deliver_audio(4), 4u);
  EXPECT_EQ(stamps, (std::vector<uint64_t>{1'000'000, 1'005'000, 1'010'000, 1'015'000}));
  ASSERT_EQ(left.size(), 960u);
  for (size_t n = 0; n < left.size(); ++n) {
    // n runs on over all four buffers, so a phase restarting at a buffer edge, such as n = 240,
    // would show as a mismatch.
    const double want = 0.25 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(n) / 48000.0);
    ASSERT_NEAR(left[n], want, 1e-6) << n;
  }
  EXPECT_EQ(fake.os(), platform::HostOs::Linux);
}

}  // namespace
