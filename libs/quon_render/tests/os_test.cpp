#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <regex>
#include <string>
#include <thread>

#include "base/testing/fake_clock.hpp"
#include "quon_render/os.hpp"
#include "quon_render/testing/fake_ports.hpp"
#include "vorta/widgets/icons.hpp"

namespace {

using namespace std::chrono_literals;
using quon_render::os::Registry;
using quon_render::os::capture::latest_frame;
using quon_render::os::capture::OsDisplayCapture;
using quon_render::port::FrameRef;
using quon_render::testing::FakeCapture;
using quon_render::testing::FakeDisplays;
using quon_render::testing::FakeMainQueue;

FrameRef frame(std::uint32_t w = 4, std::uint32_t h = 2) { return quon_render::port::make_frame(w, h); }

// A frame that counts itself in `live` while it exists and runs `on_release` when it goes.
FrameRef counted_frame(std::atomic<int>& live, std::function<void()> on_release = {}) {
  struct Owned {
    quon_render::port::Frame f;
    std::atomic<int>* live;
    std::function<void()> on_release;
    ~Owned() {
      if (on_release) on_release();
      *live -= 1;
    }
  };
  live += 1;
  auto o = std::make_shared<Owned>();
  o->live = &live;
  o->on_release = std::move(on_release);
  return FrameRef(o, &o->f);
}

TEST(CaptureRegistry, StartsAtNativeSizeSixtyFpsWithCursor) {
  FakeCapture fake;
  Registry reg(fake.port());
  OsDisplayCapture cap(reg);
  EXPECT_TRUE(cap.start(7));
  EXPECT_EQ(fake.starts(), (std::vector<FakeCapture::Start>{{7, 0, 0, 60, true}}));
  EXPECT_FALSE(latest_frame(reg, 7).has_value());  // no frame yet
  EXPECT_FALSE(latest_frame(reg, 8).has_value());  // no slot
}

TEST(CaptureRegistry, NewestFrameWinsAndReadsShareIt) {
  FakeCapture fake;
  Registry reg(fake.port());
  OsDisplayCapture cap(reg);
  cap.start(7);

  FrameRef first = frame();
  const std::weak_ptr<const quon_render::port::Frame> first_weak = first;
  ASSERT_TRUE(fake.deliver(7, std::move(first)));
  FrameRef second = frame();
  const auto* second_raw = second.get();
  ASSERT_TRUE(fake.deliver(7, std::move(second)));
  EXPECT_TRUE(first_weak.expired());  // let go when the second arrived

  auto a = latest_frame(reg, 7);
  auto b = latest_frame(reg, 7);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->first, 2u);
  EXPECT_EQ(b->first, 2u);
  EXPECT_EQ(a->second.get(), second_raw);
  EXPECT_EQ(b->second.get(), second_raw);
  EXPECT_EQ(a->second.use_count(), 3);  // the registry's and one per answer

  // Stopped: the registry lets go of it; the readers keep theirs.
  const std::weak_ptr<const quon_render::port::Frame> w = a->second;
  cap.stop(7);
  EXPECT_FALSE(latest_frame(reg, 7).has_value());
  EXPECT_EQ(a->second.use_count(), 2);
  a.reset();
  b.reset();
  EXPECT_TRUE(w.expired());
}

