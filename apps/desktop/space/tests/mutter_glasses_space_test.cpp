// The glasses space on the private GNOME session (CTest fixture "mutter"): the glasses watch on its own thread, a
// virtual monitor of another process as the glasses' output, the application's own virtual monitors as the
// space's monitors, EGL (llvmpipe) on a sub-surface of the GTK "glasses" window on Wayland, and network glasses
// played on loopback. The test thread plays the main thread.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdint>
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

// The glasses' EDID name, and the name Mutter gives every virtual monitor a screen cast makes.
constexpr const char* kGlassesName = "XREAL One";
constexpr const char* kVirtualName = "Virtual remote monitor";

class MutterGlassesSpace : public xorg_glasses::GlassesApp {
 protected:
  void SetUp() override {
    ASSERT_TRUE(quon_os::testing::use_server("mutter")) << "no GNOME session: run through ctest (fixture mutter)";
    ASSERT_TRUE(quon_os::session::is_mutter());
    // The application's tests give it a runtime directory of its own: the session's socket is named in full.
    const std::string wayland = std::getenv("WAYLAND_DISPLAY");
    if (!wayland.starts_with('/'))
      ::setenv("WAYLAND_DISPLAY", (std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + wayland).c_str(), 1);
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
    stop_app([this] { holder_.reset(); });
  }

  // The glasses come: a process makes the monitor they show on, and the test captures it.
  void plug_in() {
    holder_ = std::make_unique<quon_os::testing::Child>(std::vector<std::string>{quon_os::testing::mutter_holder()});
    const auto ready = holder_->wait_line("ready ");
    ASSERT_TRUE(ready) << "the holder made no monitor";
    out_ = quon_os::mutter::displays::id_of(ready->substr(ready->rfind(' ') + 1));
  }
  int restores() {
    std::lock_guard lock(mu_);
    return restores_;
  }

  std::unique_ptr<quon_os::testing::Child> holder_;
  std::mutex mu_;
  int restores_ = 0;
  xorg_glasses::StdoutTap out_lines_;
};

// Off until the window reliably lands on the glasses' monitor: in the sanitizer tree it went full screen on Mutter's
// own 1920 x 1080 monitor twice in a row (GDK's monitors seem not to match Mutter's after the arrangement), which is
// also why full screen is still listed as missing on GNOME.
TEST_F(MutterGlassesSpace, DISABLED_PluggingInOpensTheSpaceFullScreenOnTheGlassesAndStopClosesIt) {
  ASSERT_NO_FATAL_FAILURE(plug_in());
  ASSERT_TRUE(run_main_until([&] { return !space_events().empty(); })) << "the space did not open";
  EXPECT_EQ(space_events(), std::vector<std::string>{"true"});
  ASSERT_TRUE(space::space_running(*app_));
  // Full screen, as Mutter confirms it, with the glasses' output's size (Mutter's own monitor is 1920 × 1080).
  const auto glasses = space::machine_of(*app_).displays.pixels(out_);
  ASSERT_EQ(glasses, (std::optional<quon_render::port::Pixels>{{1280, 720}}));
  const auto native = ports_->window.native();
  ASSERT_TRUE(native) << native.error().message;
  auto* window = reinterpret_cast<GdkWindow*>(*native);
  std::optional<std::pair<uint32_t, uint32_t>> inner;
  EXPECT_TRUE(run_main_until([&] {
    inner = ports_->window.inner_size();
    return (gdk_window_get_state(window) & GDK_WINDOW_STATE_FULLSCREEN) != 0 &&
           inner == std::pair<uint32_t, uint32_t>{1280, 720};
  })) << "the window is "
      << (inner ? inner->first : 0) << " × " << (inner ? inner->second : 0);
  // Frames are drawn on the window's sub-surface, and refresh keeping runs on GNOME's monitors too.
  EXPECT_TRUE(run_main_until([&] {
    return out_lines_.count("[quon] primeros cuadros: el espacio está en las gafas") == 1 &&
           out_lines_.text().find("(en GNOME: ") != std::string::npos;
  })) << "no first frames or no refresh cycle";
  {
    auto s = space::lock_space(*app_);
    ASSERT_NE(s->engine, nullptr);
    EXPECT_EQ(s->engine->arrangement().size(), 3u);
  }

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

}  // namespace
