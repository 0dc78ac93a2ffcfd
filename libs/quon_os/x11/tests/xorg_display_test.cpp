// Displays, modes and virtual displays on the Xorg test server with the dummy driver (CTest fixture "xorg":
// DUMMY0 on at 1920x1080 and primary, DUMMY1..15 off). Every test leaves the server as it found it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/testing/until.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/tests/frames.hpp"
#include "quon_os/x11/arrange_displays.hpp"
#include "quon_os/x11/capture.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/vdisplay.hpp"
#include "quon_os/x11/x11.hpp"

#include "quon_os/x11/randr.hpp"  // Xlib: last

namespace {

using namespace std::chrono_literals;
using quon_os::display::Bounds;
using quon_os::display::DisplayInfo;

using quon_os::testing::output_named;

// Turns the id that `create` returns into the name xrandr needs on its command line; empty when
// the id is no output.
std::string output_name(Display* d, uint32_t id) {
  auto r = quon_os::randr::resources(d);
  auto o = quon_os::randr::output(d, r.get(), id);
  return o ? o->name : "";
}

// Asks the server afresh on each call, so a result describes the state after the last change.
// Nothing returned means the display is off or gone, which is how the tests check for both.
std::optional<DisplayInfo> listed(Display* d, uint32_t id) {
  for (const auto& i : quon_os::display::list(d))
    if (i.id == id) return i;
  return std::nullopt;
}

// Gives each test its own connection for checking and removes the virtual displays afterwards. The
// functions under test that take no Display reach the server through $DISPLAY, so writes made on
// this connection need an XSync before those functions can rely on them.
class XorgDisplays : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = quon_os::testing::x_display("xorg");
    if (name_.empty()) GTEST_SKIP() << "no Xorg: run through ctest (fixture xorg)";
    ::setenv("DISPLAY", name_.c_str(), 1);  // the virtual-display functions work on $DISPLAY
    auto c = quon_os::x11::open(name_);
    ASSERT_TRUE(c) << c.error().message;
    conn_ = std::move(*c);
    dummy0_ = output_named(d(), "DUMMY0");
    ASSERT_NE(dummy0_, 0u);
    // The expected positions all build on this start: 1920 is where the first display to the right
    // of DUMMY0 goes. A display setup left changed by an earlier test stops here and not in a
    // later, less obvious check.
    ASSERT_EQ(quon_os::display::bounds(d(), dummy0_), (Bounds{0, 0, 1920, 1080}));
  }
  // Runs after a failed ASSERT and after a skip too, hence the test for a connection. Ids a test
  // has already destroyed are destroyed again, which must do no harm.
  void TearDown() override {
    for (uint32_t id : made_) quon_os::vdisplay::destroy(id);
    if (conn_) {
      XSync(d(), False);
      EXPECT_EQ(quon_os::display::list(d()).size(), 1u) << "a display was left on";
      EXPECT_EQ(DisplayWidth(d(), DefaultScreen(d())), 1920);
    }
  }
  Display* d() { return conn_.get(); }
  // Notes the id at once, so the display is removed even if the test stops at its next line.
  // Displays made any other way have to be put in `made_` by the test itself.
  std::optional<uint32_t> create(uint32_t w, uint32_t h, std::string_view name) {
    auto id = quon_os::vdisplay::create(w, h, false, 0, name);
    if (id) made_.push_back(*id);
    return id;
  }
  int xrandr(const std::string& args) { return quon_os::testing::run_with_display(name_, "xrandr " + args); }

  std::string name_;
  quon_os::x11::Connection conn_;
  uint32_t dummy0_ = 0;
  std::vector<uint32_t> made_;
};

// Only the picture is needed here; sharing it lets the test read pixels after the callback has
// ended.
struct Raw {
  std::shared_ptr<const quon_os::capture::PixelBuffer> buffer;
};

