// Screen capture on the GNOME session of the "mutter" fixture: a GTK window's colour in the frames of our own
// virtual monitor and of Mutter's own Meta-0, no frame while nothing changes, the changed area of a change, and a
// capture's stop while its stream's thread is waking it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "quon_os/mutter/capture.hpp"
#include "quon_os/mutter/tests/mutter_fixture.hpp"
#include "quon_os/mutter/vdisplay.hpp"
#include "quon_os/screen.hpp"
#include "quon_os/testing/wayland.hpp"
#include "quon_os/vdisplay.hpp"

namespace {

using namespace std::chrono_literals;
using base::testing::until;
using quon_os::capture::FrameInfo;
using quon_os::capture::PixelBuffer;
using quon_os::capture::RectF;

// Frames a capture delivered: how many, and the newest. Older ones are let go, as a consumer does: the capture
// hands out a few buffers at a time and delivers nothing while every one of them is held.
struct Frames {
  std::mutex mu;
  size_t count = 0;
  std::pair<std::shared_ptr<const PixelBuffer>, FrameInfo> newest;
  size_t size() {
    std::lock_guard lock(mu);
    return count;
  }
  std::pair<std::shared_ptr<const PixelBuffer>, FrameInfo> last() {
    std::lock_guard lock(mu);
    return newest;
  }
};

// Whether the pixel at (x, y) is 0xRRGGBB within ±2 levels on each channel.
bool shows(const PixelBuffer& b, uint32_t x, uint32_t y, uint32_t rgb) {
  const uint8_t* p = b.data() + size_t{y} * b.stride() + size_t{x} * 4;
  const int want[3] = {int(rgb & 0xFF), int((rgb >> 8) & 0xFF), int((rgb >> 16) & 0xFF)};  // B, G, R
  for (int i = 0; i < 3; ++i)
    if (std::abs(int(p[i]) - want[i]) > 2) return false;
  return true;
}

class MutterCapture : public quon_os::testing::MutterTest {
 protected:
  std::unique_ptr<quon_os::screen::Capture> start(uint32_t display, uint32_t w, uint32_t h) {
    quon_os::capture::Options o;
    o.width = w;
    o.height = h;
    o.fps = 30;
    return quon_os::screen::start(display, o, [f = frames_](auto buffer, const FrameInfo& info) {
      std::lock_guard lock(f->mu);
      ++f->count;
      f->newest = {std::move(buffer), info};
    });
  }
  // Waits until the newest frame shows `rgb` at (x, y) of the frame. `again`, when given, is done once a second
  // meanwhile: Mutter 43 in this headless session records no frame for about one change of a monitor in six (of
  // its own monitor, whatever the pointer mode), and only the next change brings the picture up to date.
  bool newest_shows(uint32_t x, uint32_t y, uint32_t rgb, const std::function<void()>& again = {}) {
    auto next = std::chrono::steady_clock::now() + 1s;
    return until([&] {
      if (again && std::chrono::steady_clock::now() > next) {
        again();
        next += 1s;
      }
      return frames_->size() > 0 && shows(*frames_->last().first, x, y, rgb);
    });
  }
  std::shared_ptr<Frames> frames_ = std::make_shared<Frames>();
};

TEST_F(MutterCapture, OurMonitorShowsTheWindowAndSendsAFrameOnlyForAChange) {
  const auto id = quon_os::vdisplay::create(1920, 1080, false, 60, "Quonix 1");
  ASSERT_TRUE(id);
  const auto window = window_on(*id, 0x20C060);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->width(), 1920u);
  EXPECT_EQ(window->height(), 1080u);

  auto capture = start(*id, 960, 540);
  ASSERT_TRUE(capture->wait_started(quon_os::capture::kStartTimeout));
  ASSERT_TRUE(newest_shows(480, 270, 0x20C060));
  EXPECT_EQ(frames_->last().first->width(), 960u);
  EXPECT_EQ(frames_->last().first->height(), 540u);

  // Nothing changes: nothing comes.
  std::this_thread::sleep_for(500ms);
  const size_t still = frames_->size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(frames_->size(), still) << "frames of a still monitor";

