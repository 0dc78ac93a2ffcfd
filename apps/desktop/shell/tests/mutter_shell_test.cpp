// The shell in a GNOME on Wayland session (the "mutter" fixture): GTK opens the session's Wayland display by
// itself, and window "main" maps there as a Wayland surface, shows the embedded page and gets painted.
#include <gdk/gdkwayland.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>

#include "process/run.hpp"
#include "quon_os/session.hpp"
#include "shell/shell.hpp"
#include "testing/page.hpp"

namespace quon_app_lib::shell {
namespace {

using quon_app_lib::testing::run_js;
using quon_app_lib::testing::snapshot_png;
using quon_app_lib::testing::wait_loaded;

TEST(MutterShell, MainWindowMapsOnTheSessionsWaylandDisplay) {
  ASSERT_TRUE(quon_app_lib::testing::wayland_gui_environment());
  ASSERT_TRUE(quon_os::session::is_mutter());
  GdkDisplay* display = gdk_display_get_default();
  ASSERT_NE(display, nullptr);
  EXPECT_TRUE(GDK_IS_WAYLAND_DISPLAY(display)) << G_OBJECT_TYPE_NAME(display);

  // The application's own shell and command table.
  const auto served = quon_app_lib::testing::served_shell();
  Shell& shell = *served;
  const AppConfig config;
  ASSERT_TRUE(shell.create_window(window_spec(*config.window("main"))));
  ASSERT_TRUE(wait_loaded(shell, "main"));
  EXPECT_THAT(run_js(shell, "main", "return await __QUON__.invoke('app_version');"),
              ::testing::MatchesRegex(R"("[0-9]+\.[0-9]+\.[0-9]+")"));

  // Mapped as a toplevel Wayland surface, and painted: GDK paints a Wayland window only when the compositor
  // asks for a frame, so paints counted on its frame clock are frames Mutter took.
  auto* window = GTK_WIDGET(shell.gtk_window("main"));
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(shell.pump_until([&] { return gtk_widget_get_mapped(window) != FALSE; }, 30000));
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  ASSERT_TRUE(GDK_IS_WAYLAND_WINDOW(gdk_window));
  EXPECT_NE(gdk_wayland_window_get_wl_surface(gdk_window), nullptr);
  int paints = 0;
  GdkFrameClock* clock = gdk_window_get_frame_clock(gdk_window);
  const gulong handler = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](int* n) { ++*n; }), &paints);
  gtk_widget_queue_draw(window);
  EXPECT_TRUE(shell.pump_until(
      [&] {
        if (paints < 3) gtk_widget_queue_draw(window);
        return paints >= 3;
      },
      30000))
      << paints << " paints";
  g_signal_handler_disconnect(clock, handler);

  const auto shots = std::filesystem::path(QUON_UI_SHOTS);
  std::filesystem::create_directories(shots);
  EXPECT_TRUE(snapshot_png(shell, "main", (shots / "webkit-main-mutter.png").string()));
}

}  // namespace
}  // namespace quon_app_lib::shell