TEST_F(XorgDisplays, VirtualDisplayIsListedCapturedResizedSwitchedAndDestroyed) {
  // The notice stays installed for the process and its thread may call it after this test has returned: what it
  // touches is shared with it, never this frame's.
  struct Notices {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  // Captured by value in the notice, so the counter lives as long as the notice does.
  const auto seen = std::make_shared<Notices>();
  ASSERT_TRUE(quon_os::vdisplay::install_reconfigure([seen] {
    std::lock_guard lock(seen->mu);
    ++seen->count;
    seen->cv.notify_all();
  }));
  // Only one notice can be installed per process: the second is refused and the first goes on
  // counting.
  EXPECT_FALSE(quon_os::vdisplay::install_reconfigure([] {}));

  auto id = create(1280, 720, "Quonix 1");
  ASSERT_TRUE(id);
  auto info = listed(d(), *id);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_ours);
  EXPECT_FALSE(info->is_main);
  EXPECT_EQ(info->name, "Quonix 1");
  EXPECT_EQ(info->pixel_width, 1280u);
  EXPECT_EQ(info->pixel_height, 720u);
  EXPECT_EQ(info->refresh, 60u);
  EXPECT_EQ(info->x, 1920);
  EXPECT_EQ(info->y, 0);
  EXPECT_TRUE(quon_os::display::is_ours(d(), *id));
  EXPECT_FALSE(quon_os::display::is_ours(d(), dummy0_));
  // Our display is on too but is left out: external means physical outputs only.
  EXPECT_EQ(quon_os::display::external(d()), (std::vector<uint32_t>{dummy0_}));
  {
    // The notice may have come during `create`, before this wait. The predicate looks at the count
    // first, so an early one isn't missed.
    std::unique_lock lock(seen->mu);
    EXPECT_TRUE(seen->cv.wait_for(lock, base::testing::kUntilLimit, [&] { return seen->count > 0; }));
  }

  // A window drawn there is captured at the display's size.
  quon_os::testing::colour_window(d(), 1920 + 100, 100, 200, 100, 0x30C060);
  {
    // The block ends the capture before the mode changes below. `cap` is declared after `frames`
    // and so goes first, leaving no callback to push into a destroyed list.
    quon_os::testing::Frames<Raw> frames;
    quon_os::capture::Options o;
    o.x_display = name_;
    auto cap = quon_os::capture::start(*id, o, [&](auto b, const auto&) { frames.push(Raw{std::move(b)}); });
    ASSERT_TRUE(cap->wait_started(quon_os::capture::kStartTimeout));
    ASSERT_TRUE(frames.wait_count(1));
    auto f = frames.all().front();
    EXPECT_EQ(f.buffer->width(), 1280u);
    EXPECT_EQ(f.buffer->height(), 720u);
    std::array<uint8_t, 3> rgb{};
    // The window starts at root x 2020, which is 100 on this display, and is 200 by 100, so (150,
    // 150) lies inside it.
    ASSERT_TRUE(f.buffer->read_rgb(150, 150, 1, 1, rgb.data()));
    EXPECT_EQ(rgb, (std::array<uint8_t, 3>{0x30, 0xC0, 0x60}));
  }

  EXPECT_TRUE(quon_os::vdisplay::set_mode(*id, 1920, 1080, false, 0));
  EXPECT_EQ(quon_os::display::bounds(d(), *id), (Bounds{1920, 0, 1920, 1080}));
  // Each of these two sizes is one pixel past 3840 x 2160, one in width and one in height. A
  // refused call must leave the mode as it was, which the bounds below confirm.
  EXPECT_FALSE(quon_os::vdisplay::set_mode(*id, 3841, 2160, false, 0));
  EXPECT_FALSE(quon_os::vdisplay::set_mode(*id, 3840, 2161, false, 0));
  EXPECT_FALSE(quon_os::vdisplay::set_mode(dummy0_, 1280, 720, false, 0));  // not one of ours
  EXPECT_EQ(quon_os::display::bounds(d(), *id), (Bounds{1920, 0, 1920, 1080}));

  // The three answers of `ensure_mode`: 1 when the display already has the size (1920 x 1080 was
  // set above), 2 when it had to switch to another mode of the output, 0 when the output has no
  // such mode, as with 1000 x 1000.
  EXPECT_EQ(quon_os::vdisplay::ensure_mode(*id, 1920, 1080, false), 1);
  ASSERT_EQ(xrandr("--addmode " + output_name(d(), *id) + " 1280x720"), 0);  // a second mode of the output
  EXPECT_EQ(quon_os::vdisplay::ensure_mode(*id, 1280, 720, false), 2);
  EXPECT_EQ(quon_os::display::bounds(d(), *id), (Bounds{1920, 0, 1280, 720}));
  EXPECT_EQ(quon_os::vdisplay::ensure_mode(*id, 1000, 1000, false), 0);

  // Switching off takes the display out of the list but doesn't give it up: switched on again, the
  // same id is back at x 1920 and still ours.
  EXPECT_TRUE(quon_os::vdisplay::enable(*id, false));
  EXPECT_FALSE(listed(d(), *id));
  EXPECT_EQ(DisplayWidth(d(), DefaultScreen(d())), 1920);
  EXPECT_TRUE(quon_os::vdisplay::enable(*id, true));
  ASSERT_TRUE(listed(d(), *id));
  EXPECT_EQ(listed(d(), *id)->x, 1920);
  EXPECT_TRUE(listed(d(), *id)->is_ours);

  // The second call checks that destroying a display already gone is harmless; TearDown makes a
  // third.
  quon_os::vdisplay::destroy(*id);
  quon_os::vdisplay::destroy(*id);
  EXPECT_FALSE(listed(d(), *id));
  EXPECT_FALSE(quon_os::display::is_ours(d(), *id));
  EXPECT_EQ(DisplayWidth(d(), DefaultScreen(d())), 1920);
}

