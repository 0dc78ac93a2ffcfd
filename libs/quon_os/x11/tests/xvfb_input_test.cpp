// Synthetic input under Xvfb, read back by a second X client through its window's events.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>

#include "base/testing/until.hpp"
#include "quon_os/input_state.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/input.hpp"
#include "quon_os/x11/x11.hpp"

#include <X11/Xlib.h>  // last: its macros would break the headers above
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "quon_os/x11/owners.hpp"

namespace {

using namespace std::chrono_literals;

// A client with a window over the whole screen that has the keyboard focus.
class Reader {
 public:
  // A failed open leaves get() null, which the fixture asserts on before it builds the input sink.
  explicit Reader(const std::string& name) {
    auto c = quon_os::x11::open(name);
    EXPECT_TRUE(c);
    if (!c) return;
    conn_ = std::move(*c);
    Display* d = conn_.get();
    XSetWindowAttributes a{};
    // Keeps a window manager from moving or framing the window, so it covers the screen exactly
    // and takes the pointer events.
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    win_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d, win_);
    XSync(d, False);
    // X refuses focus to a window that is not viewable, hence the mapping first. The sync after it
    // makes sure the focus is in place before another connection sends keys.
    XSetInputFocus(d, win_, RevertToParent, CurrentTime);
    XSync(d, False);
  }
  Display* get() const { return conn_.get(); }

  // The next event of one of `types` (others are dropped); none when nothing comes within the tests' limit.
  std::optional<XEvent> next(std::initializer_list<int> types) {
    // Drains the queue before it sleeps: events Xlib has already read would not wake a poll on the
    // socket. The short poll lets the deadline be checked again when nothing arrives.
    Display* d = conn_.get();
    const auto end = std::chrono::steady_clock::now() + base::testing::kUntilLimit;
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        // Done ahead of the type filter, since Xlib caches the keyboard map: without the refresh,
        // typed() would look up keycodes lent by text() in the old map.
        if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
        for (int t : types)
          if (e.type == t) return e;
      }
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    return std::nullopt;
  }

 private:
  quon_os::x11::Connection conn_;
  Window win_ = 0;
};

// Sets up both ends of a test: the reader, whose window receives the events, and the sink that
// makes them. The reader comes first, so its window has the focus before any key is sent.
class XvfbInput : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = quon_os::testing::x_display("xvfb");
    if (name_.empty()) GTEST_SKIP() << "no Xvfb: run through ctest (fixture xvfb)";
    reader_.emplace(name_);
    ASSERT_TRUE(reader_->get());
    id_ = quon_os::display::main_id(reader_->get());
    ASSERT_NE(id_, 0u);
    input_.emplace(state_, name_);
  }
  std::string name_;
  std::optional<Reader> reader_;
  uint32_t id_ = 0;
  // Held buttons and keys are recorded here rather than in one sink, which lets a second sink
  // built on the same state release them.
  std::shared_ptr<quon_os::input_state::InputState> state_ = std::make_shared<quon_os::input_state::InputState>();
  std::optional<quon_os::input::OsInput> input_;
};

TEST_F(XvfbInput, MovesClampToTheDisplayAndALostDisplayDropsThem) {
  const float nan = std::nanf("");
  // The wanted points fit the fraction times the last pixel, rounded: 0.25 * 1919 = 479.75 gives
  // 480, and 0.75 * 1079 = 809.25 gives 809. Out-of-range values stop at the edges and NaN lands
  // on 0.
  struct Case {
    float x, y;
    int want_x, want_y;
  } cases[] = {
      {1, 0.5f, 1919, 540}, {-0.2f, 1.7f, 0, 1079}, {1.7f, -0.2f, 1919, 0}, {nan, nan, 0, 0}, {0.25f, 0.75f, 480, 809}};
  for (const Case& c : cases) {
    input_->mouse_move(id_, c.x, c.y);
    auto e = reader_->next({MotionNotify});
    ASSERT_TRUE(e) << c.x << "," << c.y;
    EXPECT_EQ(e->xmotion.x_root, c.want_x) << c.x;
    EXPECT_EQ(e->xmotion.y_root, c.want_y) << c.y;
  }
  input_->mouse_move(id_ + 1000, 0.5f, 0.5f);  // no such display: nothing moves
  input_->mouse_move(id_, 0.5f, 0.5f);
  auto e = reader_->next({MotionNotify});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->xmotion.x_root, 960);
}

