// The glasses space on the private GNOME session (CTest fixture "mutter"): the glasses watch on its own thread, a
// virtual monitor of another process as the glasses' output, the application's own virtual monitors as the
// space's monitors, EGL (llvmpipe) on a sub-surface of the GTK "glasses" window on Wayland, and network glasses
// played on loopback, their IMU stream turned by the test; and the "glasses" window alone on Mutter's own monitor
// at another scale. The test thread plays the main thread. Read-backs of the glasses output (a screen cast of its
// monitor) are kept as PNGs in the build tree.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quon_os/glib.hpp"
#include "quon_os/mutter/displays.hpp"
#include "quon_os/screen.hpp"
#include "quon_os/session.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/testing/wayland.hpp"
#include "quon_render/os.hpp"
#include "quon_render/os_ports.hpp"
#include "space/glasses_ports.hpp"
#include "space/imp.hpp"
#include "space/space.hpp"
#include "space/watch.hpp"
#include "testing/page.hpp"

#include <gdk/gdkwayland.h>

#include "space/tests/xorg_glasses_fixture.hpp"

namespace {

namespace space = quon_app_lib::space;

// The connector of the monitor GDK last saw the window's surface enter; empty when none.
std::string monitor_under(GdkWindow* window) {
  GdkDisplay* gd = gdk_window_get_display(window);
  GdkMonitor* at = gdk_display_get_monitor_at_window(gd, window);
  for (int i = 0; i < gdk_display_get_n_monitors(gd); ++i) {
    if (gdk_display_get_monitor(gd, i) != at) continue;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const quon_os::glib::Chars plug{gdk_screen_get_monitor_plug_name(gdk_display_get_default_screen(gd), i)};
    G_GNUC_END_IGNORE_DEPRECATIONS
    return plug ? plug.get() : "";
  }
  return "";
}

// Whether `window` (the glasses window of `port`) is full screen on `connector`, `pixels` in size (1280 × 720 by
// default); `seen` says where it is.
bool full_screen_on(GdkWindow* window, const space::GlassesWindow& port, const std::string& connector,
                    std::string& seen, std::pair<uint32_t, uint32_t> pixels = {1280, 720}) {
  const auto inner = port.inner_size();
  const std::string under = monitor_under(window);
  seen = fmt::format("{} × {} on {}", inner ? inner->first : 0, inner ? inner->second : 0, under);
  return (gdk_window_get_state(window) & GDK_WINDOW_STATE_FULLSCREEN) != 0 && inner == pixels && under == connector;
}

// A display's picture as Mutter composes it, read by a screen cast of its monitor; the newest frame is kept.
class ReadBack {
 public:
  void start(uint32_t display) {
    quon_os::capture::Options o;
    o.fps = 30;
    capture_ = quon_os::screen::start(display, o, [this](auto buffer, const quon_os::capture::FrameInfo&) {
      std::lock_guard lock(mu_);
      newest_ = std::move(buffer);
    });
    const auto started = capture_->wait_started(quon_os::capture::kStartTimeout);
    ASSERT_TRUE(started) << started.error().message;
  }
  void stop() { capture_.reset(); }
  // The newest frame; none before the first.
  std::optional<xorg_glasses::Picture> newest() {
    std::shared_ptr<const quon_os::capture::PixelBuffer> b;
    {
      std::lock_guard lock(mu_);
      b = newest_;
    }
    if (!b) return std::nullopt;
    xorg_glasses::Picture p{b->width(), b->height(), {}};
    p.bgrx.resize(size_t(p.width) * p.height * 4);
    for (uint32_t y = 0; y < p.height; ++y)
      std::memcpy(p.bgrx.data() + size_t(y) * p.width * 4, b->data() + size_t(y) * b->stride(), size_t(p.width) * 4);
    return p;
  }

