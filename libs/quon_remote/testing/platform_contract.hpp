/*
 * Runs one platform object through its interface and checks what comes back: displays and their
 * modes, captures, encoders, cursor, clipboard, audio and input. SetUp builds a target from the
 * case's factory for each test and takes its platform. Captures and audio push into mutex-guarded
 * records shared with their callbacks, while the test thread drives the target with let_run until
 * enough has arrived, then drops the guard and checks that nothing more comes. Features a platform
 * may lack, such as a clipboard or virtual displays, skip their tests instead of failing them.
 */
#pragma once
// What every platform must do for the phone link, as a GoogleTest suite any platform can be run against.
// A test program includes this header in exactly one source file and instantiates the suite with factories of
// its targets:
//
//   INSTANTIATE_TEST_SUITE_P(Fake, PlatformContract,
//                            ::testing::Values(quon_remote::testing::ContractCase{"fake", make_fake_target}));
//
// A target wraps one platform object and the few things a test cannot ask of the interface itself: letting
// captures run, changing the pointer's picture, copying text as another program. A target that cannot do one
// of these answers false, and the tests that need it are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/until.hpp"
#include "quon_remote/platform.hpp"
#include "quon_remote/testing/contract_target.hpp"

namespace quon_remote::testing {

class PlatformContract : public ::testing::TestWithParam<ContractCase> {
 protected:
  // A fatal failure here keeps the test body from running, which is why the tests use target_ and
  // p_ without checking them.
  void SetUp() override {
    target_ = GetParam().make();
    ASSERT_TRUE(target_);
    p_ = target_->platform();
    ASSERT_TRUE(p_);
  }

  // An id no display of the platform has.
  uint32_t unknown_display() {
    // Starts high and counts up past taken ids: were 0x7FFF0000 in use, the answer would be
    // 0x7FFF0001. The list is read once, so a display that appears later is not considered.
    uint32_t id = 0x7FFF'0000;
    const auto list = p_->displays();
    while (std::any_of(list.begin(), list.end(), [&](const platform::DisplayInfo& d) { return d.id == id; })) ++id;
    return id;
  }

  // Frames collected by a capture callback.
  struct Frames {
    std::mutex mu;
    std::vector<platform::CapturedFrame> got;
    size_t size() {
      std::lock_guard lock(mu);
      return got.size();
    }
  };

  // The callback holds its own share of the record, so the record lives as long as the platform
  // keeps the callback, even after a test has returned early on a failed assertion.
  platform::FrameCallback collect(std::shared_ptr<Frames> into) {
    return [into](const platform::CapturedFrame& f) {
      std::lock_guard lock(into->mu);
      into->got.push_back(f);
    };
  }

  // Lets the target run until `done` holds (the limit only guards against a hang).
  void run_until(const std::function<bool()>& done) {
    // Running out of time is not reported to the caller, so each test asserts its condition again
    // after the call.
    const auto end = std::chrono::steady_clock::now() + base::testing::kUntilLimit;
    while (!done() && std::chrono::steady_clock::now() < end) target_->let_run();
  }

