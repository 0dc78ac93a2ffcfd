// The glasses space end to end on the Xorg test server with the dummy driver (CTest fixture "xorg"): the glasses
// watch on its own thread, real RandR outputs for the glasses and the virtual monitors, X11 capture of those
// monitors, EGL (llvmpipe) on the GTK "glasses" window and network glasses played on loopback, their IMU stream
// turned by the test. The test thread plays the main thread. Read-backs of the glasses output are kept as PNGs in
// the build tree.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "glasses/link.hpp"
#include "quon_io/testing/fake_net_glasses.hpp"
#include "quon_os/png.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/x11/arrange.hpp"
#include "quon_os/x11/vdisplay.hpp"
#include "quon_os/x11/x11.hpp"
#include "quon_render/arrange_bar.hpp"
#include "quon_render/scene_render.hpp"
#include "space/glasses_ports.hpp"
#include "space/imp.hpp"
#include "space/saved_space.hpp"
#include "space/space.hpp"
#include "space/watch.hpp"
#include "store/settings.hpp"
#include "testing/fake_app.hpp"
#include "vorta/testing/imu_reports.hpp"

// Xlib: last.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "quon_os/x11/owners.hpp"
#include "quon_os/x11/randr.hpp"
#include "quon_os/x11/shm_image.hpp"
#include "quon_render/testing/llvmpipe.hpp"
#include "space/tests/xorg_glasses_fixture.hpp"

namespace {

namespace space = quon_app_lib::space;

constexpr const char* kGlassesOutput = "DUMMY15";

using xorg_glasses::output_named;

using xorg_glasses::near;
using xorg_glasses::Picture;
using xorg_glasses::Rgb;

// The arrange bar of a view `width` pixels wide in the Space layout of glasses that offer both kinds, with room
// to add: its panel and its plus button.
struct BarShape {
  quon_render::scene_render::Rect panel;
  quon_render::scene_render::Rect add;
};
BarShape bar_shape(float width) {
  namespace bar = quon_render::arrange_bar;
  bar::ArrangeBar b;
  bool pressed = false;
  b.frame(pressed, -1e6f, -1e6f, bar::kChordHeld, true, bar::kSpaceKind, width);
  BarShape s;
  for (const auto& d : b.draws) {
    if (const auto* panel = d.get<quon_render::scene_render::PanelDraw>()) {
      s.panel = panel->rect;
      break;
    }
  }
  for (const auto& h : b.hits) {
    if (h.id == "bar:add") s.add = {h.x, h.y, h.width, h.height};
  }
  return s;
}

// The relative motion that moves the world cursor by (dx, dy) view pixels in one poll: the gesture multiplies a
// motion m by 1 + 0.02 |m|, at most 2.
std::array<long, 2> motion_for(double dx, double dy) {
  const double d = std::hypot(dx, dy);
  if (d == 0) return {0, 0};
  const double m = d <= 150 ? (-1.0 + std::sqrt(1.0 + 0.08 * d)) / 0.04 : d / 2;
  return {std::lround(dx * m / d), std::lround(dy * m / d)};
}

// How many monitors a "quon://monitors" payload lists.
size_t listed(const std::string& payload) {
  size_t n = 0;
  for (size_t at = payload.find("\"id\":"); at != std::string::npos; at = payload.find("\"id\":", at + 1)) ++n;
  return n;
}

// What the space's ports were asked for, recorded around the X server's own ports.
struct Calls {
  std::mutex mu;
  std::vector<bool> pointer;  // pointer_visible(show)
  std::vector<bool> tap;      // arrange_enable(on)
  int restores = 0;

  std::optional<bool> last(const std::vector<bool>& v) {
    std::lock_guard lock(mu);
    return v.empty() ? std::nullopt : std::optional<bool>(v.back());
  }
};

class XorgGlassesSpace : public xorg_glasses::GlassesApp {
 protected:
  // The test server: "xorg", with outputs to spare for the monitors, or "xorg-solo", without.
  virtual std::string server() const { return "xorg"; }

