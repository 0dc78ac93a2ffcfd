// Captures of the Xvfb test server (CTest fixture "xvfb": one 1920x1080 screen).
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/testing/until.hpp"
#include "quon_os/testing/screen.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/tests/frames.hpp"
#include "quon_os/x11/capture.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/x11.hpp"

// Xlib last: its macros (None, Success) would break the headers above.
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "base/unique.hpp"
#include "quon_os/x11/owners.hpp"

namespace {

using namespace std::chrono_literals;
using base::testing::until;
using quon_os::capture::FrameInfo;
using quon_os::capture::PixelBuffer;
using quon_remote::region::Rect;

struct Raw {
  std::shared_ptr<const PixelBuffer> buffer;
  FrameInfo info;
};

std::array<uint8_t, 3> rgb_of(uint32_t c) {
  return {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
}

std::array<uint8_t, 3> pixel(const PixelBuffer& b, uint32_t x, uint32_t y) {
  std::array<uint8_t, 3> out{};
  EXPECT_TRUE(b.read_rgb(x, y, 1, 1, out.data()));
  return out;
}

bool covered(const std::vector<Rect>& rects, uint32_t x, uint32_t y) {
  for (const auto& r : rects)
    if (x >= r.x && x < r.right() && y >= r.y && y < r.bottom()) return true;
  return false;
}

class XvfbCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    display_name_ = quon_os::testing::x_display("xvfb");
    if (display_name_.empty()) GTEST_SKIP() << "no Xvfb: run through ctest (fixture xvfb)";
    auto c = quon_os::x11::open(display_name_);
    ASSERT_TRUE(c) << c.error().message;
    conn_ = std::move(*c);
    id_ = quon_os::display::main_id(d());
    ASSERT_NE(id_, 0u);
    park_pointer(1910, 1070);
  }
  void TearDown() override {
    until([] { return quon_os::capture::live_threads() == 0; });
    EXPECT_EQ(quon_os::capture::live_threads(), 0u);
  }
  Display* d() { return conn_.get(); }
  void park_pointer(int x, int y) {
    XWarpPointer(d(), None, DefaultRootWindow(d()), 0, 0, 0, 0, x, y);
    XSync(d(), False);
  }
  quon_os::capture::Options options(uint32_t w, uint32_t h, bool cursor) {
    quon_os::capture::Options o;
    o.width = w;
    o.height = h;
    o.fps = 30;
    o.show_cursor = cursor;
    o.x_display = display_name_;
    return o;
  }

  std::string display_name_;
  quon_os::x11::Connection conn_;
  uint32_t id_ = 0;
};

TEST_F(XvfbCapture, KnownColourUnderItsDirtyRectangleAtTwoSizes) {
  struct Case {
    uint16_t w, h;
    uint32_t colour;
  };
  const Case cases[] = {{1920, 1080, 0x3366CC}, {960, 540, 0xC04020}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    quon_os::testing::Frames<quon_remote::platform::CapturedFrame> frames;
    auto guard = quon_os::capture::start_capture(
        id_, quon_remote::platform::CaptureOptions{c.w, c.h, 30, false},
        [&](const quon_remote::platform::CapturedFrame& f) { frames.push(f); }, display_name_);
    ASSERT_TRUE(guard) << guard.error().message;
    ASSERT_TRUE(frames.wait_count(1));
    auto first = frames.all().front();
    EXPECT_EQ(first.image->width(), c.w);
    EXPECT_EQ(first.image->height(), c.h);
    EXPECT_EQ(first.dirty, (std::vector<Rect>{{0, 0, c.w, c.h}}));

    // A window at (400, 300) of 320 x 240 root pixels; where it lands in the delivered frame.
    const double s = double(c.w) / 1920;
    const uint32_t x0 = uint32_t(400 * s), y0 = uint32_t(300 * s), x1 = uint32_t(720 * s) - 1,
                   y1 = uint32_t(540 * s) - 1;
    quon_os::x11::OwnedWindow window{d(), quon_os::testing::colour_window(d(), 400, 300, 320, 240, c.colour)};
    const std::pair<uint32_t, uint32_t> probes[] = {
        {x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}, {(x0 + x1) / 2, (y0 + y1) / 2}};
    auto all_covered = [&](const std::vector<quon_remote::platform::CapturedFrame>& fs) {
      std::vector<Rect> rects;
      for (size_t i = 1; i < fs.size(); ++i) rects.insert(rects.end(), fs[i].dirty.begin(), fs[i].dirty.end());
      for (auto [x, y] : probes)
        if (!covered(rects, x, y)) return false;
      return true;
    };
    ASSERT_TRUE(frames.wait_until(all_covered));
    auto last = frames.all().back();
    for (auto [x, y] : probes) {
      auto rgb = last.image->read_rgb(Rect{uint16_t(x), uint16_t(y), 1, 1});
      EXPECT_EQ(rgb, (std::vector<uint8_t>{rgb_of(c.colour)[0], rgb_of(c.colour)[1], rgb_of(c.colour)[2]}))
          << x << "," << y;
    }
    window.reset();
    XSync(d(), False);
  }
}

