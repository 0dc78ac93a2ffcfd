// The render engine end to end on the Xvfb test server (CTest fixture "xvfb": one 1920x1080 screen): the real
// screen capture and displays ports, drawing offscreen on llvmpipe. The picture is written as
// "pictures/engine-xvfb.png" under the build tree.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "gl_fixture.hpp"
#include "quon_compositor/quad.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/x11.hpp"
#include "quon_render/engine.hpp"
#include "quon_render/os.hpp"
#include "quon_render/os_ports.hpp"
#include "space_fixture.hpp"

#include <X11/Xlib.h>  // last: its macros (None, Success) would break the headers above
#include "quon_os/x11/owners.hpp"

namespace {

using namespace std::chrono_literals;
using quon_render::engine::Engine;
using quon_render::engine::FrameOut;
using quon_render::engine::ShownDisplay;
namespace gpu = quon_render::render::gpu;

// Size of the offscreen picture, half the screen each way; the space, the readback and the colour
// lookups must all use the same size.
constexpr std::uint32_t kW = 960;
constexpr std::uint32_t kH = 540;

// Follows a picture from the X screen through the capture registry, the compositor's tile and the
// engine's frame into an offscreen surface, then reads back colours at points inside the monitor's
// quad. Two flat colours side by side show that the picture is neither mirrored nor shifted.
TEST(XvfbEngine, AMonitorShowsWhatIsOnTheScreenInsideItsQuad) {
  const std::string name = quon_os::testing::x_display("xvfb");
  if (name.empty()) GTEST_SKIP() << "no Xvfb: run through ctest (fixture xvfb)";
  setenv("DISPLAY", name.c_str(), 1);  // the displays port uses the process's connection to $DISPLAY
  auto conn = quon_os::x11::open(name);
  ASSERT_TRUE(conn) << conn.error().message;
  const std::uint32_t id = quon_os::display::main_id(conn->get());
  ASSERT_NE(id, 0u);
  // The screen's left half green, its right half magenta.
  quon_os::x11::OwnedWindow left_window{conn->get(),
                                        quon_os::testing::colour_window(conn->get(), 0, 0, 960, 1080, 0x20C060)};
  // Both windows are declared after the connection, so they are destroyed before it closes, also
  // when an ASSERT leaves early.
  quon_os::x11::OwnedWindow right_window{conn->get(),
                                         quon_os::testing::colour_window(conn->get(), 960, 0, 960, 1080, 0xC02080)};

  // Comes before the GPU context is made, since the driver is chosen at that point.
  quon_render::gl_fixture::force_llvmpipe();
  quon_render::os::Registry registry(quon_render::os::capture_port(name));
  const quon_render::port::Displays ports = quon_render::os::displays_port();
  testing::internal::CaptureStdout();
  const std::vector<ShownDisplay> shown =
      Engine::prepare_displays({{id, 1920, 1080}}, ports, quon_render::os::capture::OsDisplayCapture(registry));
  EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("[quon][displays] TOTAL prepare: "));

  auto ctx = gpu::GpuCtx::offscreen(kW, kH);
  ASSERT_TRUE(ctx) << ctx.error().message;
  // The lambda refers to the registry, which must outlive the compositor; declaring the registry
  // first ensures that. The capture objects given to prepare_displays and to the engine use the
  // same registry, so their frames arrive here.
  auto compositor = quon_render::render::Compositor::make(
      std::move(*ctx), [&](std::uint32_t d) { return quon_render::os::capture::latest_frame(registry, d); });
  ASSERT_TRUE(compositor) << compositor.error().message;
  (*compositor)->add_tile(id);
  quon_render::space::Space space =
      quon_render::space::fixture::make_space(true, quon_render::space::kEnglish, kW, kH, 700);
  space.add_monitor(id, 1920, 1080, 1, std::nullopt);
  // Space and compositor are moved in; from here on the compositor is reached only through the
  // engine.
  Engine engine(std::move(space), shown, std::move(*compositor), ports,
                quon_render::os::capture::OsDisplayCapture(registry));
  engine.follow_space();