  std::unique_ptr<ContractTarget> target_;
  // Declared after target_, so it is destroyed first: the fixture gives up its share of the
  // platform before the target goes.
  std::shared_ptr<platform::Platform> p_;
};

TEST_P(PlatformContract, DisplaysAreWellFormed) {
  const auto list = p_->displays();
  std::set<uint32_t> ids;
  int mains = 0;
  for (const auto& d : list) {
    EXPECT_TRUE(ids.insert(d.id).second) << "display id " << d.id << " twice";
    EXPECT_LE(d.is_virtual, 1) << "a platform answers only 0 or 1";
    EXPECT_GT(d.refresh_hz, 0) << d.name;
    EXPECT_GT(d.width, 0u) << d.name;
    EXPECT_GT(d.height, 0u) << d.name;
    mains += d.is_main ? 1 : 0;
  }
  // None is accepted as well as one, so an empty list passes this test.
  EXPECT_LE(mains, 1);
  EXPECT_FALSE(p_->host_name().empty());
  const auto os = p_->os();
  EXPECT_TRUE(os == platform::HostOs::Mac || os == platform::HostOs::Windows || os == platform::HostOs::Linux);
}

TEST_P(PlatformContract, CaptureDeliversFramesOfTheAskedSizeUntilTheGuardGoes) {
  const auto list = p_->displays();
  if (list.empty()) GTEST_SKIP() << "no display";
  auto frames = std::make_shared<Frames>();
  auto guard = p_->start_capture(list.front().id, platform::CaptureOptions{320, 200, 30, false}, collect(frames));
  ASSERT_TRUE(guard) << guard.error().message;
  run_until([&] { return frames->size() >= 3; });
  ASSERT_GE(frames->size(), 3u);

  {
    // The capture is still running, so the lock keeps the vector from growing under the loop. The
    // block ends before the guard is released: a callback waiting for this mutex could otherwise
    // hold up the stop.
    std::lock_guard lock(frames->mu);
    for (const auto& f : frames->got) {
      ASSERT_TRUE(f.image);
      EXPECT_EQ(f.image->width(), 320);
      EXPECT_EQ(f.image->height(), 200);
      for (const auto& r : f.dirty) {
        EXPECT_LE(r.right(), 320u);
        EXPECT_LE(r.bottom(), 200u);
      }
      EXPECT_EQ(f.image->read_rgb({0, 0, 320, 200}).size(), 320u * 200u * 3u);
      // Rows must come tightly packed, three bytes a pixel and no padding: 7 x 5 pixels give
      // exactly 105 bytes, although a row of 21 bytes is not a multiple of four.
      EXPECT_EQ(f.image->read_rgb({10, 20, 7, 5}).size(), 7u * 5u * 3u);
      // An empty rectangle reads as no bytes at all.
      EXPECT_TRUE(f.image->read_rgb({10, 20, 0, 5}).empty());
      EXPECT_TRUE(f.image->read_rgb({10, 20, 7, 0}).empty());
    }
  }

  guard = platform::Guard();  // releasing the guard stops the capture
  // Counted after the release, so frames delivered up to that moment are allowed; the five runs
  // that follow must add none.
  const size_t stopped_at = frames->size();
  for (int i = 0; i < 5; ++i) target_->let_run();
  EXPECT_EQ(frames->size(), stopped_at);
}

TEST_P(PlatformContract, EncodersNeverListTilesAndMakeKeyFramesOnRequest) {
  const auto codecs = p_->encoders();
  EXPECT_EQ(std::count(codecs.begin(), codecs.end(), platform::Codec::Tiles), 0);
  // Tiles must be refused with an error that carries a text. This part comes before the skip
  // below, so it also runs on a platform without encoders or displays.
  auto tiles = p_->new_encoder(platform::Codec::Tiles, 320, 200, 30, 2'000'000);
  ASSERT_FALSE(tiles);
  EXPECT_FALSE(tiles.error().message.empty());

  const auto list = p_->displays();
  if (codecs.empty() || list.empty()) GTEST_SKIP() << "no encoder or no display";
  auto frames = std::make_shared<Frames>();
  auto guard = p_->start_capture(list.front().id, platform::CaptureOptions{320, 200, 30, false}, collect(frames));
  ASSERT_TRUE(guard) << guard.error().message;
  run_until([&] { return frames->size() >= 2; });
  ASSERT_GE(frames->size(), 2u);
  // Copies of the image pointers keep both pictures alive outside the lock. The capture goes on
  // during the encoding and may reallocate the vector, so references into it would not do.
  std::shared_ptr<const platform::FrameImage> a, b;
  {
    std::lock_guard lock(frames->mu);
    a = frames->got[0].image;
    b = frames->got[1].image;
  }

  for (const auto codec : codecs) {
    auto enc = p_->new_encoder(codec, 320, 200, 30, 2'000'000);
    ASSERT_TRUE(enc) << enc.error().message;
    EXPECT_EQ((*enc)->codec(), codec);
    auto first = (*enc)->encode(*a, true);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->is_key);
    EXPECT_FALSE(first->data.empty());
    (*enc)->set_bitrate(500'000);
    // A second frame could normally build on the first; being a key frame here shows that the
    // request is honoured in mid-stream too, right after a change of bitrate.
    auto forced = (*enc)->encode(*b, true);
    ASSERT_TRUE(forced) << forced.error().message;
    EXPECT_TRUE(forced->is_key);
  }
}

// A frame no platform made: encoders must refuse it with a text, not crash on it.
class ForeignFrame final : public platform::FrameImage {
 public:
  uint16_t width() const override { return 320; }
  uint16_t height() const override { return 200; }
  std::vector<uint8_t> read_rgb(platform::Rect r) const override { return std::vector<uint8_t>(size_t{r.w} * r.h * 3); }
  // Holds a const ForeignFrame*, so an any_cast to another type finds nothing. An encoder has to
  // handle that case before it touches a native picture.
  std::any as_any() const override { return this; }
};

TEST_P(PlatformContract, EncodersRefuseFramesOfAnotherPlatform) {
  const auto codecs = p_->encoders();
  if (codecs.empty()) GTEST_SKIP() << "no encoder";
  auto enc = p_->new_encoder(codecs.front(), 320, 200, 30, 2'000'000);
  ASSERT_TRUE(enc) << enc.error().message;
  auto r = (*enc)->encode(ForeignFrame{}, true);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
}

TEST_P(PlatformContract, UnknownDisplaysAreNotFatal) {
  const uint32_t gone = unknown_display();
  auto cap = p_->start_capture(gone, platform::CaptureOptions{320, 200, 30, false}, [](const auto&) {});
  ASSERT_FALSE(cap);
  EXPECT_FALSE(cap.error().message.empty());
  EXPECT_TRUE(p_->physical_modes(gone).empty());
  EXPECT_FALSE(p_->set_physical_mode(gone, 1280, 720));
  if (auto v = p_->virtual_displays()) {
    EXPECT_FALSE(v->set_mode(gone, 1280, 720));
    // Neither this nor the mouse move below returns a result; the test only requires that they
    // come back.
    v->remove(gone);
  }
  auto in = p_->input();
  ASSERT_TRUE(in);
  in->mouse_move(gone, 0.5f, 0.5f);
}

TEST_P(PlatformContract, RestoreWithoutAChangeDoesNothing) {
  const auto before = p_->displays();
  p_->restore_display_modes();
  EXPECT_EQ(p_->displays(), before);
}

TEST_P(PlatformContract, PhysicalModesChangeAndComeBack) {
  for (const auto& d : p_->displays()) {
    if (d.is_virtual != 0) continue;
    const auto modes = p_->physical_modes(d.id);
    auto other = std::find_if(modes.begin(), modes.end(), [&](const platform::DisplayMode& m) {
      // Only the size counts, since set_physical_mode takes no refresh rate: a mode that differs
      // in nothing else would give no change to observe.
      return m.width != d.width || m.height != d.height;
    });
    if (other == modes.end()) continue;
    ASSERT_TRUE(p_->set_physical_mode(d.id, other->width, other->height));
    auto now = p_->displays();
    auto it = std::find_if(now.begin(), now.end(), [&](const auto& x) { return x.id == d.id; });
    // The display must keep its id across the change of mode, or a client could no longer refer to
    // it.
    ASSERT_NE(it, now.end());
    EXPECT_EQ(it->width, other->width);
    EXPECT_EQ(it->height, other->height);
    p_->restore_display_modes();
    now = p_->displays();
    it = std::find_if(now.begin(), now.end(), [&](const auto& x) { return x.id == d.id; });
    ASSERT_NE(it, now.end());
    EXPECT_EQ(it->width, d.width);
    EXPECT_EQ(it->height, d.height);
    // One display that changes and comes back is enough; the skip below is reached only when none
    // had another size to offer.
    return;
  }
  GTEST_SKIP() << "no physical display offers a second mode";
}

TEST_P(PlatformContract, CursorPicturesComeOnceAndKeepTheirNumber) {
  auto cursor = p_->cursor();
  if (!cursor) GTEST_SKIP() << "no cursor source";
  if (!target_->show_cursor_picture(0)) GTEST_SKIP() << "the target cannot change the pointer";
  // The first poll reports the current picture even though nothing came before it. From here on
  // each poll is checked against the one before, so an extra call would swallow a change.
  auto first = cursor->poll();
  ASSERT_TRUE(first);
  EXPECT_GE(first->shape, 1u);
  EXPECT_FALSE(cursor->poll()) << "an unchanged pointer gives nothing the second time";

  ASSERT_TRUE(target_->show_cursor_picture(1));
  auto second = cursor->poll();
  ASSERT_TRUE(second);
  EXPECT_NE(second->shape, first->shape);
  EXPECT_NE(second->png, first->png);

  ASSERT_TRUE(target_->show_cursor_picture(0));
  auto again = cursor->poll();
  ASSERT_TRUE(again) << "a picture shown again after another is given again";
  EXPECT_EQ(again->shape, first->shape);
  EXPECT_EQ(again->png, first->png);
  EXPECT_FALSE(cursor->poll());
}

TEST_P(PlatformContract, ClipboardReportsAChangeOnce) {
  auto clip = p_->clipboard();
  if (!clip) GTEST_SKIP() << "no clipboard";
  (void)clip->poll();  // whatever was there before
  if (!target_->copy_text_elsewhere("hola, teléfono")) GTEST_SKIP() << "the target cannot copy text";
  std::optional<std::string> got;  // a real platform may hear of the new owner a while later
  // The result is stored inside the condition because a change is handed out once: polling again
  // after the wait would find nothing.
  base::testing::until([&] { return (got = clip->poll()).has_value(); });
  EXPECT_EQ(got, std::optional<std::string>("hola, teléfono"));
  EXPECT_EQ(clip->poll(), std::nullopt);
}

TEST_P(PlatformContract, VirtualDisplaysComeAndGo) {
  auto v = p_->virtual_displays();
  if (!v) GTEST_SKIP() << "no virtual displays";
  EXPECT_FALSE(v->can_add(0)) << "a phone that takes no display takes no new one";
  if (!v->can_add(16)) GTEST_SKIP() << "no room for another virtual display";
  auto added = v->add(1280, 720, 0, "Quonix 1");
  ASSERT_TRUE(added) << added.error().message;
  const uint32_t id = added->id;

  // Reads the list afresh on each call, so it sees mode changes and removals, and returns a copy
  // because the list it searched is gone afterwards.
  auto find = [&](uint32_t wanted) -> std::optional<platform::DisplayInfo> {
    for (const auto& d : p_->displays()) {
      if (d.id == wanted) return d;
    }
    return std::nullopt;
  };
  auto d = find(id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->is_virtual, 1);
  EXPECT_EQ(d->width, 1280u);
  EXPECT_EQ(d->height, 720u);
  EXPECT_FALSE(p_->set_physical_mode(id, 1280, 720)) << "a virtual display is not a physical one";
  EXPECT_TRUE(p_->physical_modes(id).empty());

  EXPECT_TRUE(v->set_mode(id, 1920, 1080));
  d = find(id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 1920u);
  EXPECT_EQ(d->height, 1080u);

  v->remove(id);
  EXPECT_FALSE(find(id));
}

TEST_P(PlatformContract, AudioArrivesAsInterleavedStereoUntilTheGuardGoes) {
  struct Got {
    std::mutex mu;
    std::vector<size_t> sizes;
    std::vector<uint64_t> stamps;
  };
  auto got = std::make_shared<Got>();
  auto guard = p_->start_audio([got](std::span<const float> samples, uint64_t pts) {
    std::lock_guard lock(got->mu);
    got->sizes.push_back(samples.size());
    got->stamps.push_back(pts);
  });
  if (!guard) {
    // A platform may have no system audio to offer, but it must say why.
    EXPECT_FALSE(guard.error().message.empty());
    GTEST_SKIP() << "no system audio: " << guard.error().message;
  }
  auto count = [&] {
    std::lock_guard lock(got->mu);
    return got->sizes.size();
  };
  run_until([&] { return count() >= 3; });
  ASSERT_GE(count(), 3u);
  guard = platform::Guard();
  const size_t stopped_at = count();
  for (int i = 0; i < 5; ++i) target_->let_run();
  EXPECT_EQ(count(), stopped_at);

  // Taken only after the last count(), which locks the same mutex; std::mutex must not be locked
  // twice by one thread.
  std::lock_guard lock(got->mu);
  for (size_t i = 0; i < got->sizes.size(); ++i) {
    EXPECT_GT(got->sizes[i], 0u);
    EXPECT_EQ(got->sizes[i] % 2, 0u) << "left and right samples come in pairs";
    if (i > 0) {
      // Two blocks may share a time stamp, but time must not run backwards.
      EXPECT_GE(got->stamps[i], got->stamps[i - 1]);
    }
  }
}

// Beyond the sink being there, nothing is asserted: passing means that each call returned, whether
// given positions outside 0 to 1, NaN, infinities, odd button and key numbers or empty text.
TEST_P(PlatformContract, InputSinkTakesAnyValues) {
  auto in = p_->input();
  ASSERT_TRUE(in);
  const auto list = p_->displays();
  const uint32_t d = list.empty() ? 0 : list.front().id;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  in->mouse_move(d, -3.0f, 7.0f);
  in->mouse_move(d, nan, inf);
  in->button(d, 4, true, 0.5f, 0.5f);
  in->button(d, 4, false, 0.5f, 0.5f);
  in->button(d, 200, true, nan, 0.5f);
  in->scroll(d, true, 0.5f, 0.5f, inf, -inf);
  in->scroll(d, false, 0.5f, 0.5f, 0.0f, -3.0f);
  in->key(0xFFFF, true);
  in->key(0, false);
  in->text("");
  in->text("ñandú 🦤");
  in->release_all();
  // The second call comes with nothing pressed in between and must be harmless.
  in->release_all();
}

TEST_P(PlatformContract, CallableFromSeveralThreadsAtOnce) {
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The other captures
    // are references, valid because the threads are joined before the locals go.
    threads.emplace_back([&, t] {
      auto cursor = p_->cursor();
      auto clip = p_->clipboard();
      for (int i = 0; i < 200; ++i) {
        const auto list = p_->displays();
        (void)p_->encoders();
        (void)p_->host_name();
        // Adding t spreads the threads over the displays: with three of them, the first round asks
        // for indices 0, 1, 2 and 0.
        if (!list.empty()) (void)p_->physical_modes(list[static_cast<size_t>(i + t) % list.size()].id);
        if (cursor) (void)cursor->position();
        if (clip) (void)clip->poll();
        calls.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads of 200 rounds each; a full count shows that no thread left its loop early.
  EXPECT_EQ(calls.load(), 800);
}

}  // namespace quon_remote::testing