TEST_F(XvfbCapture, StillScreenGivesOneFrameAChangeOneMoreAndHeldBuffersStayUntouched) {
  quon_os::testing::Frames<Raw> frames;
  auto cap = quon_os::capture::start(id_, options(0, 0, false), [&](auto b, const FrameInfo& info) {
    frames.push(Raw{std::move(b), info});
  });
  ASSERT_TRUE(cap->wait_started(quon_os::capture::kStartTimeout));
  ASSERT_TRUE(frames.wait_count(1));
  auto first = frames.all().front();
  const std::vector<uint8_t> before(first.buffer->data(), first.buffer->data() + size_t(first.buffer->stride()) * 1080);
  std::this_thread::sleep_for(300ms);  // about nine ticks of a still screen

  quon_os::x11::OwnedWindow window{d(), quon_os::testing::colour_window(d(), 100, 100, 64, 32, 0x00FF00)};
  ASSERT_TRUE(frames.wait_count(2));
  auto all = frames.all();
  const auto& second = all[1];
  ASSERT_FALSE(second.info.rects.empty());
  for (const auto& r : second.info.rects) {  // only the window changed
    EXPECT_GE(r.x, 100);
    EXPECT_GE(r.y, 100);
    EXPECT_LE(r.x + r.w, 164);
    EXPECT_LE(r.y + r.h, 132);
  }
  EXPECT_TRUE(second.info.cursor);                     // the pointer is parked in a corner of this display
  EXPECT_NE(second.buffer.get(), first.buffer.get());  // the held first buffer was not reused ...
  EXPECT_EQ(std::memcmp(before.data(), first.buffer->data(), before.size()), 0);  // ... nor written
  window.reset();
  XSync(d(), False);
}

TEST_F(XvfbCapture, ConfigureChangesTheSizeNeverAboveTheMode) {
  quon_os::testing::Frames<Raw> frames;
  auto cap = quon_os::capture::start(id_, options(1280, 720, false), [&](auto b, const FrameInfo& info) {
    frames.push(Raw{std::move(b), info});
  });
  ASSERT_TRUE(frames.wait_count(1));
  EXPECT_EQ(frames.all()[0].buffer->width(), 1280u);
  struct Step {
    uint32_t w, h, want_w, want_h;
  };
  const Step steps[] = {{960, 540, 960, 540}, {2560, 1440, 1920, 1080}, {640, 360, 640, 360}, {0, 720, 1920, 1080}};
  size_t seen = 1;
  for (const auto& st : steps) {
    cap->configure(st.w, st.h, 0);  // fps 0 runs at 1 a second
    ASSERT_TRUE(frames.wait_until([&](const std::vector<Raw>& fs) {
      return fs.size() > seen && fs.back().buffer->width() == st.want_w;
    })) << st.w
        << "x" << st.h;
    auto all = frames.all();
    seen = all.size();
    EXPECT_EQ(all.back().buffer->height(), st.want_h);
    EXPECT_EQ(all.back().info.rects,
              (std::vector<quon_os::capture::RectF>{{0, 0, double(st.want_w), double(st.want_h)}}));
  }
}