// Follows the phone's way of adding displays, first on free outputs and then, with none left, as a
// RandR monitor. The limit given to `can_add` counts the displays that are on, DUMMY0 among them:
// 1 of 3 leaves room, 3 of 3 doesn't, 3 of 4 does.
TEST_F(XorgDisplays, PhoneVirtualDisplaysCountTheLimitAndBecomeMonitorsWithoutAFreeOutput) {
  quon_os::vdisplay::OsVirtual v(base::system_clock());
  EXPECT_TRUE(v.can_add(3));
  auto a = v.add(1280, 720, 0, "Quonix A");
  // The length of 8 keeps the zero byte inside the name; without it the string would end at
  // "Quonix". The listed name has that byte dropped and the B kept.
  auto b = v.add(1280, 720, 0, std::string("Quonix\0B", 8));
  ASSERT_TRUE(a && b);
  // `v.add` bypasses the fixture's `create`, so the ids are handed over here for TearDown.
  made_ = {a->id, b->id};
  EXPECT_FALSE(a->managed);
  EXPECT_FALSE(quon_os::randr::is_monitor_id(a->id));  // free outputs first
  EXPECT_EQ(listed(d(), b->id)->name, "QuonixB");
  EXPECT_EQ(listed(d(), b->id)->x, 1920 + 1280);
  EXPECT_FALSE(v.can_add(3));  // three displays now
  EXPECT_TRUE(v.can_add(4));
  EXPECT_TRUE(v.set_mode(a->id, 1600, 900));
  EXPECT_EQ(listed(d(), b->id)->x, 1920 + 1600);  // moved to keep touching
  // An empty arrangement is turned down.
  EXPECT_FALSE(v.arrange({}));
  v.remove(a->id);
  // With the first display gone, the second closes the gap, from 3520 (1920 + 1600) back to 1920.
  EXPECT_EQ(listed(d(), b->id)->x, 1920);
  v.remove(b->id);

  // Every other output shows a monitor (or is not for the desktop): nothing is free, a RandR monitor is made.
  auto r = quon_os::randr::resources(d());
  std::vector<RROutput> others;
  for (int i = 0; i < r->noutput; ++i)
    if (r->outputs[i] != dummy0_) others.push_back(r->outputs[i]);
  // 128 bytes is the size of one EDID block. Having the property is enough for an output to count
  // as taken, even though it is switched off.
  std::vector<uint8_t> edid(128, 0);
  const Atom edid_atom = XInternAtom(d(), "EDID", False);
  for (RROutput o : others)
    XRRChangeOutputProperty(d(), o, edid_atom, XA_INTEGER, 8, PropModeReplace, edid.data(), int(edid.size()));
  ASSERT_EQ(xrandr("--output DUMMY15 --set non-desktop 1"), 0);
  quon_os::testing::clear_monitor_name(d(), output_named(d(), "DUMMY15"));  // no monitor, but not for the desktop
  // The properties were written on this connection, while `v` works through $DISPLAY. They must
  // have reached the server before it looks for a free output.
  XSync(d(), False);
  // True although no output is free: the limit is about displays, and DUMMY0 is the only one on.
  EXPECT_TRUE(v.can_add(8));
  auto c = v.add(1280, 720, 0, "Quonix C");
  ASSERT_TRUE(c);
  made_.push_back(c->id);
  EXPECT_TRUE(quon_os::randr::is_monitor_id(c->id));
  EXPECT_EQ(listed(d(), c->id)->name, "Quonix C");
  EXPECT_EQ(quon_os::display::bounds(d(), c->id), (Bounds{1920, 0, 1280, 720}));
  v.remove(c->id);
  EXPECT_FALSE(listed(d(), c->id));
  // The server is shared with later tests, and an output left with an EDID or marked non-desktop
  // would not be free for them.
  for (RROutput o : others) XRRDeleteOutputProperty(d(), o, edid_atom);
  ASSERT_EQ(xrandr("--output DUMMY15 --set non-desktop 0"), 0);
  XSync(d(), False);
}

