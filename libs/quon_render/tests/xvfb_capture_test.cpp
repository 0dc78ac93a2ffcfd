// The real screen capture of the Xvfb test server (CTest fixture "xvfb": one 1920x1080 screen) through the
// capture registry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <span>
#include <thread>
#include <vector>

#include "gl_fixture.hpp"
#include "quon_os/testing/screen.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/x11.hpp"
#include "quon_render/os.hpp"
#include "quon_render/os_ports.hpp"
#include "quon_render/render/tiles.hpp"

#include <X11/Xlib.h>  // last: its macros (None, Success) would break the headers above
#include "quon_os/x11/owners.hpp"

namespace {

using namespace std::chrono_literals;

TEST(XvfbDisplayCapture, FirstDisplayDeliversItsSizeWithThePixelsDrawn) {
  const std::string name = quon_os::testing::x_display("xvfb");
  if (name.empty()) GTEST_SKIP() << "no Xvfb: run through ctest (fixture xvfb)";
  auto conn = quon_os::x11::open(name);
  ASSERT_TRUE(conn) << conn.error().message;
  const std::uint32_t id = quon_os::display::main_id(conn->get());
  ASSERT_NE(id, 0u);
  const auto pixels = quon_os::display::pixels(conn->get(), id);
  ASSERT_TRUE(pixels.has_value());
  quon_os::x11::OwnedWindow window{conn->get(),
                                   quon_os::testing::colour_window(conn->get(), 200, 100, 300, 200, 0x20C060)};

  quon_render::os::Registry registry(quon_render::os::capture_port(name));
  quon_render::os::capture::OsDisplayCapture capture(registry);
  ASSERT_TRUE(capture.start(id));
  std::optional<std::pair<std::uint64_t, quon_render::port::FrameRef>> got;
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!(got = quon_render::os::capture::latest_frame(registry, id)) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(got.has_value()) << "no frame within 10 s";
  const quon_render::port::Frame& f = *got->second;
  EXPECT_EQ(got->first, 1u);
  EXPECT_EQ(f.width, pixels->width);
  EXPECT_EQ(f.height, pixels->height);
  ASSERT_GE(f.stride, f.width * 4);
  auto bgr = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = f.data + std::size_t{y} * f.stride + std::size_t{x} * 4;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  for (const auto& [x, y] : {std::pair{200u, 100u}, {499u, 299u}, {350u, 200u}}) {
    EXPECT_EQ(bgr(x, y), (std::array<int, 3>{0x60, 0xC0, 0x20})) << x << "," << y;
  }
  EXPECT_NE(bgr(199, 99), (std::array<int, 3>{0x60, 0xC0, 0x20}));

  capture.stop(id);
  EXPECT_FALSE(quon_render::os::capture::latest_frame(registry, id).has_value());
  window.reset();
  XSync(conn->get(), False);
}

}  // namespace

namespace {

TEST(XvfbDisplayCapture, DisplaysPortGivesTheFirstDisplaysPlaceAndMode) {
  const std::string name = quon_os::testing::x_display("xvfb");
  if (name.empty()) GTEST_SKIP() << "no Xvfb: run through ctest (fixture xvfb)";
  setenv("DISPLAY", name.c_str(), 1);  // the port uses the process's connection to $DISPLAY
  const quon_render::port::Displays d = quon_render::os::displays_port();
  const std::uint32_t id = d.main_id();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(d.bounds(id), (quon_render::port::Bounds{0, 0, 1920, 1080}));
  EXPECT_EQ(d.pixels(id), (quon_render::port::Pixels{1920, 1080}));
  EXPECT_FALSE(d.bounds(id + 1000).has_value());
  // Not given by the platform layer yet: no glasses display is found and nothing is arranged.
  EXPECT_FALSE(quon_render::os::glasses_display(d).has_value());
  const quon_render::os::DisplayPosition place{id, 0, 0};
  quon_render::os::arrange_displays(d, std::span(&place, 1));
}

}  // namespace

namespace {

// What the glasses show of a captured display: after random changes of the screen (the pointer drawn over it, as the
// registry's captures draw it), the tile's texture holds a full grab of the screen as it was when its newest frame
// was captured, though only the changed rectangles were uploaded; a still screen then uploads nothing.
TEST(XvfbDisplayCapture, TheTileHoldsAFullGrabOfTheScreenAfterRandomChanges) {
  const std::string name = quon_os::testing::x_display("xvfb");
  if (name.empty()) GTEST_SKIP() << "no Xvfb: run through ctest (fixture xvfb)";
  auto conn = quon_os::x11::open(name);
  ASSERT_TRUE(conn) << conn.error().message;
  Display* d = conn->get();
  const std::uint32_t id = quon_os::display::main_id(d);
  ASSERT_NE(id, 0u);
  quon_os::x11::OwnedWindow owned_canvas{d, quon_os::testing::colour_window(d, 0, 0, 1920, 1080, 0x203040)};
  const Window canvas = owned_canvas.get();
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 960, 540);
  quon_os::x11::OwnedGc owned_gc{d, XCreateGC(d, canvas, 0, nullptr)};
  GC gc = owned_gc.get();
  XSync(d, False);

