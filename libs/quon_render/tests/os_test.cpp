#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "quon_render/os.hpp"
#include "quon_render/testing/fake_ports.hpp"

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
  fake.deliver(7, counted_frame(live, [&] {
                 inside.set_value();
                 gate_open.wait();
               }));
  std::thread capture_thread([&] {
    fake.deliver(7, counted_frame(live));
    handed_over = true;
  });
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
      if (f) EXPECT_NE(f->second, nullptr);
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
  const std::optional<int> v = quon_render::os::on_main_wait<int>(main.port(), [] { return 42; });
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
  auto waiter = std::async(std::launch::async, [&] { return request.wait(std::chrono::steady_clock::now()); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  gate.set_value();
  EXPECT_EQ(waiter.get(), 7);
  main_thread.join();
  EXPECT_EQ(request.step(), quon_render::os::Step::Abandoned);
}

TEST(OnMainWait, GivesUpAfterTheLimitAndTheLateClosureDoesNothing) {
  FakeMainQueue main;
  bool ran = false;
  const std::optional<bool> v = quon_render::os::on_main_wait<bool>(
      main.port(),
      [&] {
        ran = true;
        return true;
      },
      20ms);
  EXPECT_FALSE(v.has_value());
  EXPECT_EQ(main.pending(), 1u);
  main.run_all();
  EXPECT_FALSE(ran);
}

}  // namespace