TEST_F(XorgDisplays, AnOutputMarkedByAnEndedProcessIsTakenBack) {
  // Gives a process id that belonged to a real process and is now unused. The child leaves with
  // _exit so that it runs no exit handlers over the X connection it inherited, and waiting for it
  // matters because an unreaped child still holds its id.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const uint32_t dummy1 = output_named(d(), "DUMMY1");
  ASSERT_NE(dummy1, 0u);
  xrandr("--addmode DUMMY1 1280x720 2>/dev/null");
  ASSERT_EQ(xrandr("--output DUMMY1 --mode 1280x720 --right-of DUMMY0"), 0);
  // Vendor, name and process id together make DUMMY1 look like a virtual display whose owner ended
  // without removing it. The XSync puts them on the server before `create` looks at the outputs
  // through $DISPLAY.
  quon_os::randr::set_int_property(d(), dummy1, quon_os::randr::kVendorProperty, quon_os::randr::kOurVendor);
  quon_os::randr::set_text_property(d(), dummy1, quon_os::randr::kNameProperty, "Quonix viejo");
  quon_os::randr::set_int_property(d(), dummy1, quon_os::randr::kPidProperty, child);
  XSync(d(), False);
  ASSERT_TRUE(listed(d(), dummy1));
  EXPECT_EQ(listed(d(), dummy1)->name, "Quonix viejo");

  auto id = create(1024, 576, "Quonix 2");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, dummy1);  // switched off and unmarked, then the lowest free output again
  EXPECT_EQ(quon_os::randr::int_property(d(), dummy1, quon_os::randr::kPidProperty), ::getpid());
  EXPECT_EQ(listed(d(), dummy1)->name, "Quonix 2");
  EXPECT_EQ(quon_os::display::pixels(d(), dummy1), (quon_os::display::Pixels{1024, 576}));
  // DUMMY0 and the reused output: the old display was replaced, not joined by a third.
  EXPECT_EQ(quon_os::display::list(d()).size(), 2u);
}