  // A rectangle of the window changes: one frame shows it, with its area when Mutter sends damage.
  window->rect(200, 100, 300, 200, 0xC02040);
  ASSERT_TRUE(newest_shows(175, 100, 0xC02040));  // (350, 200) of the monitor, halved
  EXPECT_TRUE(shows(*frames_->last().first, 700, 400, 0x20C060));
  const auto rects = frames_->last().second.rects;
  ASSERT_FALSE(rects.empty());
  if (quon_os::mutter::vdisplay::stream_of(*id)->damage_offered()) {
    for (const RectF& r : rects) EXPECT_LT(r.w * r.h, 960.0 * 540 / 2) << "a changed area, not the whole frame";
  } else {
    EXPECT_EQ(rects.front(), (RectF{0, 0, 960, 540})) << "without damage metadata the whole frame changed";
  }
  capture.reset();
  quon_os::vdisplay::destroy(*id);
}

TEST_F(MutterCapture, AMonitorOfMutterItselfIsCapturedThroughAScreenCastOfItsOwn) {
  const uint32_t meta0 = quon_os::display::main_id();
  ASSERT_NE(meta0, 0u);
  quon_os::testing::WaylandWindow window(0x3050A0, 10, 10);
  ASSERT_TRUE(window.wait_ready());
  auto capture = start(meta0, 0, 0);
  ASSERT_TRUE(capture->wait_started(quon_os::capture::kStartTimeout));
  ASSERT_TRUE(newest_shows(960, 540, 0x3050A0, [&] { window.colour(0x3050A0); })) << [&] {
    if (frames_->size() == 0) return std::string("no frame");
    const auto& b = *frames_->last().first;
    const uint8_t* p = b.data() + 540 * b.stride() + 960 * 4;
    return std::to_string(frames_->size()) + " frames, " + std::to_string(b.width()) + "x" +
           std::to_string(b.height()) + " bgr " + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," +
           std::to_string(p[2]);
  }();
  EXPECT_EQ(frames_->last().first->width(), 1920u);
  window.colour(0xA05030);
  EXPECT_TRUE(newest_shows(960, 540, 0xA05030, [&] { window.colour(0xA05030); }));
  capture.reset();

  // A display that is not there fails the start with the platform's text.
  auto none = start(0x7FFF0000, 0, 0);
  const auto r = none->wait_started(quon_os::capture::kStartTimeout);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ese monitor no está");
}

// The stream of one of our own monitors outlives every capture of it, and its thread wakes the viewers it took
// under the stream's lock after letting the lock go. A capture stopped while that thread wakes an earlier viewer
// (held here in its wake) ends only once the wake of its own viewer has run: the thread never reaches the capture's
// state after it is gone.
TEST_F(MutterCapture, AStopWhileTheStreamWakesItsViewersEndsAfterTheWake) {
  const auto id = quon_os::vdisplay::create(1280, 720, false, 60, "Quonix 1");
  ASSERT_TRUE(id);
  const auto window = window_on(*id, 0x204060);
  ASSERT_TRUE(window);
  const auto stream = quon_os::mutter::vdisplay::stream_of(*id);
  ASSERT_TRUE(stream);

  // A viewer woken before the capture's, whose wake keeps the stream's thread once the test is ready for it.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false;
    bool holding = false;
    bool let_go = false;
  };
  auto hold = std::make_shared<Hold>();
  const auto first = stream->watch([hold] {
    std::unique_lock lock(hold->mu);
    if (!hold->armed || hold->let_go) return;
    hold->holding = true;
    hold->cv.notify_all();
    hold->cv.wait_for(lock, 10s, [&] { return hold->let_go; });
  });
  auto let_go = [hold] {
    {
      std::lock_guard lock(hold->mu);
      hold->let_go = true;
    }
    hold->cv.notify_all();
  };

  auto capture = start(*id, 640, 360);
  ASSERT_TRUE(capture->wait_started(quon_os::capture::kStartTimeout));
  {
    std::lock_guard lock(hold->mu);
    hold->armed = true;
  }
  // The window changes until a frame makes the stream's thread wake its viewers (a change may bring no frame).
  bool holding = false;
  for (uint32_t i = 1; i <= 10 && !holding; ++i) {
    window->colour(0x204060 + i * 0x081008);
    std::unique_lock lock(hold->mu);
    holding = hold->cv.wait_for(lock, 1s, [&] { return hold->holding; });
  }
  if (!holding) let_go();
  ASSERT_TRUE(holding) << "no frame woke the stream's viewers";

  std::thread stopper([&] { capture.reset(); });
  // A capture that ended now would leave its state to the wake that follows (its thread lets go of it a moment
  // after it is counted out).
  const bool ended = until([] { return quon_os::mutter::capture::live_threads() == 0; }, 1s);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ended) << "the capture ended while its stream was waking it";
  let_go();
  stopper.join();
  EXPECT_EQ(quon_os::mutter::capture::live_threads(), 0u);
  quon_os::vdisplay::destroy(*id);
}

}  // namespace
