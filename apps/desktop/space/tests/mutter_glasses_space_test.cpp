// The glasses space end to end on the private GNOME session (CTest fixture "mutter"): the glasses watch on its own
// thread, a virtual monitor of another process as the glasses' output, the application's own virtual monitors as
// the space's monitors (filled by GTK windows of test programs), Mutter's capture of them, EGL (llvmpipe) on a
// sub-surface of the GTK "glasses" window on Wayland, and network glasses played on loopback, their IMU stream
// turned by the test. The test thread plays the main thread. Read-backs of the glasses' output, through Mutter's
// capture, are kept as PNGs in the build tree.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quon_os/mutter/displays.hpp"
#include "quon_os/session.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/testing/wayland.hpp"
#include "quon_render/os.hpp"
#include "quon_render/os_ports.hpp"
#include "space/glasses_ports.hpp"
#include "space/imp.hpp"
#include "space/space.hpp"
#include "space/watch.hpp"

#include <gdk/gdkwayland.h>

#include "space/tests/xorg_glasses_fixture.hpp"

namespace {

namespace space = quon_app_lib::space;
using xorg_glasses::Picture;
using xorg_glasses::Rgb;

// The glasses' EDID name, and the name Mutter gives every virtual monitor a screen cast makes.
constexpr const char* kGlassesName = "XREAL One";
constexpr const char* kVirtualName = "Virtual remote monitor";

class MutterGlassesSpace : public xorg_glasses::GlassesApp {
 protected:
  void SetUp() override {
    ASSERT_TRUE(quon_os::testing::use_server("mutter")) << "no GNOME session: run through ctest (fixture mutter)";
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
    if (capture_) capture_->stop(out_);
    stop_app([this] {
      colours_.clear();
      holder_.reset();
    });
    capture_.reset();
    registry_.reset();
  }

  // The glasses come: a process makes the monitor they show on, and the test captures it.
  void plug_in() {
    holder_ = std::make_unique<quon_os::testing::Child>(std::vector<std::string>{quon_os::testing::mutter_holder()});
    const auto ready = holder_->wait_line("ready ");
    ASSERT_TRUE(ready) << "the holder made no monitor";
    out_ = quon_os::mutter::displays::id_of(ready->substr(ready->rfind(' ') + 1));
    registry_ = std::make_unique<quon_render::os::Registry>(quon_render::os::capture_port());
    capture_ = std::make_unique<quon_render::os::capture::OsDisplayCapture>(*registry_);
    ASSERT_TRUE(capture_->start(out_));
  }

  // The newest frame of the glasses' output.
  std::optional<Picture> read_back() {
    const auto got = quon_render::os::capture::latest_frame(*registry_, out_);
    if (!got) return std::nullopt;
    const quon_render::port::Frame& f = *got->second;
    Picture p{f.width, f.height, std::vector<uint8_t>(size_t(f.width) * f.height * 4)};
    for (uint32_t y = 0; y < f.height; ++y)
      std::memcpy(p.bgrx.data() + size_t(y) * f.width * 4, f.data + size_t(y) * f.stride, size_t(f.width) * 4);
    return p;
  }

  int restores() {
    std::lock_guard lock(mu_);
    return restores_;
  }

  std::unique_ptr<quon_os::testing::Child> holder_;
  std::unique_ptr<quon_render::os::Registry> registry_;
  std::unique_ptr<quon_render::os::capture::OsDisplayCapture> capture_;
  std::vector<std::unique_ptr<quon_os::testing::WaylandWindow>> colours_;
  const Rgb colours_of_[3] = {{230, 30, 30}, {30, 200, 40}, {40, 60, 230}};
  std::mutex mu_;
  int restores_ = 0;
  xorg_glasses::StdoutTap out_lines_;
};

TEST_F(MutterGlassesSpace, PluggingInOpensTheSpaceThatTurnsWithTheHeadAndStopClosesIt) {
  ASSERT_NO_FATAL_FAILURE(plug_in());
  ASSERT_TRUE(run_main_until([&] { return !space_events().empty(); })) << "the space did not open";
  EXPECT_EQ(space_events(), std::vector<std::string>{"true"});
  ASSERT_TRUE(space::space_running(*app_));
  // Full screen on the glasses' output: the window takes its size (Mutter's own monitor is 1920 × 1080).
  const auto glasses = space::machine_of(*app_).displays.pixels(out_);
  ASSERT_EQ(glasses, (std::optional<quon_render::port::Pixels>{{1280, 720}}));
  std::optional<std::pair<uint32_t, uint32_t>> inner;
  EXPECT_TRUE(run_main_until([&] {
    inner = ports_->window.inner_size();
    return inner == std::pair<uint32_t, uint32_t>{1280, 720};
  })) << "the window is "
      << (inner ? inner->first : 0) << " × " << (inner ? inner->second : 0);

  // Each monitor of the space shows a window of its own colour; the centre one is placed nearest straight ahead.
  std::vector<quon_render::Placement> placed;
  {
    auto s = space::lock_space(*app_);
    ASSERT_NE(s->engine, nullptr);
    placed = s->engine->arrangement();
  }
  ASSERT_EQ(placed.size(), 3u);
  size_t centre = 0;
  for (size_t i = 0; i < placed.size(); ++i) {
    ASSERT_TRUE(placed[i].pos);
    if (std::fabs((*placed[i].pos)[0]) < std::fabs((*placed[centre].pos)[0])) centre = i;
    const auto b = space::machine_of(*app_).displays.bounds(placed[i].display);
    ASSERT_TRUE(b) << placed[i].display;
    const Rgb c = colours_of_[i];
    colours_.push_back(std::make_unique<quon_os::testing::WaylandWindow>(uint32_t(c.r) << 16 | c.g << 8 | c.b,
                                                                         int(b->x) + 10, int(b->y) + 10));
    ASSERT_TRUE(colours_.back()->wait_ready()) << "no window on monitor " << i;
  }
  const Rgb c = colours_of_[centre];
  std::optional<Picture> ahead;
  ASSERT_TRUE(run_main_until([&] {
    ahead = read_back();
    return ahead && ahead->middle_is(c);
  })) << "the centre monitor's colour never reached the middle of the glasses";
  ahead->save("mutter-space-ahead");
  EXPECT_EQ(ahead->width, 1280u);
  // Refresh keeping runs on GNOME's monitors too: the glasses' rate is read and kept through Mutter.
  EXPECT_TRUE(run_main_until([&] { return out_lines_.text().find("(en GNOME: ") != std::string::npos; }))
      << "no refresh cycle";

  ASSERT_NO_FATAL_FAILURE(turns_against_the_head([this] { return read_back(); }, c, *ahead, "mutter-space-turned"));

  // "stop_space": the window goes, from the glasses' output too, and the displays are put back.
  fake_->take_emitted();
  space::post_stop(*app_);  // what "stop_space" does
  ASSERT_TRUE(run_main_until([&] { return !space_events().empty(); }));
  EXPECT_EQ(space_events(), std::vector<std::string>{"false"});
  EXPECT_FALSE(space::space_running(*app_));
  EXPECT_FALSE(ports_->window.exists());
  EXPECT_EQ(restores(), 1);
  EXPECT_EQ(space::machine_of(*app_).displays.pixels(out_), glasses);
  std::optional<Picture> after;
  EXPECT_TRUE(run_main_until([&] {
    after = read_back();
    return after && after->centre_x(c) == std::nullopt;
  })) << "the space still shows on the glasses' output";
  if (after) after->save("mutter-space-closed");
}

}  // namespace