 private:
  std::unique_ptr<quon_os::screen::Capture> capture_;
  std::mutex mu_;
  std::shared_ptr<const quon_os::capture::PixelBuffer> newest_;
};

// The glasses' EDID name, and the name Mutter gives every virtual monitor a screen cast makes.
constexpr const char* kGlassesName = "XREAL One";
constexpr const char* kVirtualName = "Virtual remote monitor";

class MutterGlassesSpace : public xorg_glasses::GlassesApp {
 protected:
  void SetUp() override {
    ASSERT_TRUE(quon_app_lib::testing::use_gnome_session()) << "no GNOME session: run through ctest (fixture mutter)";
    ASSERT_TRUE(quon_os::session::is_mutter());
    quon_render::testing::force_llvmpipe();
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_TRUE(GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) << "GTK is not on Wayland";
    // A monitor of another process is a display of the desktop, not one of ours; Mutter names it as every screen
    // cast's monitor, and both lookups of the glasses (the watch's and the opening's) read it through a displays
    // port that gives such a monitor the glasses' EDID name.
    quon_render::port::Displays named = quon_render::os::displays_port();
    named.name = [name = named.name](uint32_t id) -> std::optional<std::string> {
      auto n = name(id);
      if (n == kVirtualName) return kGlassesName;
      return n;
    };
    start_app(
        [this, named](space::GlassesPorts& ports) {
          ports.glasses_display = [named] { return quon_render::os::glasses_display(named); };
          auto restore = ports.restore_displays;
          ports.restore_displays = [this, restore] {
            {
              std::lock_guard lock(mu_);
              ++restores_;
            }
            restore();
          };
        },
        [this, named](quon_app_lib::watch::Deps& deps) {
          deps.lookup = [app = *app_, named] {
            return quon_app_lib::watch::lookup_glasses_display(
                app, base::system_clock(), [named] { return quon_app_lib::watch::lookup_in(named); });
          };
        });
  }

  void TearDown() override {
    if (!app_) return;
    stop_app([this] {
      glasses_.stop();
      fills_.clear();
      holder_.reset();
    });
  }

  // The glasses come: a process makes the monitor they show on, and the test captures it.
  void plug_in() {
    holder_ = std::make_unique<quon_os::testing::Child>(std::vector<std::string>{quon_os::testing::mutter_holder()});
    const auto ready = holder_->wait_line("ready ");
    ASSERT_TRUE(ready) << "the holder made no monitor";
    connector_ = ready->substr(ready->rfind(' ') + 1);
    out_ = quon_os::mutter::displays::id_of(connector_);
  }
  int restores() {
    std::lock_guard lock(mu_);
    return restores_;
  }
  // Fills the monitor of `display` with `c`: a window of another process, full screen on it.
  void fill(uint32_t display, xorg_glasses::Rgb c) {
    const auto b = space::machine_of(*app_).displays.bounds(display);
    ASSERT_TRUE(b) << display;
    const uint32_t rgb = uint32_t(c.r) << 16 | c.g << 8 | c.b;
    auto& w = fills_.emplace_back(
        std::make_unique<quon_os::testing::WaylandWindow>(rgb, int(b->x + b->width / 2), int(b->y + b->height / 2)));
    fill_colours_.push_back(rgb);
    ASSERT_TRUE(w->wait_ready()) << "no window on display " << display;
  }
  // Paints the filling windows again, once a second at most: Mutter 43 records no frame for some changes of a
  // monitor, and a capture then shows the change only with the next one.
  void repaint_fills() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_repaint_) return;
    next_repaint_ = now + std::chrono::seconds(1);
    for (size_t i = 0; i < fills_.size(); ++i) fills_[i]->colour(fill_colours_[i]);
  }
  // Captures the glasses output as Mutter composes it.
  void capture_glasses() { glasses_.start(out_); }
  // The newest frame of the glasses output; none before the first.
  std::optional<xorg_glasses::Picture> read_back() { return glasses_.newest(); }

  std::unique_ptr<quon_os::testing::Child> holder_;
  std::string connector_;  // the glasses' output
  std::vector<std::unique_ptr<quon_os::testing::WaylandWindow>> fills_;
  std::vector<uint32_t> fill_colours_;
  std::chrono::steady_clock::time_point next_repaint_{};
  ReadBack glasses_;
  std::mutex mu_;
  int restores_ = 0;
  xorg_glasses::StdoutTap out_lines_;
};