TEST_F(XvfbCapture, PointerDrawnAndFlagged) {
  const uint32_t colour = 0x20A040;
  quon_os::x11::OwnedWindow window{d(), quon_os::testing::colour_window(d(), 500, 400, 400, 300, colour)};
  // Pixels of the 64 x 64 box around a point that differ from the window's colour.
  auto marks = [&](const PixelBuffer& b, uint32_t cx, uint32_t cy) {
    int n = 0;
    for (uint32_t y = cy - 32; y < cy + 32; ++y)
      for (uint32_t x = cx - 32; x < cx + 32; ++x) n += pixel(b, x, y) != rgb_of(colour);
    return n;
  };
  for (bool draw : {true, false}) {
    SCOPED_TRACE(draw ? "drawn" : "not drawn");
    park_pointer(700, 550);
    quon_os::testing::Frames<Raw> frames;
    auto cap = quon_os::capture::start(id_, options(0, 0, draw), [&](auto b, const FrameInfo& info) {
      frames.push(Raw{std::move(b), info});
    });
    ASSERT_TRUE(frames.wait_count(1));
    auto f = frames.all().front();
    EXPECT_TRUE(f.info.cursor);
    EXPECT_EQ(marks(*f.buffer, 700, 550) > 0, draw);
    EXPECT_EQ(pixel(*f.buffer, 510, 410), rgb_of(colour));
    if (!draw) continue;

    // A move is a change of its own: one more frame, the old place clean, the new one marked, both reported.
    park_pointer(800, 640);
    ASSERT_TRUE(frames.wait_count(2));
    auto moved = frames.all()[1];
    EXPECT_EQ(marks(*moved.buffer, 700, 550), 0);
    EXPECT_GT(marks(*moved.buffer, 800, 640), 0);
    auto reported = [&](double x, double y) {
      for (const auto& r : moved.info.rects)
        if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) return true;
      return false;
    };
    EXPECT_TRUE(reported(700, 550));
    EXPECT_TRUE(reported(800, 640));
  }
  window.reset();
  park_pointer(1910, 1070);
}