  // Frames until one presents a captured frame.
  FrameOut out;
  std::uint64_t now = 0;
  const auto limit = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    // The engine's clock is simulated and moves 16 a pass, whatever the real time; only the 10 s
    // limit uses the steady clock.
    now += 16;
    out = engine.frame({0, 0, 0}, now, {{0, 0}, 0, quon_render::space::kArrangeOff}, {});
    const auto* tile = engine.compositor().tiles().find(id);
    ASSERT_NE(tile, nullptr);
    // Presenting alone is not enough, as the engine can draw before the first capture arrives; a
    // frame number above 0 shows that the tile has taken one.
    if (out.presented && tile->frame_number > 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no captured frame drawn within 10 s";
    std::this_thread::sleep_for(10ms);
  }
  // The capture was sized to the quad once the frame was drawn.
  ASSERT_TRUE(engine.needs().contains(id));
  EXPECT_TRUE(engine.needs().at(id).visible);
  EXPECT_LT(engine.needs().at(id).width, 1920u);

  quon_render::gl_fixture::Picture p;
  p.width = kW;
  p.height = kH;
  // The cast holds because the context was made by GpuCtx::offscreen.
  p.rgba = static_cast<gpu::OffscreenSurface&>(engine.compositor().gpu().surface()).read_rgba();
  EXPECT_TRUE(quon_render::gl_fixture::write_png("engine-xvfb", p.rgba, kW, kH));

  ASSERT_EQ(out.windows.size(), 1u);
  quon_compositor::quad::Quad q;
  for (std::size_t i = 0; i < 4; ++i) q[i] = {out.windows[0].tile.corners[i].x, out.windows[0].tile.corners[i].y};
  // A 3x3 matrix, row by row, that takes the unit square to the quad's corners in the picture.
  const auto h = quon_compositor::quad::square_to_quad(q);
  ASSERT_TRUE(h.has_value());
  // Gives the colour at (u, v) of the monitor, with (0, 0) and (1, 1) as opposite corners.
  // Dividing by w accounts for perspective. EXPECT_LT does not stop the test, so the clamp keeps
  // the read inside the picture even after a failure.
  auto colour_at = [&](float u, float v) {
    const auto& m = *h;
    const float w = m[6] * u + m[7] * v + m[8];
    const auto x = static_cast<std::uint32_t>((m[0] * u + m[1] * v + m[2]) / w);
    const auto y = static_cast<std::uint32_t>((m[3] * u + m[4] * v + m[5]) / w);
    EXPECT_LT(x, kW);
    EXPECT_LT(y, kH);
    const auto px = p.at(std::min(x, kW - 1), std::min(y, kH - 1));
    return std::array<int, 3>{px[0], px[1], px[2]};
  };
  // Each channel may be off by up to 6, so a wanted 0x20 (32) accepts 26 to 38.
  auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (std::abs(got[i] - want[i]) > 6) return false;
    }
    return true;
  };
  // Points with u below 0.5 lie on the green half: u = 0.25 is screen column 480. They keep away
  // from the seam at 0.5, where scaling may mix the colours.
  for (const auto& [u, v] : {std::pair{0.25f, 0.5f}, {0.1f, 0.2f}, {0.4f, 0.8f}}) {
    const auto c = colour_at(u, v);
    EXPECT_TRUE(near(c, {0x20, 0xC0, 0x60})) << u << "," << v << ": " << c[0] << " " << c[1] << " " << c[2];
  }
  // The same on the magenta half: u = 0.6 is column 1152, past the seam at 960.
  for (const auto& [u, v] : {std::pair{0.75f, 0.5f}, {0.9f, 0.2f}, {0.6f, 0.8f}}) {
    const auto c = colour_at(u, v);
    EXPECT_TRUE(near(c, {0xC0, 0x20, 0x80})) << u << "," << v << ": " << c[0] << " " << c[1] << " " << c[2];
  }
  // Outside the quad the view stays black.
  EXPECT_EQ(p.at(2, 2), (std::array<int, 4>{0, 0, 0, 255}));

  // Destroyed by hand before the XSync, so the server has handled both requests when the test
  // ends.
  left_window.reset();
  right_window.reset();
  XSync(conn->get(), False);
}

}  // namespace