TEST_F(XorgDisplays, PhysicalModeChangedAndRestoredWithOurDisplayBesideIt) {
  auto ours = create(1280, 720, "Quonix 3");
  ASSERT_TRUE(ours);
  const auto modes = quon_os::display::physical_modes(dummy0_);
  for (auto want : {quon_remote::msg::DisplayMode{1920, 1080}, {1280, 720}, {2560, 1440}, {960, 540}})
    EXPECT_NE(std::find(modes.begin(), modes.end(), want), modes.end()) << want.width;
  // The modes offered keep the screen's 16:9 shape within 2%, a ratio from about 1.742 to 1.813.
  // 1366 x 768 (1.779) would pass and 1920 x 1200 (1.6) would not.
  for (const auto& m : modes) EXPECT_NEAR(double(m.width) / m.height, 16.0 / 9, 16.0 / 9 * 0.02) << m.width;
  // A virtual display has no physical modes, and a refused change must not count as a change to
  // undo.
  EXPECT_TRUE(quon_os::display::physical_modes(*ours).empty());
  EXPECT_FALSE(quon_os::display::set_physical_mode(*ours, 1920, 1080));
  EXPECT_FALSE(quon_os::display::display_changed());

  ASSERT_TRUE(quon_os::display::set_physical_mode(dummy0_, 1280, 720));
  EXPECT_TRUE(quon_os::display::display_changed());
  EXPECT_EQ(quon_os::display::bounds(d(), dummy0_), (Bounds{0, 0, 1280, 720}));
  // Our display follows DUMMY0's right edge as its width changes: x 1280 here, 2048 after the next
  // change.
  EXPECT_EQ(quon_os::display::bounds(d(), *ours), (Bounds{1280, 0, 1280, 720}));
  // 2048 is 48 away from the asked 2000, while 1920 is 80 away.
  ASSERT_TRUE(quon_os::display::set_physical_mode(dummy0_, 2000, 1125));  // nearest width: 2048 x 1152
  EXPECT_EQ(quon_os::display::bounds(d(), dummy0_), (Bounds{0, 0, 2048, 1152}));
  EXPECT_EQ(quon_os::display::bounds(d(), *ours), (Bounds{2048, 0, 1280, 720}));
  ASSERT_TRUE(quon_os::display::set_physical_mode(dummy0_, 960, 540));

  // Goes back to the mode found before the first of the three changes, 1920 x 1080, and not to the
  // one before the last, 2048 x 1152.
  quon_os::display::restore_display_modes();
  EXPECT_FALSE(quon_os::display::display_changed());
  EXPECT_EQ(quon_os::display::bounds(d(), dummy0_), (Bounds{0, 0, 1920, 1080}));
  EXPECT_EQ(quon_os::display::bounds(d(), *ours), (Bounds{1920, 0, 1280, 720}));
  const auto phone = quon_os::display::phone_displays();
  ASSERT_EQ(phone.size(), 2u);
  EXPECT_TRUE(phone[0].is_main);
  EXPECT_EQ(phone[0].is_virtual, 0);
  EXPECT_EQ(phone[1].is_virtual, 1);
  EXPECT_EQ(phone[1].x, 1920);
  EXPECT_EQ(phone[1].refresh_hz, 60);
}

TEST_F(XorgDisplays, AnOutputGivenAnEdidListsItsMonitorName) {
  const uint32_t dummy2 = output_named(d(), "DUMMY2");
  quon_os::testing::set_monitor_name(d(), dummy2, "Gafas X1");
  xrandr("--addmode DUMMY2 1920x1080 2>/dev/null");
  ASSERT_EQ(xrandr("--output DUMMY2 --mode 1920x1080 --right-of DUMMY0"), 0);
  auto info = listed(d(), dummy2);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Gafas X1");
  EXPECT_FALSE(info->is_ours);
  // DUMMY0 has no monitor name to read, so the list falls back to a numbered one.
  EXPECT_EQ(quon_os::display::name(d(), dummy0_), std::nullopt);
  EXPECT_EQ(quon_os::display::list(d()).front().name, "Display 1");
  EXPECT_EQ(quon_os::display::external(d()), (std::vector<uint32_t>{dummy0_, dummy2}));
  ASSERT_EQ(xrandr("--output DUMMY2 --off"), 0);
  // Makes DUMMY2 a free output again; TearDown also counts on it being off.
  quon_os::testing::clear_monitor_name(d(), dummy2);
}