  void SetUp() override {
    x_ = quon_os::testing::x_display(server());
    if (x_.empty()) GTEST_SKIP() << "no Xorg: run through ctest (fixture " << server() << ")";
    ASSERT_NO_FATAL_FAILURE(open_x(kGlassesOutput));
    // The space's ports recorded around the X server's own.
    start_app([this](space::GlassesPorts& ports) {
      auto show = ports.pointer_visible;
      ports.pointer_visible = [this, show](bool on) {
        {
          std::lock_guard lock(calls_.mu);
          calls_.pointer.push_back(on);
        }
        show(on);
      };
      auto enable = ports.arrange_enable;
      ports.arrange_enable = [this, enable](bool on) {
        {
          std::lock_guard lock(calls_.mu);
          calls_.tap.push_back(on);
        }
        enable(on);
      };
      auto restore = ports.restore_displays;
      ports.restore_displays = [this, restore] {
        {
          std::lock_guard lock(calls_.mu);
          ++calls_.restores;
        }
        restore();
      };
    });
  }

  void TearDown() override {
    if (!app_) return;
    if (button_down_) button(false);
    if (chord_down_) keys(false);
    stop_app([this] {
      colours_.clear();
      unplug();
    });
  }

  void plug_in() {
    // Where no output is spare, the glasses' output is kept from the desktop until they are plugged in.
    if (server() != "xorg") {
      ASSERT_EQ(xrandr(std::string("--output ") + kGlassesOutput + " --set non-desktop 0"), 0);
    }
    quon_os::testing::set_monitor_name(conn_.get(), out_, "XREAL One");
    xrandr(std::string("--addmode ") + kGlassesOutput + " 1280x720 2>/dev/null");
    ASSERT_EQ(xrandr(std::string("--output ") + kGlassesOutput + " --mode 1280x720 --right-of DUMMY0"), 0);
    plugged_ = true;
  }
  void unplug() {
    if (!plugged_) return;
    (void)xrandr(std::string("--output ") + kGlassesOutput + " --off");
    quon_os::testing::clear_monitor_name(conn_.get(), out_);
    if (server() != "xorg") (void)xrandr(std::string("--output ") + kGlassesOutput + " --set non-desktop 1");
    plugged_ = false;
  }
  std::optional<quon_render::port::Bounds> bounds(uint32_t display) {
    return space::machine_of(*app_).displays.bounds(display);
  }
  // A window over the whole output of `display`, filled with `c`.
  void fill(uint32_t display, Rgb c) {
    const auto b = bounds(display);
    ASSERT_TRUE(b) << display;
    colours_.emplace_back(conn_.get(),
                          quon_os::testing::colour_window(conn_.get(), int(b->x), int(b->y), unsigned(b->width),
                                                          unsigned(b->height), uint32_t(c.r) << 16 | c.g << 8 | c.b));
    XSync(conn_.get(), False);
  }
  std::optional<Picture> read_back() {
    const auto b = bounds(out_);
    if (!b) return std::nullopt;
    auto img = quon_os::shm_image::ShmImage::create(conn_.get(), uint32_t(b->width), uint32_t(b->height));
    if (!img || !(*img)->grab(DefaultRootWindow(conn_.get()), int(b->x), int(b->y))) return std::nullopt;
    Picture p{(*img)->width(), (*img)->height(), {}};
    p.bgrx.resize(size_t(p.width) * p.height * 4);
    for (uint32_t y = 0; y < p.height; ++y) {
      std::memcpy(p.bgrx.data() + size_t(y) * p.width * 4, (*img)->data() + size_t(y) * (*img)->stride(),
                  size_t(p.width) * 4);
    }
    return p;
  }
  // The "glasses" window, mapped with the glasses output's size, covers it; `seen` tells where it is otherwise.
  bool window_covers_glasses(std::string* seen = nullptr) {
    const auto b = bounds(out_);
    if (!b || !ports_->window.exists()) return false;
    const auto native = ports_->window.native();
    if (!native) return false;
    XWindowAttributes wa{};
    if (XGetWindowAttributes(conn_.get(), *native, &wa) == 0) return false;
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(conn_.get(), *native, DefaultRootWindow(conn_.get()), 0, 0, &x, &y, &child);
    if (seen) {
      *seen = std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(wa.width) + "x" +
              std::to_string(wa.height) + " map " + std::to_string(wa.map_state) + "; output at " +
              std::to_string(int(b->x)) + "," + std::to_string(int(b->y)) + " " + std::to_string(int(b->width)) + "x" +
              std::to_string(int(b->height));
    }
    // Without a window manager only the application's own RandR changes bring a full-screen window back onto
    // its output: most of the output is enough.
    const double ox = std::max(0.0, std::min(double(x + wa.width), b->x + b->width) - std::max(double(x), b->x));
    const double oy = std::max(0.0, std::min(double(y + wa.height), b->y + b->height) - std::max(double(y), b->y));
    return wa.map_state == IsViewable && wa.width == int(b->width) && wa.height == int(b->height) &&
           ox * oy >= 0.8 * b->width * b->height;
  }

