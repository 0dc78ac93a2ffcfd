#include "quon_os/x11/capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quon_os/testing/servers.hpp"

namespace {

using namespace std::chrono_literals;
using quon_os::capture::FrameInfo;
using quon_os::capture::PixelBuffer;
using quon_os::capture::RectF;
using quon_remote::region::Rect;

std::shared_ptr<PixelBuffer> buffer_of(uint32_t w, uint32_t h) {
  auto b = std::make_shared<PixelBuffer>(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = b->data() + y * b->stride() + x * 4;
      p[0] = static_cast<uint8_t>(x);      // B
      p[1] = static_cast<uint8_t>(y);      // G
      p[2] = static_cast<uint8_t>(x + y);  // R
      p[3] = 255;
    }
  return b;
}

TEST(CaptureStartSlot, ResultBeforeDuringAndNever) {
  {  // stored before the wait: seen at once
    quon_os::capture::StartSlot slot;
    slot.on_state(true, "");
    EXPECT_TRUE(slot.wait_started(50ms).has_value());
  }
  {  // a failure's text, decoded lossily
    quon_os::capture::StartSlot slot;
    slot.on_state(false, "ese monitor no est\xC3");
    auto r = slot.wait_started(50ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "ese monitor no est\xEF\xBF\xBD");
  }
  {  // stored while the starter waits
    quon_os::capture::StartSlot slot;
    std::atomic<bool> waiting{false};
    std::thread later([&] {
      while (!waiting) std::this_thread::yield();
      slot.on_state(false, "sin permiso");
    });
    waiting = true;
    auto r = slot.wait_started(10s);
    later.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "sin permiso");
  }
  {  // never stored
    quon_os::capture::StartSlot slot;
    auto r = slot.wait_started(50ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, base::ErrorKind::Timeout);
    EXPECT_EQ(r.error().message, "la captura no contestó");
  }
}

TEST(CaptureFit, NeverAboveTheCurrentMode) {
  using quon_os::capture::Size;
  struct Case {
    uint32_t w, h;
    Size native, want;
  };
  const Case cases[] = {
      {2560, 1440, {1920, 1080}, {1920, 1080}},                                        // larger than the mode: the mode
      {1280, 720, {1920, 1080}, {1280, 720}},   {0, 720, {1920, 1080}, {1920, 1080}},  // a zero side: native
      {1280, 0, {1920, 1080}, {1920, 1080}},    {1920, 1200, {1920, 1080}, {1920, 1080}},  // taller only
      {1280, 720, {0, 0}, {1280, 720}},                                                    // no mode known: as wanted
  };
  for (const auto& c : cases) EXPECT_EQ(quon_os::capture::fit(c.w, c.h, c.native), c.want) << c.w << "x" << c.h;
}

// The image is the buffer itself, so its rectangles stay in its pixels: a display whose mode dropped below the
// asked size delivers smaller buffers, and their rectangles must not be stretched back to the asked size.
TEST(CaptureAdaptFrame, RectanglesInTheBuffersOwnPixels) {
  auto buf = buffer_of(1280, 4);
  struct Case {
    const char* what;
    std::vector<RectF> in;
    bool delivered;
    std::vector<Rect> out;
  };
  const Case cases[] = {
      {"kept where they are", {{600, 1, 40, 2}}, true, {{600, 1, 40, 2}}},
      {"rounded outwards", {{10.5, 0, 0.4, 2.5}}, true, {{10, 0, 1, 3}}},
      {"order kept, clipped at the right and the bottom",
       {{1200, 2, 100, 4}, {0, 0, 2, 2}},
       true,
       {{1200, 2, 80, 2}, {0, 0, 2, 2}}},
      {"a lone rectangle past the right edge drops the frame", {{1280, 0, 10, 4}}, false, {}},
      {"empty rectangles are ignored, one good one kept", {{0, 0, 0, 4}, {4, 0, 2, 2}}, true, {{4, 0, 2, 2}}},
      {"only empty rectangles: delivered with none", {{0, 0, 0, 4}}, true, {}},
      {"no rectangles: delivered with none", {}, true, {}},
      {"negative origin clamps to 0", {{-50, -3, 60, 2}}, true, {{0, 0, 60, 2}}},
  };
  for (const auto& c : cases) {
    FrameInfo info{c.in, true, 1234};
    auto f = quon_os::capture::adapt_frame(buf, info);
    ASSERT_EQ(f.has_value(), c.delivered) << c.what;
    if (!f) continue;
    EXPECT_EQ(f->dirty, c.out) << c.what;
    EXPECT_EQ(f->age_us, 1234u);
    EXPECT_TRUE(f->cursor);
    EXPECT_EQ(f->image->width(), 1280);
    EXPECT_EQ(f->image->height(), 4);
  }
}

