// Captures of the Xorg test server with the dummy driver (CTest fixture "xorg": DUMMY0 on, DUMMY1..15 off).
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/testing/until.hpp"
#include "quon_os/os_log.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/tests/frames.hpp"
#include "quon_os/x11/capture.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/x11.hpp"

#include <X11/Xlib.h>  // last: its macros (None, Success) would break the headers above
#include <X11/extensions/Xrandr.h>

namespace {

using namespace std::chrono_literals;
using quon_os::capture::FrameInfo;
using quon_os::capture::PixelBuffer;

// The shared pointer keeps the pixels readable after the capture callback has returned.
struct Raw {
  std::shared_ptr<const PixelBuffer> buffer;
  FrameInfo info;
};

using quon_os::testing::output_named;

// Collects the lines logged while it lives. The hook holds `this` and may run on a capture thread,
// so the list is locked, and the object is declared before the capture in order to be destroyed
// after it.
class Journal {
 public:
  Journal() {
    quon_os::os_log::set_journal([this](int, std::string_view line) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }
      // Notified once the lock is released, so a woken waiter doesn't block on it straight away.
      cv_.notify_all();
    });
  }
  ~Journal() { quon_os::os_log::set_journal({}); }
  // Counts whole-line matches since construction, including lines logged before the call; false
  // when the limit passes first.
  bool wait_count(const std::string& line, size_t n, std::chrono::milliseconds limit = base::testing::kUntilLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return size_t(std::count(lines_.begin(), lines_.end(), line)) >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST(XorgCapture, SecondOutputSwitchedOnCapturedSwitchedOffRetriedAndStopped) {
  const std::string name = quon_os::testing::x_display("xorg");
  if (name.empty()) GTEST_SKIP() << "no Xorg: run through ctest (fixture xorg)";
  auto conn = quon_os::x11::open(name);
  ASSERT_TRUE(conn) << conn.error().message;
  Display* d = conn->get();
  const uint32_t id = output_named(d, "DUMMY1");
  ASSERT_NE(id, 0u);
  EXPECT_FALSE(quon_os::display::bounds(d, id));  // off at the start

  // The mode may already be on the output from an earlier run of this test on the same server.
  quon_os::testing::run_with_display(name, "xrandr --addmode DUMMY1 1920x1080 2>/dev/null");
  auto on = [&] {
    return quon_os::testing::run_with_display(name, "xrandr --output DUMMY1 --mode 1920x1080 --right-of DUMMY0");
  };
  auto off = [&] { return quon_os::testing::run_with_display(name, "xrandr --output DUMMY1 --off"); };
  // Switches DUMMY1 off on each way out, a failed ASSERT included, because the server outlives the
  // test and others expect the output off.
  struct Off {
    std::function<int()> f;
    ~Off() { f(); }
  } leave_off{off};
  ASSERT_EQ(on(), 0);
  ASSERT_EQ(quon_os::display::bounds(d, id), (quon_os::display::Bounds{1920, 0, 1920, 1080}));
  ASSERT_EQ(quon_os::display::pixels(d, id), (quon_os::display::Pixels{1920, 1080}));

  const uint32_t colour = 0x8040F0;
  // Root x 2020 is 100 on DUMMY1, which starts at 1920. The window covers 100 to 299 across and
  // 100 to 199 down there, so the pixel read at (200, 150) is its centre.
  quon_os::testing::colour_window(d, 1920 + 100, 100, 200, 100, colour);
  Journal journal;
  quon_os::testing::Frames<Raw> frames;
  quon_os::capture::Options o;
  o.fps = 30;
  o.x_display = name;
  auto cap = quon_os::capture::start(id, o, [&](auto b, const FrameInfo& info) {
    frames.push(Raw{std::move(b), info});
  });
  ASSERT_TRUE(cap->wait_started(quon_os::capture::kStartTimeout));
  ASSERT_TRUE(frames.wait_count(1));
  {
    auto f = frames.all().front();
    ASSERT_EQ(f.buffer->width(), 1920u);
    std::array<uint8_t, 3> rgb{};
    ASSERT_TRUE(f.buffer->read_rgb(200, 150, 1, 1, rgb.data()));  // the window, display-local
    EXPECT_EQ(rgb, (std::array<uint8_t, 3>{0x80, 0x40, 0xF0}));
  }

  ASSERT_EQ(off(), 0);
  // Must equal the logged line to the letter, id included: the journal compares whole lines.
  const std::string retry =
      "[quon-capture] monitor " + std::to_string(id) + " no se reanudó (ese monitor no está): se reintenta";
  EXPECT_TRUE(journal.wait_count(retry, 2));  // logged, and tried again a second later

  // Taken before the output returns. Read afterwards, it could already include the resumed frame,
  // and the wait would then need one more from a still screen.
  const size_t before = frames.size();
  ASSERT_EQ(on(), 0);  // back: the next retry resumes with a whole frame
  ASSERT_TRUE(frames.wait_count(before + 1));
  EXPECT_EQ(frames.all().back().info.rects, (std::vector<quon_os::capture::RectF>{{0, 0, 1920, 1080}}));

  cap.reset();
  // The result of the wait is dropped; the check below is what fails if a capture thread stays
  // alive.
  base::testing::until([] { return quon_os::capture::live_threads() == 0; });
  EXPECT_EQ(quon_os::capture::live_threads(), 0u);
}

}  // namespace