// Mode changes and arrangements share one record of what to put back. Here one of each is made,
// and a single `restore` has to undo both for the physical outputs while our display stays on.
TEST_F(XorgDisplays, OneRestoreUndoesAModeChangeAndAnArrangementThatSawOurDisplayAsOurs) {
  auto ours = create(1280, 720, "Quonix 5");
  ASSERT_TRUE(ours);
  const uint32_t dummy2 = output_named(d(), "DUMMY2");
  xrandr("--addmode DUMMY2 1280x720 2>/dev/null");
  // 3200 is 1920 + 1280, the right edge of our display, so the three stand in a row without gaps.
  ASSERT_EQ(xrandr("--output DUMMY2 --mode 1280x720 --pos 3200x0"), 0);
  const auto online = quon_os::display::online(d());
  ASSERT_EQ(online.size(), 3u);
  for (const auto& o : online) {
    EXPECT_EQ(o.ours, o.id == *ours) << o.id;
    EXPECT_FALSE(o.built_in) << o.id;
  }

  // Our display and DUMMY2 move left so they keep touching DUMMY0: (1280, 0) and (2560, 0).
  ASSERT_TRUE(quon_os::display::set_physical_mode(dummy0_, 1280, 720));
  ASSERT_EQ(quon_os::display::bounds(d(), dummy2), (Bounds{2560, 0, 1280, 720}));
  // DUMMY0 anchors at (0, 0) and is given (640 − 640, −360); DUMMY2, external, goes left to (−1280, 720 −
  // 720 / 8); ours keeps its place. Shifted by (1280, 360).
  const uint32_t ids[] = {dummy0_};
  const int32_t xs[] = {-640};
  const int32_t ys[] = {-360};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(quon_os::display::arrange(d(), ids, xs, ys, base::system_clock()));
  testing::internal::GetCapturedStderr();
  // Before the shift the places are (0, −360) for DUMMY0, (1280, 0) for ours and (−1280, 630) for
  // DUMMY2. Adding (1280, 360) brings the smallest x and y to 0 and gives the three results below.
  EXPECT_EQ(quon_os::display::bounds(d(), dummy0_), (Bounds{1280, 0, 1280, 720}));
  EXPECT_EQ(quon_os::display::bounds(d(), *ours), (Bounds{2560, 360, 1280, 720}));
  EXPECT_EQ(quon_os::display::bounds(d(), dummy2), (Bounds{0, 990, 1280, 720}));

  // Both physical outputs get back the mode and place found before the mode change; ours stays on, moved to
  // keep touching DUMMY0's right edge.
  quon_os::display::restore(d());
  // `restore` also clears the record of the mode change, so the later `restore_display_modes` has
  // nothing to act on.
  EXPECT_FALSE(quon_os::display::display_changed());
  EXPECT_EQ(quon_os::display::bounds(d(), dummy0_), (Bounds{0, 0, 1920, 1080}));
  EXPECT_EQ(quon_os::display::bounds(d(), dummy2), (Bounds{3200, 0, 1280, 720}));
  // Only x is adjusted, to DUMMY0's restored width of 1920; the 360 from the arrangement's shift
  // stays.
  EXPECT_EQ(quon_os::display::bounds(d(), *ours), (Bounds{1920, 360, 1280, 720}));
  quon_os::display::restore_display_modes();  // nothing left to put back
  EXPECT_EQ(quon_os::display::bounds(d(), dummy2), (Bounds{3200, 0, 1280, 720}));
  // TearDown removes our display but not this output, and expects DUMMY0 alone to be on.
  ASSERT_EQ(xrandr("--output DUMMY2 --off"), 0);
}

}  // namespace