TEST_F(XvfbInput, ButtonsAndWheels) {
  for (uint8_t i = 0; i < 5; ++i) {
    input_->button(id_, i, true, 0.5f, 0.5f);
    // Waits for both kinds, so a release arriving in place of the press is caught instead of
    // dropped.
    auto down = reader_->next({ButtonPress, ButtonRelease});
    input_->button(id_, i, false, 0.5f, 0.5f);
    auto up = reader_->next({ButtonPress, ButtonRelease});
    ASSERT_TRUE(down && up) << int(i);
    EXPECT_EQ(down->type, ButtonPress);
    EXPECT_EQ(down->xbutton.button, quon_os::input::x_button(i));
    EXPECT_EQ(up->type, ButtonRelease);
    EXPECT_EQ(up->xbutton.button, quon_os::input::x_button(i));
  }
  EXPECT_EQ(state_->buttons(), 0u);

  // Line scrolls: that many clicks. Pixel scrolls: one per 30, the rest carried. A left click ends the run.
  input_->scroll(id_, false, 0.5f, 0.5f, 0, 2);
  input_->scroll(id_, false, 0.5f, 0.5f, 0, -1);
  input_->scroll(id_, false, 0.5f, 0.5f, 1, 0);
  input_->scroll(id_, false, 0.5f, 0.5f, -1, 0);
  input_->scroll(id_, true, 0.5f, 0.5f, 0, 45);   // 1, carry 15
  input_->scroll(id_, true, 0.5f, 0.5f, 0, 10);   // 0, carry 25
  input_->scroll(id_, true, 0.5f, 0.5f, 0, 5);    // 1
  input_->scroll(id_, true, 0.5f, 0.5f, -70, 0);  // -2
  // The click also marks the end of the wheel events: the loop below reads presses until it meets
  // button 1.
  input_->button(id_, 0, true, 0.5f, 0.5f);
  input_->button(id_, 0, false, 0.5f, 0.5f);
  std::vector<unsigned> pressed;
  while (pressed.empty() || pressed.back() != 1) {
    auto e = reader_->next({ButtonPress});
    ASSERT_TRUE(e);
    pressed.push_back(e->xbutton.button);
  }
  // X reports wheel clicks as buttons: 4 for positive y, 5 for negative y, 6 for positive x, 7 for
  // negative x. The line scrolls give 4, 4, 5, 6, 7; the pixel scrolls give 4, then 4 once 25 + 5
  // reaches 30, then 7, 7.
  EXPECT_EQ(pressed, (std::vector<unsigned>{4, 4, 5, 6, 7, 4, 4, 7, 7, 1}));
}

std::string typed(const XEvent& e, KeySym* sym) {
  // XLookupString takes a non-const event, hence the copy. It applies the event's modifier state,
  // so A with Shift held gives "A".
  XKeyEvent k = e.xkey;
  char buf[16] = {};
  const int n = XLookupString(&k, buf, sizeof buf, sym, nullptr);
  return std::string(buf, n > 0 ? size_t(n) : 0);
}

TEST_F(XvfbInput, KeysWithModifiersAndKeysWithoutAMacCode) {
  input_->key(0xE1, true);  // left Shift
  input_->key(0x04, true);  // A
  input_->key(0x04, false);
  input_->key(0xE1, false);
  input_->key(0x46, true);  // Print Screen
  input_->key(0x46, false);
  // Shown to send nothing by the press after Print Screen being Return.
  input_->key(0x03, true);  // outside the table: nothing
  input_->key(0x28, true);  // Return
  input_->key(0x28, false);
  KeySym sym = 0;
  auto shift = reader_->next({KeyPress});
  ASSERT_TRUE(shift);
  // Left Shift is key 42 in Linux's numbering, and X keycodes lie 8 above it: 50.
  EXPECT_EQ(shift->xkey.keycode, 42u + 8);
  auto a = reader_->next({KeyPress});
  ASSERT_TRUE(a);
  EXPECT_EQ(typed(*a, &sym), "A");
  EXPECT_TRUE(a->xkey.state & ShiftMask);
  auto print = reader_->next({KeyPress});
  ASSERT_TRUE(print);
  typed(*print, &sym);
  EXPECT_EQ(sym, static_cast<KeySym>(XK_Print));
  EXPECT_FALSE(print->xkey.state & ShiftMask);
  auto ret = reader_->next({KeyPress});
  ASSERT_TRUE(ret);
  typed(*ret, &sym);
  EXPECT_EQ(sym, static_cast<KeySym>(XK_Return));
  EXPECT_TRUE(state_->keys().empty());
}

