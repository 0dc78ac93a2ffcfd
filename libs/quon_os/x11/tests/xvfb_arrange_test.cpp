// The arrange chord against the Xvfb test server, driven with XTest like a person at the keyboard.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/testing/until.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/x11/arrange.hpp"
#include "quon_os/x11/x11.hpp"

#include <X11/Xlib.h>  // last: its macros (None, Success) would break the headers above
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "quon_os/x11/owners.hpp"

namespace {

using base::testing::until;

class XvfbArrange : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = quon_os::testing::x_display("xvfb");
    if (name_.empty()) GTEST_SKIP() << "no Xvfb: run through ctest (fixture xvfb)";
    auto c = quon_os::x11::open(name_);
    ASSERT_TRUE(c);
    conn_ = std::move(*c);
    d_ = conn_.get();
    setenv("DISPLAY", name_.c_str(), 1);
    ASSERT_TRUE(quon_os::arrange::start(name_));
  }
  void TearDown() override {
    if (d_ == nullptr) return;
    for (KeySym k : {XK_Control_L, XK_Alt_L, XK_r}) key(k, false);
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, sym), down, CurrentTime);
    XSync(d_, False);
  }
  // Waits for the crossing event X sends the window under the pointer when another client's pointer grab
  // starts (LeaveNotify, NotifyGrab) or ends (EnterNotify, NotifyUngrab). Watching these rather than trying a
  // grab of our own keeps the test out of the grab it checks: a probe that holds the pointer at the moment the
  // chord comes makes that grab fail.
  bool wait_grab(Window w, bool grabbed) {
    const int type = grabbed ? LeaveNotify : EnterNotify;
    const int mode = grabbed ? NotifyGrab : NotifyUngrab;
    return until([&] {
      XSync(d_, False);
      XEvent ev;
      while (XCheckTypedWindowEvent(d_, w, type, &ev))
        if (ev.xcrossing.mode == mode) return true;
      return false;
    });
  }
  // A 300 × 300 window of another program at the top left, mapped, focused and under the pointer, receiving
  // the events of `event_mask`.
  quon_os::x11::OwnedWindow focused_window(long event_mask) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = event_mask;
    quon_os::x11::OwnedWindow window{
        d_, XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 300, 300, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWEventMask, &attrs)};
    const Window w = window.get();
    XMapRaised(d_, w);
    XSync(d_, False);
    XSetInputFocus(d_, w, RevertToParent, CurrentTime);
    XWarpPointer(d_, 0, DefaultRootWindow(d_), 0, 0, 0, 0, 100, 100);
    XSync(d_, False);
    return window;
  }
  std::string name_;
  quon_os::x11::Connection conn_;
  Display* d_ = nullptr;
};

TEST_F(XvfbArrange, MovementWithTheChordReachesPollAndRNeverReachesTheFocusedWindow) {
  // The focused window of another program, under the pointer, listening for keys and crossings.
  quon_os::x11::OwnedWindow window = focused_window(KeyPressMask | ButtonPressMask | EnterWindowMask | LeaveWindowMask);
  const Window w = window.get();
  auto keys_seen = [&] {
    XSync(d_, False);
    int n = 0;
    XEvent ev;
    while (XCheckTypedWindowEvent(d_, w, KeyPress, &ev))
      if (XLookupKeysym(&ev.xkey, 0) == XK_r) n++;
    return n;
  };

  key(XK_Control_L, true);
  key(XK_Alt_L, true);
  ASSERT_TRUE(wait_grab(w, true)) << "the chord was not seen";
  EXPECT_TRUE(quon_os::arrange::chord_held());

  XTestFakeRelativeMotionEvent(d_, 10, -4, CurrentTime);
  XTestFakeRelativeMotionEvent(d_, 5, 0, CurrentTime);
  XSync(d_, False);
  double dx = 0, dy = 0;
  bool chord = false;
  until([&] {
    auto p = quon_os::arrange::poll();
    chord = chord || p.chord;
    dx += p.dx;
    dy += p.dy;
    return dx == 15 && dy == -4;
  });
  EXPECT_TRUE(chord);
  EXPECT_EQ(dx, 15);
  EXPECT_EQ(dy, -4);

  // The left button with the chord: pressed until it goes up, and the window under the pointer never sees it.
  XTestFakeButtonEvent(d_, 1, True, CurrentTime);
  XSync(d_, False);
  bool pressed = false;
  until([&] { return pressed = quon_os::arrange::poll().pressed; });
  EXPECT_TRUE(pressed);
  XTestFakeButtonEvent(d_, 1, False, CurrentTime);
  XSync(d_, False);
  until([&] { return !(pressed = quon_os::arrange::poll().pressed); });
  EXPECT_FALSE(pressed);
  XEvent button;
  EXPECT_FALSE(XCheckTypedWindowEvent(d_, w, ButtonPress, &button));

  key(XK_r, true);
  key(XK_r, false);
  bool recenter = false;
  until([&] { return recenter = quon_os::arrange::poll().recenter; });
  EXPECT_TRUE(recenter);
  EXPECT_EQ(keys_seen(), 0);

  key(XK_Alt_L, false);
  key(XK_Control_L, false);
  EXPECT_FALSE(quon_os::arrange::chord_held());
  ASSERT_TRUE(wait_grab(w, false)) << "the grabs outlived the chord";
  EXPECT_FALSE(quon_os::arrange::poll().chord);

  // Without the chord, R and movement belong to the focused program.
  XTestFakeRelativeMotionEvent(d_, 7, 7, CurrentTime);
  key(XK_r, true);
  key(XK_r, false);
  int seen = 0;
  until([&] { return (seen += keys_seen()) > 0; });
  EXPECT_EQ(seen, 1);
  auto p = quon_os::arrange::poll();
  EXPECT_EQ(p.dx, 0);
  EXPECT_FALSE(p.recenter);
  window.reset();
  XSync(d_, False);
}

