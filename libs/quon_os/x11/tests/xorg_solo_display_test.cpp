// Virtual displays on an X server with no free output (CTest fixture "xorg-solo": the dummy driver's DUMMY0 on
// at 1920x1080, DUMMY1..15 non-desktop): RandR monitors over an area right of DUMMY0, the screen grown for them.
// Every test leaves the server as it found it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/testing/until.hpp"
#include "quon_os/input_state.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/tests/frames.hpp"
#include "quon_os/x11/capture.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/input.hpp"
#include "quon_os/x11/vdisplay.hpp"
#include "quon_os/x11/x11.hpp"

#include "quon_os/x11/owners.hpp"  // Xlib: last
#include "quon_os/x11/randr.hpp"

#include <X11/extensions/XTest.h>

namespace {

using quon_os::display::Bounds;
using quon_os::display::DisplayInfo;
using quon_os::randr::MonitorsPtr;
using quon_os::randr::PanningPtr;

std::optional<DisplayInfo> listed(Display* d, uint32_t id) {
  for (const auto& i : quon_os::display::list(d))
    if (i.id == id) return i;
  return std::nullopt;
}

class XorgSoloDisplays : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = quon_os::testing::x_display("xorg-solo");
    if (name_.empty()) GTEST_SKIP() << "no Xorg: run through ctest (fixture xorg-solo)";
    ::setenv("DISPLAY", name_.c_str(), 1);  // the virtual-display functions work on $DISPLAY
    auto c = quon_os::x11::open(name_);
    ASSERT_TRUE(c) << c.error().message;
    conn_ = std::move(*c);
    dummy0_ = quon_os::testing::output_named(d(), "DUMMY0");
    ASSERT_EQ(quon_os::display::bounds(d(), dummy0_), (Bounds{0, 0, 1920, 1080}));
    ASSERT_EQ(screen(), (std::pair{1920, 1080}));
  }
  void TearDown() override {
    for (uint32_t id : made_) quon_os::vdisplay::destroy(id);
    if (conn_) {
      EXPECT_EQ(quon_os::display::list(d()).size(), 1u) << "a display was left on";
      EXPECT_EQ(screen(), (std::pair{1920, 1080}));
      EXPECT_TRUE(quon_os::randr::our_monitors(d()).empty());
      EXPECT_FALSE(pans(dummy0_)) << "the pointer tracking was left";
    }
  }
  Display* d() { return conn_.get(); }
  std::optional<uint32_t> create(uint32_t w, uint32_t h, std::string_view name) {
    auto id = quon_os::vdisplay::create(w, h, false, 0, name);
    if (id) made_.push_back(*id);
    return id;
  }
  // The root window's size as the server has it now.
  std::pair<int, int> screen() {
    Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    XGetGeometry(d(), DefaultRootWindow(d()), &root, &x, &y, &w, &h, &border, &depth);
    return {int(w), int(h)};
  }
  // The names of the server's monitors without outputs.
  std::vector<std::string> monitor_names() {
    int n = 0;
    MonitorsPtr list(XRRGetMonitors(d(), DefaultRootWindow(d()), False, &n));
    std::vector<std::string> out;
    for (int i = 0; list && i < n; ++i) {
      if (list.get()[i].noutput != 0) continue;
      quon_os::x11::Freed<char> name(XGetAtomName(d(), list.get()[i].name));
      out.emplace_back(name ? name.get() : "");
    }
    return out;
  }
  // The panning setting of the output's CRTC.
  PanningPtr panning(uint32_t output) {
    auto r = quon_os::randr::resources(d());
    auto o = quon_os::randr::output(d(), r.get(), output);
    if (!o || o->crtc == 0) return nullptr;
    return PanningPtr(XRRGetPanning(d(), r.get(), o->crtc));
  }
  // The output's CRTC tracks the pointer beyond its own rectangle.
  bool pans(uint32_t output) {
    auto p = panning(output);
    return p && p->track_width != 0;
  }
  std::pair<int, int> pointer() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d(), DefaultRootWindow(d()), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  std::string name_;
  quon_os::x11::Connection conn_;
  uint32_t dummy0_ = 0;
  std::vector<uint32_t> made_;
};

struct Raw {
  std::shared_ptr<const quon_os::capture::PixelBuffer> buffer;
};