TEST_F(XvfbInput, TextTypesEveryCodePointInOrder) {
  const std::u32string want = U"ñandú 🦤 日本語";
  input_->text("ñandú 🦤 日本語");
  std::u32string got;
  // Keycodes that carried a character outside ASCII; the text has six: ñ, ú, 🦤, 日, 本 and 語.
  std::vector<KeyCode> lent;
  while (got.size() < want.size()) {
    auto e = reader_->next({KeyPress});
    ASSERT_TRUE(e) << got.size();
    // No character may depend on Shift, which would change the symbol looked up for a keycode.
    EXPECT_EQ(e->xkey.state & ShiftMask, 0u);
    KeySym sym = 0;
    typed(*e, &sym);
    // Keysyms for Unicode characters are 0x01000000 plus the code point, so 日 (U+65E5) comes as
    // 0x010065E5. ASCII and Latin-1 keysyms equal their code point: ñ is 0xF1.
    got.push_back(sym >= 0x01000000 ? char32_t(sym - 0x01000000) : char32_t(sym));
    if (sym > 0x7F) lent.push_back(static_cast<KeyCode>(e->xkey.keycode));
  }
  EXPECT_EQ(got, want);

  // The end of the session gives the spare keycodes back.
  ASSERT_EQ(lent.size(), 6u);
  input_->release_all();
  for (KeyCode kc : lent) {
    int per = 0;
    // Asks the server itself, not Xlib's cached map, so the answer needs no MappingNotify to be
    // handled first.
    const quon_os::x11::Freed<KeySym> syms{XGetKeyboardMapping(reader_->get(), kc, 1, &per)};
    ASSERT_TRUE(syms);
    EXPECT_EQ(syms.get()[0], static_cast<KeySym>(NoSymbol)) << int(kc);
  }
}

TEST_F(XvfbInput, ReleaseAllLetsGoOfEveryHeldButtonAndKey) {
  input_->button(id_, 0, true, 0.5f, 0.5f);
  input_->button(id_, 3, true, 0.5f, 0.5f);
  input_->key(0xE0, true);  // left Control
  // One bit per button index: button 0 is 1, button 3 is 8.
  EXPECT_EQ(state_->buttons(), 1u | 8u);
  // Another sink of the same platform ends the session.
  quon_os::input::OsInput other(state_, name_);
  // This sink pressed nothing itself; what it has to release comes from the shared state.
  other.release_all();
  // Keys go first, from the last pressed, then the buttons.
  auto key_up = reader_->next({KeyRelease, ButtonRelease});
  ASSERT_TRUE(key_up);
  EXPECT_EQ(key_up->type, KeyRelease);
  // Left Control: Linux key 29, plus 8.
  EXPECT_EQ(key_up->xkey.keycode, 29u + 8);
  std::vector<unsigned> released;
  for (int i = 0; i < 2; ++i) {
    auto e = reader_->next({ButtonRelease});
    ASSERT_TRUE(e);
    released.push_back(e->xbutton.button);
  }
  // These are X button numbers, for indexes 0 and 3 in that order, not the mask bits checked
  // above.
  EXPECT_EQ(released, (std::vector<unsigned>{1, 8}));
  EXPECT_EQ(state_->buttons(), 0u);
  EXPECT_TRUE(state_->keys().empty());
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  // Asks the server for the buttons it still holds down. The core mask has no bit for button 8, so
  // that release is shown by its event alone.
  XQueryPointer(reader_->get(), DefaultRootWindow(reader_->get()), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask), 0u);
}

}  // namespace