  auto o = quon_render::gl_fixture::Offscreen::make(64, 64);
  ASSERT_TRUE(o.has_value());
  quon_render::os::Registry registry(quon_render::os::capture_port(name));
  quon_render::os::capture::OsDisplayCapture capture(registry);
  quon_render::render::tiles::TileLayer tiles(
      [&](std::uint32_t display) { return quon_render::os::capture::latest_frame(registry, display); });
  o->gpu().make_current();
  tiles.add(o->gpu(), id);
  quon_render::QuadPlacement p;
  p.visible = true;
  p.corners = {quon_render::SurfacePoint{0, 0}, {64, 0}, {64, 64}, {0, 64}};
  p.width_px = 64;
  p.height_px = 64;
  p.opacity = 1;
  ASSERT_TRUE(tiles.place(o->gpu(), id, p));
  ASSERT_TRUE(capture.start(id));

  // Takes the newest frame into the tile (waiting for a new one); the texture's pixels then.
  std::uint64_t shown = 0;
  auto take = [&]() -> std::vector<std::uint8_t> {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < limit) {
      const auto newest = quon_render::os::capture::latest_frame(registry, id);
      if (newest && newest->first != shown) {
        shown = newest->first;
        EXPECT_TRUE(tiles.update(o->gpu(), o->pipe()));
        return quon_render::gl_fixture::texture_bgra(tiles.find(id)->texture.get(), 1920, 1080);
      }
      std::this_thread::sleep_for(2ms);
    }
    return {};
  };
  std::vector<std::uint8_t> before = quon_os::testing::full_grab(d, 1920, 1080, 1920, 1080, true);
  ASSERT_EQ(quon_os::testing::differing(take(), before, 1920), "");

  std::uint32_t seed = 17;
  auto rnd = [&](std::uint32_t n) { return ((seed = seed * 1664525u + 1013904223u) >> 8) % n; };
  for (int step = 0; step < 10; ++step) {
    // Every other step changes the screen in separate small requests, a frame or two apart, that the tile takes at
    // once: it then uploads what changed over several frames it never saw.
    const bool apart = step % 2 == 1;
    std::vector<XRectangle> rects;
    const std::uint32_t n = apart ? 3 : 1 + rnd(3);
    for (std::uint32_t k = 0; k < n; ++k) {
      const bool big = !apart && rnd(6) == 0;
      const std::uint32_t rw = big ? 1200 + rnd(700) : 1 + rnd(400), rh = big ? 700 + rnd(380) : 1 + rnd(200);
      rects.push_back(
          XRectangle{short(rnd(1920 - rw + 1)), short(rnd(1080 - rh + 1)), std::uint16_t(rw), std::uint16_t(rh)});
    }
    if (step % 4 == 3) XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, int(rnd(1900)), int(rnd(1060)));
    for (std::size_t k = 0; k < rects.size(); ++k) {
      XSetForeground(d, gc, 0xFF000000u | rnd(0x1000000));
      XFillRectangles(d, canvas, gc, &rects[k], apart ? 1 : int(rects.size()));
      XSync(d, False);
      if (!apart) break;
      std::this_thread::sleep_for(40ms);
    }
    const std::vector<std::uint8_t> after = quon_os::testing::full_grab(d, 1920, 1080, 1920, 1080, true);
    ASSERT_FALSE(after.empty());
    // Frames until the tile shows the screen after the change; before that it shows the screen before it (or, with
    // the pointer moved in a request of its own, the fill done and the pointer not yet moved, or the reverse).
    for (bool done = false; !done;) {
      const std::vector<std::uint8_t> held = take();
      ASSERT_FALSE(held.empty()) << "no frame showed step " << step;
      done = quon_os::testing::differing(held, after, 1920).empty();
      if (!done && step % 4 == 0) {
        ASSERT_EQ(quon_os::testing::differing(held, before, 1920), "") << "step " << step;
      }
    }
    before = after;
  }
  // A still screen: no new frame, nothing uploaded.
  std::this_thread::sleep_for(300ms);
  const quon_render::render::tiles::UploadCounts still = tiles.counts();
  EXPECT_FALSE(tiles.update(o->gpu(), o->pipe()));
  EXPECT_EQ(tiles.counts(), still);
  EXPECT_LT(still.bytes, still.frames * 1920ull * 1080 * 4) << "changes are uploaded in part";
  EXPECT_GT(still.uploads, still.frames) << "some frames in several rectangles";

  capture.stop(id);
  owned_gc.reset();
  owned_canvas.reset();
  XSync(d, False);
}

}  // namespace