TEST_F(MutterGlassesSpace, PluggingInOpensTheSpaceFullScreenOnTheGlassesThatTurnsWithTheHeadAndStopClosesIt) {
  ASSERT_NO_FATAL_FAILURE(plug_in());
  ASSERT_TRUE(run_main_until([&] { return !space_events().empty(); })) << "the space did not open";
  EXPECT_EQ(space_events(), std::vector<std::string>{"true"});
  ASSERT_TRUE(space::space_running(*app_));
  // Full screen, as Mutter confirms it, on the glasses' output (the space's own monitors have its size too).
  const auto glasses = space::machine_of(*app_).displays.pixels(out_);
  ASSERT_EQ(glasses, (std::optional<quon_render::port::Pixels>{{1280, 720}}));
  const auto native = ports_->window.native();
  ASSERT_TRUE(native) << native.error().message;
  auto* window = reinterpret_cast<GdkWindow*>(*native);
  std::string seen;
  EXPECT_TRUE(run_main_until([&] { return full_screen_on(window, ports_->window, connector_, seen); }))
      << "the window is " << seen << ", the glasses on " << connector_;
  // Frames are drawn on the window's sub-surface, and refresh keeping runs on GNOME's monitors too.
  EXPECT_TRUE(run_main_until([&] {
    return out_lines_.count("[quon] primeros cuadros: el espacio está en las gafas") == 1 &&
           out_lines_.text().find("(en GNOME: ") != std::string::npos;
  })) << "no first frames or no refresh cycle";
  std::vector<quon_render::Placement> placed;
  {
    auto s = space::lock_space(*app_);
    ASSERT_NE(s->engine, nullptr);
    placed = s->engine->arrangement();
  }
  ASSERT_EQ(placed.size(), 3u);

  // Each monitor in a colour of its own: the centre one (placed nearest straight ahead) shows in the middle of
  // the glasses output, and moves sideways against a turn of the head.
  const xorg_glasses::Rgb colours[3] = {{230, 30, 30}, {30, 200, 40}, {40, 60, 230}};
  size_t centre = 0;
  for (size_t i = 0; i < placed.size(); ++i) {
    ASSERT_TRUE(placed[i].pos);
    if (std::fabs((*placed[i].pos)[0]) < std::fabs((*placed[centre].pos)[0])) centre = i;
    ASSERT_NO_FATAL_FAILURE(fill(placed[i].display, colours[i]));
  }
  ASSERT_NO_FATAL_FAILURE(capture_glasses());
  std::optional<xorg_glasses::Picture> ahead;
  ASSERT_TRUE(run_main_until([&] {
    repaint_fills();
    ahead = read_back();
    return ahead && ahead->middle_is(colours[centre]);
  })) << "the centre monitor's colour never reached the middle of the glasses";
  EXPECT_EQ(ahead->width, 1280u);
  EXPECT_EQ(ahead->height, 720u);
  ahead->save("mutter-space-ahead");
  ASSERT_NO_FATAL_FAILURE(turns_against_the_head(
      [this] {
        repaint_fills();
        return read_back();
      },
      colours[centre], *ahead, "mutter-space-turned"));

  // "stop_space": the window goes and the displays are put back.
  fake_->take_emitted();
  space::post_stop(*app_);  // what "stop_space" does
  ASSERT_TRUE(run_main_until([&] { return !space_events().empty(); }));
  EXPECT_EQ(space_events(), std::vector<std::string>{"false"});
  EXPECT_FALSE(space::space_running(*app_));
  EXPECT_FALSE(ports_->window.exists());
  EXPECT_EQ(restores(), 1);
  EXPECT_EQ(space::machine_of(*app_).displays.pixels(out_), glasses);
}