TEST_F(XorgSoloDisplays, ThreeMonitorsAreListedCapturedReachedResizedAndGoneWithTheScreen) {
  const std::string prefix = fmt::format("QUONIX-{}-", ::getpid());
  std::vector<uint32_t> ids;
  for (const char* n : {"Quonix 1", "Quonix 2", "Quonix 3"}) {
    auto id = create(1920, 1080, n);
    ASSERT_TRUE(id) << n;
    EXPECT_TRUE(quon_os::randr::is_monitor_id(*id));
    ids.push_back(*id);
  }
  EXPECT_EQ(screen(), (std::pair{4 * 1920, 1080}));
  const auto names = monitor_names();
  ASSERT_EQ(names.size(), 3u);
  for (const auto& n : names) EXPECT_TRUE(n.starts_with(prefix)) << n;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto info = listed(d(), ids[i]);
    ASSERT_TRUE(info) << i;
    EXPECT_EQ(info->name, fmt::format("Quonix {}", i + 1));
    EXPECT_TRUE(info->is_ours);
    EXPECT_EQ(info->x, int32_t(1920 * (i + 1)));
    EXPECT_EQ(quon_os::display::pixels(d(), ids[i]), (quon_os::display::Pixels{1920, 1080}));
    EXPECT_TRUE(quon_os::display::is_ours(d(), ids[i]));
  }
  EXPECT_EQ(quon_os::display::external(d()), (std::vector<uint32_t>{dummy0_}));
  EXPECT_TRUE(quon_os::display::physical_modes(ids[0]).empty());

  // A window mapped onto the second shows in its capture.
  quon_os::testing::colour_window(d(), 2 * 1920 + 100, 100, 200, 100, 0xC03060);
  {
    quon_os::testing::Frames<Raw> frames;
    quon_os::capture::Options o;
    o.x_display = name_;
    auto cap = quon_os::capture::start(ids[1], o, [&](auto b, const auto&) { frames.push(Raw{std::move(b)}); });
    ASSERT_TRUE(cap->wait_started(quon_os::capture::kStartTimeout));
    ASSERT_TRUE(frames.wait_count(1));
    const auto f = frames.all().front();
    EXPECT_EQ(f.buffer->width(), 1920u);
    EXPECT_EQ(f.buffer->height(), 1080u);
    std::array<uint8_t, 3> rgb{};
    ASSERT_TRUE(f.buffer->read_rgb(150, 150, 1, 1, rgb.data()));
    EXPECT_EQ(rgb, (std::array<uint8_t, 3>{0xC0, 0x30, 0x60}));
  }

  // XTest moves the pointer from DUMMY0 into it (the server keeps a pointer on the CRTCs otherwise), and so does
  // the phone's input.
  EXPECT_TRUE(pans(dummy0_));
  XTestFakeMotionEvent(d(), DefaultScreen(d()), 500, 500, CurrentTime);
  XSync(d(), False);
  EXPECT_EQ(pointer(), (std::pair{500, 500}));
  XTestFakeMotionEvent(d(), DefaultScreen(d()), 2 * 1920 + 640, 360, CurrentTime);
  XSync(d(), False);
  EXPECT_EQ(pointer(), (std::pair{2 * 1920 + 640, 360}));
  {
    quon_os::input::OsInput input(std::make_shared<quon_os::input_state::InputState>(), name_);
    input.mouse_move(ids[2], 0.5f, 0.5f);
    EXPECT_TRUE(base::testing::until([&] { return pointer() == std::pair{3 * 1920 + 960, 540}; }));
  }

  // set_mode resizes the monitor and the screen; the third moves to keep touching it.
  EXPECT_TRUE(quon_os::vdisplay::set_mode(ids[1], 1280, 720, false, 0));
  EXPECT_EQ(quon_os::display::bounds(d(), ids[1]), (Bounds{2 * 1920, 0, 1280, 720}));
  EXPECT_EQ(quon_os::display::bounds(d(), ids[2]), (Bounds{2 * 1920 + 1280, 0, 1920, 1080}));
  EXPECT_EQ(screen(), (std::pair{3 * 1920 + 1280, 1080}));
  EXPECT_EQ(quon_os::vdisplay::ensure_mode(ids[1], 1280, 720, false), 1);
  EXPECT_FALSE(quon_os::vdisplay::set_mode(dummy0_, 1280, 720, false, 0));  // not one of ours

  // Another client sizes the screen to the CRTCs (as xrandr does): the next mode check grows it again.
  ASSERT_EQ(quon_os::testing::run_with_display(name_, "xrandr --fb 1920x1080"), 0);
  EXPECT_EQ(screen(), (std::pair{1920, 1080}));
  EXPECT_EQ(quon_os::vdisplay::ensure_mode(ids[1], 1280, 720, false), 2);
  EXPECT_EQ(screen(), (std::pair{3 * 1920 + 1280, 1080}));
  EXPECT_TRUE(pans(dummy0_));

  // Switched off it leaves the server (the screen shrinks) and comes back with its size, right of the others.
  EXPECT_TRUE(quon_os::vdisplay::enable(ids[0], false));
  EXPECT_FALSE(listed(d(), ids[0]));
  EXPECT_EQ(quon_os::display::bounds(d(), ids[1]), (Bounds{1920, 0, 1280, 720}));
  EXPECT_EQ(screen(), (std::pair{2 * 1920 + 1280, 1080}));
  EXPECT_TRUE(quon_os::vdisplay::enable(ids[0], true));
  EXPECT_EQ(quon_os::display::bounds(d(), ids[0]), (Bounds{2 * 1920 + 1280, 0, 1920, 1080}));

  // Destroying all three leaves the screen as it was.
  for (uint32_t id : ids) quon_os::vdisplay::destroy(id);
  made_.clear();
  EXPECT_TRUE(monitor_names().empty());
  EXPECT_EQ(screen(), (std::pair{1920, 1080}));
  EXPECT_FALSE(listed(d(), ids[0]));
  EXPECT_EQ(quon_os::display::name(d(), ids[0]), std::nullopt);
}