TEST(CaptureAdaptFrame, SixtyFourKeptSixtyFiveNone) {
  // The capture reports at most 64 rectangles; more count as none, which adapt_frame passes on as "maybe all".
  auto buf = buffer_of(640, 4);
  for (size_t n : {64u, 65u}) {
    std::vector<RectF> grabbed;
    for (size_t i = 0; i < n; ++i) grabbed.push_back(RectF{double(i * 20), 0, 10, 2});
    FrameInfo info{quon_os::capture::scale_rects(grabbed, 0.5, 0.5), false, 0};
    auto f = quon_os::capture::adapt_frame(buf, info);
    ASSERT_TRUE(f) << n;
    EXPECT_EQ(f->dirty.size(), n == 64 ? 64u : 0u) << n;
    if (n == 64) {
      EXPECT_EQ(f->dirty[63], (Rect{630, 0, 5, 1}));
    }
  }
}

TEST(CaptureReadRgb, BgraToRgbInsideTheBufferOnly) {
  auto buf = buffer_of(8, 6);
  quon_os::capture::OsFrame frame(buf);
  auto rgb = frame.read_rgb(Rect{2, 3, 2, 1});
  EXPECT_EQ(rgb, (std::vector<uint8_t>{5, 3, 2, 6, 3, 3}));  // (R=x+y, G=y, B=x) at (2,3) and (3,3)

  const Rect refused[] = {{7, 0, 2, 1}, {0, 5, 1, 2}, {65535, 0, 1, 1}};  // one past the edge, far past
  for (const auto& r : refused) EXPECT_TRUE(frame.read_rgb(r).empty()) << r.x << "," << r.y;
  EXPECT_TRUE(frame.read_rgb(Rect{1, 1, 0, 3}).empty());
  EXPECT_EQ(frame.read_rgb(Rect{0, 0, 8, 6}).size(), 8u * 6 * 3);

  std::vector<uint8_t> dst(3, 0xAA);  // a refused copy leaves the destination alone
  EXPECT_FALSE(buf->read_rgb(UINT32_MAX, 0, 2, 1, dst.data()));
  EXPECT_EQ(dst, (std::vector<uint8_t>{0xAA, 0xAA, 0xAA}));
  EXPECT_EQ(std::any_cast<const quon_os::capture::OsFrame*>(frame.as_any()), &frame);
}

TEST(CaptureBufferPool, AHeldBufferIsNeverHandedOutAgain) {
  quon_os::capture::BufferPool pool(6);
  std::vector<std::shared_ptr<PixelBuffer>> held;
  for (int i = 0; i < 6; ++i) held.push_back(pool.acquire(4, 4));
  for (const auto& b : held) ASSERT_TRUE(b);
  EXPECT_EQ(pool.acquire(4, 4), nullptr);  // all held: the tick is skipped
  EXPECT_EQ(pool.held(), 6u);

  PixelBuffer* third = held[2].get();
  auto copy = held[2];  // a second owner keeps it out
  held[2].reset();
  EXPECT_EQ(pool.acquire(4, 4), nullptr);
  copy.reset();
  auto again = pool.acquire(4, 4);
  EXPECT_EQ(again.get(), third);  // back only once its last owner let go
  for (const auto& b : held)
    if (b) {
      EXPECT_NE(b.get(), again.get());
    }

  held.clear();
  again.reset();
  auto other = pool.acquire(8, 2);  // another size: a fresh buffer
  ASSERT_TRUE(other);
  EXPECT_EQ(other->width(), 8u);
}

TEST(CaptureStart, UnopenableServerNamesTheDisplay) {
  quon_os::capture::Options o;
  o.x_display = ":65000";
  auto cap = quon_os::capture::start(1, o, [](auto, const auto&) {});
  auto r = cap->wait_started(quon_os::capture::kStartTimeout);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no se pudo abrir el servidor X «:65000»");
}

TEST(CaptureStart, StopWhileTheStartIsPendingCallsNothingAfterwards) {
  quon_os::testing::SilentXServer server;
  ASSERT_FALSE(server.display().empty());
  std::atomic<int> calls{0};
  quon_os::capture::Options o;
  o.x_display = server.display();
  auto cap = quon_os::capture::start(
      1, o, [&](auto, const auto&) { ++calls; }, [&](bool, std::string_view) { ++calls; });
  EXPECT_FALSE(cap->wait_started(50ms));  // the server never answers
  cap.reset();                            // returns although the thread is stuck in the connection
  server.close();                         // now the connection fails and the thread ends
  for (int i = 0; i < 1000 && quon_os::capture::live_threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(quon_os::capture::live_threads(), 0u);
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