TEST_F(XvfbArrange, ThePointerHeldByAnotherProgramIsTakenOnceItLetsGo) {
  quon_os::x11::OwnedWindow window = focused_window(FocusChangeMask | EnterWindowMask | LeaveWindowMask);
  const Window w = window.get();

  // Another program holds the pointer when the chord goes down.
  auto other = quon_os::x11::open(name_);
  ASSERT_TRUE(other);
  Display* o = other->get();
  auto grab = [&] {
    return XGrabPointer(o, DefaultRootWindow(o), False, 0, GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime);
  };
  ASSERT_EQ(grab(), GrabSuccess);
  ASSERT_TRUE(wait_grab(w, true));
  key(XK_Control_L, true);
  key(XK_Alt_L, true);
  // R with the chord takes the keyboard from the focused window once arrange has set its grabs, the pointer's
  // (failed) among them.
  key(XK_r, true);
  ASSERT_TRUE(until([&] {
    XSync(d_, False);
    XEvent ev;
    while (XCheckTypedWindowEvent(d_, w, FocusOut, &ev))
      if (ev.xfocus.mode == NotifyGrab) return true;
    return false;
  })) << "the chord was not seen";
  key(XK_r, false);

  // It lets go while the chord stays held: arrange takes the pointer without any further event.
  XUngrabPointer(o, CurrentTime);
  XSync(o, False);
  ASSERT_TRUE(wait_grab(w, false));
  ASSERT_TRUE(wait_grab(w, true)) << "the pointer was not taken once free";
  EXPECT_EQ(grab(), AlreadyGrabbed);
  EXPECT_TRUE(quon_os::arrange::poll().chord);

  key(XK_Alt_L, false);
  key(XK_Control_L, false);
  ASSERT_TRUE(wait_grab(w, false)) << "the pointer grab outlived the chord";
  EXPECT_EQ(grab(), GrabSuccess);
  XUngrabPointer(o, CurrentTime);
  window.reset();
  XSync(o, False);
  XSync(d_, False);
}

TEST_F(XvfbArrange, AChordAlreadyHeldCountsWhenTheTapComesBackOn) {
  quon_os::x11::OwnedWindow window = focused_window(EnterWindowMask | LeaveWindowMask);
  const Window w = window.get();
  quon_os::arrange::enable(false);
  key(XK_Control_L, true);
  key(XK_Alt_L, true);
  // Time for the event thread to see both keys while the tap is off, which follows neither.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Back on with the chord held, as the space does on a new press: no other key event comes.
  ASSERT_TRUE(quon_os::arrange::start(name_));
  EXPECT_TRUE(quon_os::arrange::poll().chord);
  ASSERT_TRUE(wait_grab(w, true)) << "the chord held took no grab";
  XTestFakeRelativeMotionEvent(d_, 6, 2, CurrentTime);
  XSync(d_, False);
  double dx = 0, dy = 0;
  until([&] {
    auto p = quon_os::arrange::poll();
    dx += p.dx;
    dy += p.dy;
    return dx == 6 && dy == 2;
  });
  EXPECT_EQ(dx, 6);
  EXPECT_EQ(dy, 2);
  key(XK_Alt_L, false);
  key(XK_Control_L, false);
  ASSERT_TRUE(wait_grab(w, false)) << "the grabs outlived the chord";
  window.reset();
  XSync(d_, False);
}

}  // namespace