  // Plugs the glasses in, waits for the space to open over them, fills each monitor's output with its own colour
  // and waits for the centre monitor's colour in the middle of the glasses (kept in `ahead_`).
  void open_space() {
    ASSERT_NO_FATAL_FAILURE(plug_in());
    ASSERT_TRUE(run_main_until([&] { return !space_events().empty(); })) << "the space did not open";
    EXPECT_EQ(space_events(), std::vector<std::string>{"true"});
    ASSERT_TRUE(space::space_running(*app_));
    std::string seen;
    ASSERT_TRUE(run_main_until([&] { return window_covers_glasses(&seen); }))
        << "no window over the glasses output: " << seen;
    // The centre monitor is the one placed nearest straight ahead.
    {
      auto space = space::lock_space(*app_);
      ASSERT_NE(space->engine, nullptr);
      placed_ = space->engine->arrangement();
    }
    ASSERT_EQ(placed_.size(), 3u);
    for (size_t i = 0; i < placed_.size(); ++i) {
      ASSERT_TRUE(placed_[i].pos);
      if (std::fabs((*placed_[i].pos)[0]) < std::fabs((*placed_[centre_].pos)[0])) centre_ = i;
      ASSERT_NO_FATAL_FAILURE(fill(placed_[i].display, colours_of_[i]));
    }
    std::optional<Picture> p;
    ASSERT_TRUE(run_main_until([&] {
      p = read_back();
      return p && p->middle_is(colours_of_[centre_]);
    })) << "the centre monitor's colour never reached the middle of the glasses";
    ahead_ = *p;
    ahead_.save("xorg-space-ahead");
  }
  // The monitors the engine shows.
  std::vector<quon_render::Placement> live() {
    auto space = space::lock_space(*app_);
    return space->engine ? space->engine->arrangement() : std::vector<quon_render::Placement>{};
  }
  // Input as a person gives it, through XTest on the test's own connection: a helper program would open a
  // connection of its own for every step, and a loaded server has been seen to leave such a new connection
  // unanswered for minutes.
  void sent() { ASSERT_TRUE(XSync(conn_.get(), False)) << "the X server is gone"; }
  void keys(bool down) {
    for (const KeySym sym : {XK_Control_L, XK_Alt_L}) {
      XTestFakeKeyEvent(conn_.get(), XKeysymToKeycode(conn_.get(), sym), down ? True : False, CurrentTime);
    }
    sent();
  }
  void button(bool down) {
    XTestFakeButtonEvent(conn_.get(), 1, down ? True : False, CurrentTime);
    sent();
  }
  void move_to(long x, long y) {
    XTestFakeMotionEvent(conn_.get(), DefaultScreen(conn_.get()), int(x), int(y), CurrentTime);
    sent();
  }
  void move_by(long dx, long dy) {
    XTestFakeRelativeMotionEvent(conn_.get(), int(dx), int(dy), CurrentTime);
    sent();
  }
  void chord(bool down) {
    ASSERT_NO_FATAL_FAILURE(keys(down));
    chord_down_ = down;
  }