TEST_F(XorgSoloDisplays, AChangePastTheLargestScreenFailsAndChangesNothing) {
  const auto max = quon_os::randr::max_screen(d());
  ASSERT_TRUE(max);
  const uint32_t room = uint32_t(max->first - 1920);
  auto wide = create(room - 3000, 100, "Quonix ancho");
  auto small = create(1280, 720, "Quonix 1");
  ASSERT_TRUE(wide && small);
  const auto before = screen();
  ASSERT_EQ(before.first, max->first - 1720);

  // 2560 more would be needed, 1720 are left.
  EXPECT_FALSE(quon_os::vdisplay::set_mode(*small, 3840, 720, false, 0));
  EXPECT_EQ(quon_os::display::bounds(d(), *small), (Bounds{int32_t(max->first) - 1720 - 1280, 0, 1280, 720}));
  EXPECT_EQ(screen(), before);

  quon_os::vdisplay::OsVirtual phone(base::system_clock());
  EXPECT_TRUE(phone.can_add(8));
  auto none = phone.add(1721, 100, 0, "Quonix 2");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "el servidor X no creó el monitor virtual");
  EXPECT_EQ(screen(), before);
  EXPECT_EQ(monitor_names().size(), 2u);
  auto fits = phone.add(1720, 100, 0, "Quonix 3");
  ASSERT_TRUE(fits);
  made_.push_back(fits->id);
  EXPECT_EQ(screen().first, max->first);
  EXPECT_FALSE(phone.can_add(8));  // no room for 1280 more
}

// The X server widens a panning CRTC's area with the screen: after another client's change the desktop would pan
// with the pointer, until the reconfiguration notice puts the tracking back.
TEST_F(XorgSoloDisplays, AScreenChangeByAnotherClientNeverLeavesTheDesktopPanning) {
  ASSERT_TRUE(quon_os::vdisplay::install_reconfigure([] {}));
  auto id = create(1920, 1080, "Quonix 1");
  ASSERT_TRUE(id);
  ASSERT_TRUE(pans(dummy0_));
  ASSERT_EQ(quon_os::testing::run_with_display(name_, "xrandr --fb 5000x1080"), 0);
  EXPECT_TRUE(base::testing::until([&] {
    auto p = panning(dummy0_);
    return p && p->left == 0 && p->width == 1920 && p->height == 1080 && p->track_width == 5000;
  }));
  EXPECT_EQ(quon_os::display::bounds(d(), dummy0_), (Bounds{0, 0, 1920, 1080}));
  EXPECT_EQ(quon_os::vdisplay::ensure_mode(*id, 1920, 1080, false), 1);
}

// A process killed with monitors up leaves them; the next process to use virtual displays takes them back.
TEST_F(XorgSoloDisplays, MonitorsOfAKilledProcessStayUntilTheNextStart) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  base::Fd from_child{ready[0]}, child_end{ready[1]};
  const pid_t child = ::fork();
  if (child == 0) {
    const bool made = quon_os::vdisplay::create(1280, 720, false, 0, "Quonix 1") &&
                      quon_os::vdisplay::create(1280, 720, false, 0, "Quonix 2");
    const char c = made ? 'y' : 'n';
    (void)!::write(child_end.get(), &c, 1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  child_end.reset();
  char c = 0;
  ASSERT_EQ(::read(from_child.get(), &c, 1), 1);
  from_child.reset();
  EXPECT_EQ(c, 'y');
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  const auto left = quon_os::randr::our_monitors(d());
  ASSERT_EQ(left.size(), 2u);
  for (const auto& m : left) EXPECT_EQ(m.pid, child);
  EXPECT_EQ(screen(), (std::pair{1920 + 2 * 1280, 1080}));
  std::set<std::string> names;
  for (const auto& m : left) names.insert(listed(d(), m.id).value_or(DisplayInfo{}).name);
  EXPECT_EQ(names, (std::set<std::string>{"Quonix 1", "Quonix 2"}));

  // This process starts using virtual displays: what the dead one left goes first.
  EXPECT_TRUE(quon_os::vdisplay::available());
  EXPECT_TRUE(quon_os::randr::our_monitors(d()).empty());
  EXPECT_EQ(screen(), (std::pair{1920, 1080}));
  EXPECT_EQ(quon_os::randr::monitor_label(d(), left[0].id), std::nullopt);
}

}  // namespace