// After any sequence of changes (random rectangles small and wide and most of the screen, the pointer moved when it
// is drawn), with the frames' buffers held by their users and let go in any order, every frame handed on is a full
// grab of the screen at that moment (the pointer drawn over it as the capture draws it), at the display's size and
// scaled; a still screen then moves no byte at all.
TEST_F(XvfbCapture, EveryFrameIsAFullGrabOfTheScreenAfterRandomChanges) {
  struct Case {
    uint32_t w, h;
    bool cursor;
    bool phone;  // through the phone link's capture: the frames its encoder gets
  };
  const Case cases[] = {{1920, 1080, false, false}, {1280, 720, false, false}, {960, 540, false, true},
                        {1920, 1080, true, false},  {1280, 720, true, false},  {1280, 720, true, true}};
  quon_os::x11::OwnedWindow owned_canvas{d(), quon_os::testing::colour_window(d(), 0, 0, 1920, 1080, 0x101010)};
  const Window canvas = owned_canvas.get();
  quon_os::x11::OwnedGc owned_gc{d(), XCreateGC(d(), canvas, 0, nullptr)};
  GC gc = owned_gc.get();
  // A pointer picture with translucent pixels (premultiplied ARGB): drawn twice anywhere, it would show.
  const base::Unique<XcursorImage, XcursorImageDestroy> owned_picture{XcursorImageCreate(24, 24)};
  XcursorImage* picture = owned_picture.get();
  ASSERT_NE(picture, nullptr);
  picture->xhot = 4;
  picture->yhot = 4;
  for (uint32_t i = 0; i < 24 * 24; ++i) {
    const uint32_t a = 40 + (i * 7) % 200;
    picture->pixels[i] = a << 24 | (a * 3 / 4) << 16 | (a / 2) << 8 | (a / 5);
  }
  quon_os::x11::OwnedCursor owned_cursor{d(), XcursorImageLoadCursor(d(), picture)};
  const Cursor translucent = owned_cursor.get();
  XDefineCursor(d(), canvas, translucent);
  XSync(d(), False);
  uint32_t seed = 11;
  auto rnd = [&](uint32_t n) { return ((seed = seed * 1664525u + 1013904223u) >> 8) % n; };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.cursor ? " with the pointer" : "")
                                    << (c.phone ? " for the phone" : ""));
    int px = 1900, py = 1060;
    park_pointer(px, py);
    // The frames not looked at yet; looked-at ones are held a while by `held` only.
    std::mutex mu;
    std::condition_variable arrived;
    std::deque<std::shared_ptr<const PixelBuffer>> incoming;
    auto take = [&](std::shared_ptr<const PixelBuffer> b) {
      {
        std::lock_guard lock(mu);
        incoming.push_back(std::move(b));
      }
      arrived.notify_all();
    };
    std::unique_ptr<quon_os::capture::Capture> cap;
    std::optional<quon_remote::platform::Guard> phone;
    if (c.phone) {
      auto guard = quon_os::capture::start_capture(
          id_, quon_remote::platform::CaptureOptions{uint16_t(c.w), uint16_t(c.h), 30, c.cursor},
          [&](const quon_remote::platform::CapturedFrame& f) {
            // What the encoder is given: the frame's buffer.
            const std::any any = f.image->as_any();
            take((*std::any_cast<const quon_os::capture::OsFrame*>(&any))->buffer());
          },
          display_name_);
      ASSERT_TRUE(guard) << guard.error().message;
      phone.emplace(std::move(*guard));
    } else {
      cap = quon_os::capture::start(id_, options(c.w, c.h, c.cursor),
                                    [&](auto b, const FrameInfo&) { take(std::move(b)); });
      ASSERT_TRUE(cap->wait_started(quon_os::capture::kStartTimeout));
    }
    // The next frame handed on, or null after the test's time limit.
    auto next_frame = [&]() -> std::shared_ptr<const PixelBuffer> {
      std::unique_lock lock(mu);
      if (!arrived.wait_for(lock, base::testing::kUntilLimit, [&] { return !incoming.empty(); })) return nullptr;
      auto f = std::move(incoming.front());
      incoming.pop_front();
      return f;
    };
    std::deque<std::shared_ptr<const PixelBuffer>> held;
    std::vector<uint8_t> before = quon_os::testing::full_grab(d(), 1920, 1080, c.w, c.h, c.cursor);
    ASSERT_TRUE(next_frame());
    size_t checked = 1;
    for (int step = 0; step < 12; ++step) {
      // One request changes the screen, so that each frame shows the screen before or after it.
      if (c.cursor && step % 3 == 2) {
        px = int(40 + rnd(1840)), py = int(40 + rnd(1000));
        park_pointer(px, py);
      } else if (c.cursor && step % 3 == 1) {
        // A change over part of the pointer, which stays: its picture must not be drawn twice over the rest.
        XRectangle r{short(px - 3 + int(rnd(6))), short(py + 2 + int(rnd(6))), uint16_t(4 + rnd(10)),
                     uint16_t(4 + rnd(10))};
        XSetForeground(d(), gc, 0xFF000000u | rnd(0x1000000));
        XFillRectangles(d(), canvas, gc, &r, 1);
      } else {
        std::vector<XRectangle> rects;
        const uint32_t n = 1 + rnd(4);
        for (uint32_t k = 0; k < n; ++k) {
          const uint32_t kind = rnd(10);  // mostly small, some wide, now and then most of the screen
          const uint32_t rw = kind == 9 ? 1500 + rnd(400) : kind >= 7 ? 1000 + rnd(900) : 1 + rnd(300);
          const uint32_t rh = kind == 9 ? 800 + rnd(270) : 1 + rnd(kind >= 7 ? 60 : 200);
          rects.push_back(XRectangle{short(rnd(1920 - rw + 1)), short(rnd(1080 - rh + 1)), uint16_t(rw), uint16_t(rh)});
        }
        XSetForeground(d(), gc, 0xFF000000u | rnd(0x1000000));
        XFillRectangles(d(), canvas, gc, rects.data(), int(rects.size()));
      }
      XSync(d(), False);
      const std::vector<uint8_t> after = quon_os::testing::full_grab(d(), 1920, 1080, c.w, c.h, c.cursor);
      ASSERT_FALSE(after.empty());
      // Frames until one shows the screen after the change; each shows it before or after.
      for (bool shown = false; !shown; ++checked) {
        std::shared_ptr<const PixelBuffer> f = next_frame();
        ASSERT_TRUE(f) << "no frame showed step " << step;
        const std::vector<uint8_t> got = quon_os::testing::packed(f->data(), f->width(), f->height(), f->stride());
        shown = quon_os::testing::differing(got, after, c.w).empty();
        if (!shown) {
          ASSERT_EQ(quon_os::testing::differing(got, before, c.w), "")
              << "frame " << checked << " at step " << step << " is neither the screen before nor after ("
              << quon_os::testing::differing(got, after, c.w) << " differ from after)";
        }
        held.push_back(std::move(f));
      }
      before = after;
      // Users hold a few frames and let go of them in any order.
      while (held.size() > rnd(5)) held.erase(held.begin() + rnd(uint32_t(held.size())));
      std::this_thread::sleep_for(std::chrono::milliseconds(rnd(60)));
    }
    if (cap) {
      // A still screen: nothing grabbed, copied or handed on.
      std::this_thread::sleep_for(150ms);
      const quon_os::capture::Counts still = cap->counts();
      std::this_thread::sleep_for(300ms);  // about nine ticks
      EXPECT_EQ(cap->counts(), still);
      EXPECT_GE(still.frames, checked);
    }
    cap.reset();
    phone.reset();
    held.clear();
  }
  owned_gc.reset();
  owned_canvas.reset();
  owned_cursor.reset();
  XSync(d(), False);
}

TEST_F(XvfbCapture, UnknownDisplayIsNotThere) {
  auto guard = quon_os::capture::start_capture(
      0x7ffffff0, quon_remote::platform::CaptureOptions{640, 360, 30, false}, [](const auto&) {}, display_name_);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().message, "ese monitor no está");
}

TEST_F(XvfbCapture, StoppedFromInsideItsOwnFrameHandler) {
  std::mutex mu;
  std::unique_ptr<quon_os::capture::Capture> cap;
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
  {
    std::lock_guard lock(mu);
    cap = quon_os::capture::start(id_, options(640, 360, false), [&](auto, const FrameInfo&) {
      ++calls;
      std::lock_guard lock(mu);
      cap.reset();  // must not wait for its own thread
      returned = true;
    });
  }
  until([&] { return returned.load(); });
  ASSERT_TRUE(returned);
  const quon_os::x11::OwnedWindow window{
      d(), quon_os::testing::colour_window(d(), 0, 0, 50, 50, 0xFF0000)};  // would be a second frame
  until([] { return quon_os::capture::live_threads() == 0; });
  EXPECT_EQ(quon_os::capture::live_threads(), 0u);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