// Full screen asked on a monitor GTK hears of only after the request: the request waits for it and the window takes
// that monitor's size (Mutter's own is 1920 × 1080) and shows there (its surface enters that output). A connector GTK
// never hears of is refused after the wait.
TEST(MutterGlassesWindow, FullScreenWaitsForTheMonitorOfTheConnectorAndGivesUpOnOneThatNeverComes) {
  ASSERT_TRUE(quon_app_lib::testing::use_gnome_session()) << "no GNOME session: run through ctest (fixture mutter)";
  quon_render::testing::force_llvmpipe();
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  ASSERT_TRUE(GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()));
  quon_app_lib::testing::FakeApp fake;
  space::GlassesPorts ports = space::system_glasses_ports(fake.handle());
  ASSERT_TRUE(ports.window.build("", 640, 360));
  const auto native = ports.window.native();
  ASSERT_TRUE(native) << native.error().message;
  auto* window = reinterpret_cast<GdkWindow*>(*native);
  const auto pump = [] {
    while (gtk_events_pending()) gtk_main_iteration();
  };

  // A connector GTK never hears of: refused after the wait, the window left as it was.
  const uint32_t never = quon_os::mutter::displays::id_of("Meta-99");
  EXPECT_FALSE(ports.enter_fullscreen(*native, never));
  pump();
  EXPECT_EQ(gdk_window_get_state(window) & GDK_WINDOW_STATE_FULLSCREEN, 0);

  // A monitor made by another process, asked for as soon as Mutter lists it: GTK has not heard of it yet.
  quon_os::testing::Child holder({quon_os::testing::mutter_holder()});
  const auto ready = holder.wait_line("ready ");
  ASSERT_TRUE(ready) << "the holder made no monitor";
  const std::string connector = ready->substr(ready->rfind(' ') + 1);
  ASSERT_TRUE(ports.enter_fullscreen(*native, quon_os::mutter::displays::id_of(connector)));
  std::string seen;
  EXPECT_TRUE(base::testing::until([&] {
    pump();
    return full_screen_on(window, ports.window, connector, seen);
  })) << "the window is "
      << seen << ", asked on " << connector;
  ports.window.close();
  pump();
}

// ---- the window on an output of another scale

// Mutter's own monitor Meta-0 at `scale` (a temporary configuration) while this lives, at 1 again after.
class OutputScale {
 public:
  explicit OutputScale(double scale) : ok_(set(scale)) {}
  ~OutputScale() {
    if (ok_) (void)set(1);
  }
  OutputScale(const OutputScale&) = delete;
  OutputScale& operator=(const OutputScale&) = delete;
  bool ok() const { return ok_; }

 private:
  static bool set(double scale) {
    auto s = quon_os::mutter::displays::current();
    if (!s) return false;
    for (auto& l : s->logical) {
      if (std::find(l.connectors.begin(), l.connectors.end(), "Meta-0") != l.connectors.end()) l.scale = scale;
    }
    return quon_os::mutter::displays::apply(*s).has_value();
  }
  bool ok_;
};

// The glasses window full screen on Meta-0 (1920 × 1080 pixels) at scale 2, its GPU context made as the opening makes
// it (at the window's size in pixels), and a read-back of the monitor. The picture drawn: four quarters in colours of
// their own.
class MutterScaledWindow : public ::testing::Test {
 protected:
  // Top left, top right, bottom left, bottom right.
  static constexpr xorg_glasses::Rgb kQuarters[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

  void SetUp() override {
    ASSERT_TRUE(quon_app_lib::testing::use_gnome_session()) << "no GNOME session: run through ctest (fixture mutter)";
    quon_render::testing::force_llvmpipe();
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_TRUE(GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()));
    ports_ = space::system_glasses_ports(fake_.handle());
    ASSERT_TRUE(ports_.window.build("", 640, 360));
    const auto native = ports_.window.native();
    ASSERT_TRUE(native) << native.error().message;
    native_ = *native;
    window_ = reinterpret_cast<GdkWindow*>(native_);
  }
  void TearDown() override {
    read_back_.stop();
    gpu_.reset();
    if (ports_.window.close) ports_.window.close();
    pump();
  }
  static void pump() {
    while (gtk_events_pending()) gtk_main_iteration();
  }