  // Plugging in opens the space, whose monitors turn with the head; "stop_space" closes it.
  void opens_turns_and_closes();

  std::vector<quon_os::x11::OwnedWindow> colours_;  // destroyed before the fixture's connection closes
  const Rgb colours_of_[3] = {{230, 30, 30}, {30, 200, 40}, {40, 60, 230}};
  std::vector<quon_render::Placement> placed_;
  size_t centre_ = 0;
  Picture ahead_;
  bool chord_down_ = false;
  bool button_down_ = false;
  xorg_glasses::StdoutTap out_lines_;
  Calls calls_;
};

void XorgGlassesSpace::opens_turns_and_closes() {
  ASSERT_NO_FATAL_FAILURE(open_space());
  const Rgb c = colours_of_[centre_];
  const std::string first_frames = "[quon] primeros cuadros: el espacio está en las gafas";
  EXPECT_TRUE(run_main_until([&] { return out_lines_.count(first_frames) > 0; })) << "no first-frames line";
  ASSERT_NO_FATAL_FAILURE(turns_against_the_head([this] { return read_back(); }, c, ahead_, "xorg-space-turned"));

  // "stop_space" with the pointer hidden by an arrange gesture still held.
  ASSERT_NO_FATAL_FAILURE(chord(true));
  ASSERT_NO_FATAL_FAILURE(move_by(50, 0));
  ASSERT_TRUE(run_main_until([&] { return calls_.last(calls_.pointer) == std::optional<bool>(false); }))
      << "the gesture did not hide the pointer (the tap last switched "
      << (calls_.last(calls_.tap) ? (*calls_.last(calls_.tap) ? "on" : "off") : "never")
      << ", the server's modifiers form the chord: " << quon_os::arrange::chord_held() << ")";
  const auto window = ports_->window.native();
  ASSERT_TRUE(window);
  fake_->take_emitted();
  space::post_stop(*app_);  // what "stop_space" does
  ASSERT_TRUE(run_main_until([&] { return !space_events().empty(); }));
  EXPECT_EQ(space_events(), std::vector<std::string>{"false"});
  EXPECT_FALSE(space::space_running(*app_));
  EXPECT_FALSE(ports_->window.exists());
  EXPECT_EQ(calls_.last(calls_.pointer), std::optional<bool>(true));
  EXPECT_EQ(calls_.last(calls_.tap), std::optional<bool>(false));
  {
    std::lock_guard lock(calls_.mu);
    EXPECT_EQ(calls_.restores, 1);
  }
  EXPECT_EQ(space::machine_of(*app_).displays.pixels(out_), (std::optional<quon_render::port::Pixels>{{1280, 720}}));
  // The window is gone from the server too.
  XSync(conn_.get(), False);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  ASSERT_NE(XQueryTree(conn_.get(), DefaultRootWindow(conn_.get()), &root, &parent, &children, &n), 0);
  const quon_os::x11::Freed<Window> held{children};
  EXPECT_EQ(std::find(children, children + n, Window(*window)), children + n);
  ASSERT_NO_FATAL_FAILURE(chord(false));
  EXPECT_EQ(out_lines_.count(first_frames), 1u);
}

TEST_F(XorgGlassesSpace, PluggingInOpensTheSpaceThatTurnsWithTheHeadAndStopClosesIt) {
  ASSERT_NO_FATAL_FAILURE(opens_turns_and_closes());
}

// The same on a server with no spare output: the saved monitors are RandR monitors right of the outputs.
class XorgSoloGlassesSpace : public XorgGlassesSpace {
 protected:
  std::string server() const override { return "xorg-solo"; }
};

TEST_F(XorgSoloGlassesSpace, PluggingInOpensTheSpaceOverMonitorsThatTurnsWithTheHeadAndStopClosesIt) {
  ASSERT_NO_FATAL_FAILURE(opens_turns_and_closes());
  ASSERT_EQ(placed_.size(), 3u);
  for (const auto& p : placed_) EXPECT_TRUE(quon_os::randr::is_monitor_id(p.display)) << p.display;
  // Closed without a phone: the monitors are given up, the screen is the desktop's and the glasses' again.
  EXPECT_TRUE(quon_os::randr::our_monitors(conn_.get()).empty());
  Window root = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  ASSERT_TRUE(XGetGeometry(conn_.get(), DefaultRootWindow(conn_.get()), &root, &x, &y, &w, &h, &border, &depth));
  EXPECT_EQ(w, 1920u + 1280u);
}

TEST_F(XorgGlassesSpace, TheArrangeChordDrivesTheWorldCursorWarpsThePointerAndAddsFromTheBar) {
  ASSERT_NO_FATAL_FAILURE(open_space());
  std::optional<Picture> ahead;
  ASSERT_TRUE(run_main_until([&] {
    ahead = read_back();
    return ahead && ahead->middle_is(colours_of_[centre_]);
  })) << "no view of the space";
  // The view is the glasses output's mode: 1280 × 720 as plugged in, or the dummy driver's preferred 1920 × 1080
  // once a probe of the server (by any earlier test on it) has given the output its monitor's modes.
  const auto view = space::machine_of(*app_).displays.pixels(out_);
  ASSERT_TRUE(view);
  ASSERT_EQ(ahead->width, view->width);
  ASSERT_EQ(ahead->height, view->height);
  const BarShape bar = bar_shape(float(ahead->width));
  ASSERT_GT(bar.panel.width, 0.0f);
  ASSERT_GT(bar.add.width, 0.0f);
  EXPECT_LT(ahead->white(bar.panel).n, 10u) << "white in the view before the chord";

  // The pointer on the desktop's own display, under no monitor: the world cursor starts in the middle of the view.
  const auto desk = bounds(output_named(conn_.get(), "DUMMY0"));
  ASSERT_TRUE(desk);
  ASSERT_NO_FATAL_FAILURE(move_to(std::lround(desk->x) + 100, std::lround(desk->y) + 100));

  // The chord and a motion: the pointer hides, the disc and the bar are drawn.
  ASSERT_NO_FATAL_FAILURE(chord(true));
  ASSERT_NO_FATAL_FAILURE(move_by(50, 0));
  std::optional<Picture> held;
  Picture::Spot disc;
  double bar_changed = 0;
  EXPECT_TRUE(run_main_until([&] {
    held = read_back();
    if (!held) return false;
    disc = held->white(bar.panel);
    bar_changed = held->changed(*ahead, bar.panel);
    return calls_.last(calls_.pointer) == std::optional<bool>(false) && disc.n >= 30 && bar_changed > 0.3;
  })) << "pointer hidden: "
      << (calls_.last(calls_.pointer) == std::optional<bool>(false)) << ", disc pixels " << disc.n
      << ", share of the bar's panel changed " << bar_changed;
  ASSERT_TRUE(held);
  held->save("xorg-arrange-held");
  EXPECT_LT(disc.n, 2000u) << "more white than a cursor";
  // 50 pixels of motion in one poll move it twice as far.
  EXPECT_NEAR(disc.x, ahead->width / 2.0 + 100, 3.0);
  EXPECT_NEAR(disc.y, ahead->height / 2.0, 3.0);

  // Letting go: the pointer is shown on the output of the monitor under the disc.
  size_t under = placed_.size();
  const Rgb below = ahead->at(uint32_t(disc.x), uint32_t(disc.y));
  for (size_t i = 0; i < placed_.size(); ++i) {
    if (near(below, colours_of_[i])) under = i;
  }
  ASSERT_LT(under, placed_.size()) << "the disc is over no monitor";
  ASSERT_NO_FATAL_FAILURE(chord(false));
  ASSERT_TRUE(run_main_until([&] { return calls_.last(calls_.pointer) == std::optional<bool>(true); }));
  int px = 0;
  int py = 0;
  std::optional<quon_render::port::Bounds> target;
  const auto inside = [&] {
    target = bounds(placed_[under].display);
    Window root_ret = 0;
    Window child = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    XQueryPointer(conn_.get(), DefaultRootWindow(conn_.get()), &root_ret, &child, &px, &py, &wx, &wy, &mask);
    return target && px >= target->x && px < target->x + target->width && py >= target->y &&
           py < target->y + target->height;
  };
  EXPECT_TRUE(run_main_until(inside)) << "pointer at " << px << "," << py << ", the monitor's output at "
                                      << (target ? target->x : -1) << "," << (target ? target->y : -1);

  // The chord again, the disc led under the bar's plus, then up onto it, and a click adds a monitor.
  ASSERT_NO_FATAL_FAILURE(chord(true));
  const double tx = bar.add.x + bar.add.width / 2;
  const double ty = bar.panel.y + bar.panel.height + 40;
  Picture::Spot at;
  ASSERT_TRUE(run_main_until([&] {
    const auto p = read_back();
    if (!p) return false;
    at = p->white(bar.panel);
    return at.n >= 30;
  })) << "no disc after the chord";
  for (int i = 0; i < 10 && std::hypot(tx - at.x, ty - at.y) > 3; ++i) {
    const auto m = motion_for(tx - at.x, ty - at.y);
    if (m[0] == 0 && m[1] == 0) break;
    const Picture::Spot before = at;
    ASSERT_NO_FATAL_FAILURE(move_by(m[0], m[1]));
    ASSERT_TRUE(run_main_until([&] {
      const auto p = read_back();
      if (!p) return false;
      at = p->white(bar.panel);
      return at.n >= 30 && std::hypot(at.x - before.x, at.y - before.y) > 0.5;
    })) << "the disc did not move from "
        << before.x << "," << before.y;
  }
  ASSERT_LE(std::hypot(tx - at.x, ty - at.y), 3.0) << "the disc stays at " << at.x << "," << at.y;
  const auto up = motion_for(0, bar.add.y + bar.add.height / 2 - at.y);
  ASSERT_NO_FATAL_FAILURE(move_by(0, up[1]));
  fake_->take_emitted();
  ASSERT_NO_FATAL_FAILURE(button(true));
  button_down_ = true;
  EXPECT_TRUE(run_main_until([&] { return live().size() == 4; })) << "the plus added no monitor";
  if (const auto p = read_back()) p->save("xorg-arrange-plus");
  ASSERT_NO_FATAL_FAILURE(button(false));
  button_down_ = false;
  ASSERT_NO_FATAL_FAILURE(chord(false));
  ASSERT_EQ(live().size(), 4u);
  std::string monitors;
  EXPECT_TRUE(run_main_until([&] {
    for (const auto& e : fake_->emitted()) {
      if (e.name == "quon://monitors") monitors = e.payload;
    }
    return listed(monitors) == 4;
  })) << "quon://monitors: "
      << monitors;
  EXPECT_TRUE(run_main_until([&] {
    return space::machine_of(*app_).displays.pixels(live().back().display).has_value();
  })) << "the new monitor's output is not on";
  if (const auto p = read_back()) p->save("xorg-arrange-added");
}

}  // namespace