TEST(CaptureRegistry, StartTwiceStopsTheFirst) {
  FakeCapture fake;
  Registry reg(fake.port());
  OsDisplayCapture cap(reg);
  cap.start(7);
  fake.deliver(7, frame());
  cap.start(7);
  EXPECT_EQ(fake.stops(), (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(fake.running(), 1u);
  EXPECT_FALSE(latest_frame(reg, 7).has_value());  // a new record: the old capture's frame is gone
  fake.deliver(7, frame());
  EXPECT_EQ(latest_frame(reg, 7)->first, 1u);
}

TEST(CaptureRegistry, ConfigureRaisesTheRateToOneAndIgnoresUnknownDisplays) {
  FakeCapture fake;
  Registry reg(fake.port());
  OsDisplayCapture cap(reg);
  cap.configure(7, 640, 360, 30);  // no capture yet
  cap.start(7);
  cap.configure(7, 1280, 720, 0);
  cap.configure(7, 1920, 1080, 30);
  cap.stop(8);  // no capture: nothing
  EXPECT_EQ(fake.configures(), (std::vector<FakeCapture::Configure>{{7, 1280, 720, 1}, {7, 1920, 1080, 30}}));
  EXPECT_TRUE(fake.stops().empty());
}

TEST(CaptureRegistry, StopWaitsForAFrameBeingHandedOver) {
  FakeCapture fake;
  Registry reg(fake.port());
  OsDisplayCapture cap(reg);
  cap.start(7);
  std::atomic<int> live{0};
  std::promise<void> inside;
  std::promise<void> gate;
  std::shared_future<void> gate_open = gate.get_future().share();
  std::atomic<bool> handed_over{false};
  // The first frame's release happens inside the sink call that hands the second over; it blocks there.
  // The flag is set inside the sink call: set after deliver returned, it would race a stop that rightly returned.
  fake.deliver(7, counted_frame(live, [&] {
                 inside.set_value();
                 gate_open.wait();
                 handed_over = true;
               }));
  std::thread capture_thread([&] { fake.deliver(7, counted_frame(live)); });
  inside.get_future().wait();

  auto stopped = std::async(std::launch::async, [&] {
    cap.stop(7);
    return handed_over.load();
  });
  // Still inside the sink: stop cannot have returned (a short look; it can only miss a fault, never invent one).
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  gate.set_value();
  EXPECT_TRUE(stopped.get());  // stop returned after the hand-over finished
  capture_thread.join();
  EXPECT_EQ(live.load(), 0);  // nothing holds the second frame once the capture is stopped
}

TEST(CaptureRegistry, FramesRacingReadsAndStopsLeaveNoFrameAlive) {
  FakeCapture fake;
  Registry reg(fake.port());
  OsDisplayCapture cap(reg);
  std::atomic<int> live{0};
  std::atomic<bool> done{false};
  cap.start(3);
  std::thread frames([&] {
    while (!done) fake.deliver(3, counted_frame(live));
  });
  std::thread reads([&] {
    while (!done) {
      auto f = latest_frame(reg, 3);
      if (f) {
        EXPECT_NE(f->second, nullptr);
      }
    }
  });
  for (int i = 0; i < 300; ++i) {
    cap.stop(3);
    cap.start(3);
  }
  done = true;
  frames.join();
  reads.join();
  cap.stop(3);
  EXPECT_EQ(live.load(), 0);
  EXPECT_EQ(fake.running(), 0u);
}

TEST(ArrangeDisplays, CoordinatesSaturateAndEmptyCallsNothing) {
  FakeDisplays d;
  const quon_render::port::Displays port = d.port();
  quon_render::os::arrange_displays(port, {});
  EXPECT_TRUE(d.arranged.empty());

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<quon_render::os::DisplayPosition> places{
      {1, 1e12, -1e12}, {2, -0.9, 0.9}, {3, nan, 1920.7}, {4, -1920.5, -1080}};
  quon_render::os::arrange_displays(port, places);
  ASSERT_EQ(d.arranged.size(), 1u);
  EXPECT_EQ(d.arranged[0].ids, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(d.arranged[0].xs, (std::vector<std::int32_t>{2147483647, 0, 0, -1920}));
  EXPECT_EQ(d.arranged[0].ys, (std::vector<std::int32_t>{-2147483647 - 1, 0, 1920, -1080}));
}

TEST(GlassesDisplay, FirstIdentifiedNameWins) {
  FakeDisplays d;
  const quon_render::port::Displays port = d.port();
  EXPECT_FALSE(quon_render::os::glasses_display(port).has_value());  // no external display

  d.external = {5, 6, 7, 8};
  d.names = {{5, "DELL U2720Q"},
             {6, std::string("XREAL One\xFF\xC3 Pro\0tail", 20)},  // ill-formed bytes, then a NUL
             {7, "VITURE Pro"}};
  const auto g = quon_render::os::glasses_display(port);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->first, 6u);
  EXPECT_EQ(g->second, "XREAL One\xEF\xBF\xBD\xEF\xBF\xBD Pro");
  EXPECT_EQ(d.named, (std::vector<std::uint32_t>{5, 6}));  // stops at the first match

  d.names.erase(6);
  d.names.erase(7);
  EXPECT_FALSE(quon_render::os::glasses_display(port).has_value());  // names nothing recognises, or none
}

TEST(OnMainWait, AnswersTheValueOfTheMainThread) {
  FakeMainQueue main(true);
  const std::optional<int> v = quon_render::os::on_main_wait<int>(
      main.port(), [] { return 42; }, base::system_clock());
  EXPECT_EQ(v, 42);
}

TEST(OnMainWait, WaitsWithoutLimitWhileTheClosureRuns) {
  quon_render::os::MainWait<int> request;
  std::promise<void> started;
  std::promise<void> gate;
  std::thread main_thread([&] {
    request.run([&] {
      started.set_value();
      gate.get_future().wait();
      return 7;
    });
  });
  started.get_future().wait();
  EXPECT_EQ(request.step(), quon_render::os::Step::Running);
  // The limit is long past, but the closure runs: the waiter waits for it.
  base::testing::FakeClock clock;
  auto waiter = std::async(std::launch::async, [&] { return request.wait(clock, clock.now_ns()); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  gate.set_value();
  EXPECT_EQ(waiter.get(), 7);
  main_thread.join();
  EXPECT_EQ(request.step(), quon_render::os::Step::Abandoned);
}

TEST(OnMainWait, GivesUpAfterTheLimitAndTheLateClosureDoesNothing) {
  FakeMainQueue main;
  bool ran = false;
  base::testing::FakeClock clock;
  const uint64_t start = clock.now_ns();
  const std::optional<bool> v = quon_render::os::on_main_wait<bool>(
      main.port(),
      [&] {
        ran = true;
        return true;
      },
      clock);
  EXPECT_FALSE(v.has_value());
  EXPECT_EQ(clock.now_ns() - start, uint64_t(std::chrono::nanoseconds(quon_render::os::kMainWaitLimit).count()));
  EXPECT_EQ(main.pending(), 1u);
  main.run_all();
  EXPECT_FALSE(ran);
}

}  // namespace

namespace {

// The box, in pixels, of the bitmap's pixels at least half covered: {left, top, right, bottom}, inclusive.
std::array<int, 4> covered(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
  std::array<int, 4> box{int(w), int(h), -1, -1};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      if (rgba[(std::size_t{y} * w + x) * 4 + 3] < 128) continue;
      box = {std::min(box[0], int(x)), std::min(box[1], int(y)), std::max(box[2], int(x)), std::max(box[3], int(y))};
    }
  }
  return box;
}

// The smallest and largest coordinate of an icon path's points (x and y alike), in its 100 x 100 design box.
std::pair<double, double> design_extent(std::string_view path) {
  const std::string text(path);
  const std::regex number(R"(-?\d+(\.\d+)?)");
  double lo = 100, hi = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it) {
    const double v = std::stod(it->str());
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return {lo, hi};
}

}  // namespace

// An icon's design box is drawn at min(1.2 x size, width, height), centred: measured on the pixels of a filled
// square whose path fills the same span across and down.
TEST(IconRaster, DesignBoxDrawnAFifthOverItsSizeAndFittedIntoTheBitmap) {
  const auto path = vorta::widgets::icons::icon_path("square.fill");
  ASSERT_TRUE(path);
  const auto [lo, hi] = design_extent(*path);
  ASSERT_LT(lo, hi);
  struct Case {
    std::uint32_t w, h;
    double size;
  } cases[] = {{64, 64, 40}, {100, 60, 30}, {64, 40, 40}, {30, 30, 50}, {90, 120, 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h << " size " << c.size);
    const auto bitmap = quon_render::os::rasterize_icon("square.fill", c.w, c.h, c.size);
    ASSERT_TRUE(bitmap);
    const double drawn = std::min({1.2 * c.size, double(c.w), double(c.h)});
    const std::array<double, 4> want{(c.w - drawn) / 2 + lo * drawn / 100, (c.h - drawn) / 2 + lo * drawn / 100,
                                     (c.w - drawn) / 2 + hi * drawn / 100, (c.h - drawn) / 2 + hi * drawn / 100};
    const auto got = covered(*bitmap, c.w, c.h);
    // A half-covered pixel counts: an edge at e lights the pixels from round(e) on, and up to round(e) - 1.
    EXPECT_NEAR(got[0], want[0], 1.0);
    EXPECT_NEAR(got[1], want[1], 1.0);
    EXPECT_NEAR(got[2] + 1, want[2], 1.0);
    EXPECT_NEAR(got[3] + 1, want[3], 1.0);
  }
}