  // Full screen on Meta-0, once GTK gives the window the monitor's scale 2; then the GPU context and the read-back.
  void open() {
    ASSERT_TRUE(ports_.enter_fullscreen(native_, meta0_));
    std::string seen;
    ASSERT_TRUE(base::testing::until([&] {
      pump();
      return gdk_window_get_scale_factor(window_) == 2 &&
             full_screen_on(window_, ports_.window, "Meta-0", seen, {1920, 1080});
    })) << "the window is "
        << seen << " at scale " << gdk_window_get_scale_factor(window_);
    const auto inner = ports_.window.inner_size();
    ASSERT_TRUE(inner);
    auto gpu = ports_.make_gpu(native_, inner->first, inner->second);
    ASSERT_TRUE(gpu) << gpu.error().message;
    gpu_.emplace(std::move(*gpu));
    ASSERT_NO_FATAL_FAILURE(read_back_.start(meta0_));
  }

  void draw() {
    const auto t = gpu_->acquire();
    if (!t) return;
    const auto w = static_cast<GLsizei>(t->width / 2);
    const auto h = static_cast<GLsizei>(t->height / 2);
    glEnable(GL_SCISSOR_TEST);
    for (int i = 0; i < 4; ++i) {
      // GL's rows go up: the top quarters are the upper half.
      glScissor(i % 2 * w, i < 2 ? h : 0, w, h);
      glClearColor(kQuarters[i].r / 255.0f, kQuarters[i].g / 255.0f, kQuarters[i].b / 255.0f, 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
    }
    glDisable(GL_SCISSOR_TEST);
    gpu_->present();
  }

  // Draws, a frame each 16 ms, until the monitor shows every quarter in the middle of its own quarter of the
  // monitor; `seen` names the colours it last showed there. The last picture is kept as `name`.png.
  bool shows_whole(const std::string& name, std::string& seen) {
    std::optional<xorg_glasses::Picture> p;
    const bool whole = base::testing::until([&] {
      draw();
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
      p = read_back_.newest();
      if (!p) return false;
      bool all = true;
      seen.clear();
      for (int i = 0; i < 4; ++i) {
        const xorg_glasses::Rgb c = p->at(p->width / 4 * (1 + i % 2 * 2), p->height / 4 * (1 + i / 2 * 2));
        seen += fmt::format(" ({},{},{})", c.r, c.g, c.b);
        all = all && xorg_glasses::near(c, kQuarters[i]);
      }
      return all;
    });
    if (p) p->save(name);
    return whole;
  }

  quon_app_lib::testing::FakeApp fake_;
  space::GlassesPorts ports_;
  const uint32_t meta0_ = quon_os::mutter::displays::id_of("Meta-0");
  unsigned long native_ = 0;
  GdkWindow* window_ = nullptr;
  std::optional<quon_render::render::gpu::GpuCtx> gpu_;
  ReadBack read_back_;
};

// On an output of scale 2 the window is twice its size in pixels: the picture drawn at that size shows whole,
// each quarter where it was drawn, not its top-left quarter over the whole window.
TEST_F(MutterScaledWindow, AtScaleTwoThePictureDrawnAtTheWindowsPixelsFillsItWhole) {
  OutputScale scaled(2);
  ASSERT_TRUE(scaled.ok());
  ASSERT_NO_FATAL_FAILURE(open());
  std::string seen;
  EXPECT_TRUE(shows_whole("mutter-scale-2", seen)) << "the quarters showed" << seen;
}

}  // namespace
