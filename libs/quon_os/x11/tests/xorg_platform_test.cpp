// The Linux platform object: the phone link's platform contract against the Xorg and PulseAudio test servers
// (CTest fixtures "xorg" and "pulse"), and what the contract cannot see: the input state its sinks share, the
// pictures its cursor sources number, the encoders it offers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/until.hpp"
#include "quon_os/encoder.hpp"
#include "quon_os/platform.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/tests/contract_targets.hpp"
#include "quon_os/x11/x11.hpp"

#include <X11/Xlib.h>  // last: its macros (None, Success) would break the headers above
#include <poll.h>
#include "quon_os/x11/owners.hpp"

namespace {

using namespace std::chrono_literals;
using base::testing::until;
namespace pf = quon_remote::platform;

// A two-colour cursor: a filled square of `size` pixels, hotspot in the middle.
Cursor square_cursor(Display* d, unsigned size) {
  std::vector<char> bits(((size + 7) / 8) * size, char(0xFF));
  const quon_os::x11::OwnedPixmap src{d, XCreateBitmapFromData(d, DefaultRootWindow(d), bits.data(), size, size)};
  const quon_os::x11::OwnedPixmap mask{d, XCreateBitmapFromData(d, DefaultRootWindow(d), bits.data(), size, size)};
  XColor fg{}, bg{};
  bg.red = bg.green = bg.blue = 0xffff;
  return XCreatePixmapCursor(d, src.get(), mask.get(), &fg, &bg, size / 2, size / 2);
}

// Another program on the X server: a window on DUMMY0 it repaints, a window under the pointer whose cursor it
// sets, and a clipboard owner serving UTF8_STRING from a thread on a connection of its own.
class OtherClient {
 public:
  explicit OtherClient(const std::string& name) : name_(name) {
    auto c = quon_os::x11::open(name);
    EXPECT_TRUE(c) << c.error().message;
    if (!c) return;
    conn_ = std::move(*c);
    Display* d = conn_.get();
    paint_ = quon_os::testing::colour_window(d, 0, 0, 64, 64, 0x202020);
    pointer_ = quon_os::testing::colour_window(d, 400, 400, 100, 100, 0x808080);
    cursors_[0] = square_cursor(d, 16);
    cursors_[1] = square_cursor(d, 24);
    XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, 450, 450);
    XSync(d, False);
  }
  ~OtherClient() { stop_serving(); }

  // A new colour in the top-left corner of DUMMY0, then a pause for captures to see it.
  void repaint() {
    Display* d = conn_.get();
    colour_ = (colour_ + 0x3B5D1F) & 0xFFFFFF;
    XSetWindowBackground(d, paint_, colour_);
    XClearWindow(d, paint_);
    XSync(d, False);
    std::this_thread::sleep_for(40ms);
  }

  bool show_cursor(int which) {
    if (which < 0 || which > 1 || !conn_) return false;
    Display* d = conn_.get();
    XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, 450, 450);
    XDefineCursor(d, pointer_, cursors_[which]);
    XSync(d, False);
    return true;
  }

  bool copy(const std::string& text) {
    stop_serving();
    auto c = quon_os::x11::open(name_);
    if (!c) return false;
    owner_ = std::move(*c);
    Display* d = owner_.get();
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    XSync(d, False);
    if (XGetSelectionOwner(d, clipboard) != w) return false;
    stop_ = false;
    server_ = std::thread([this, d, utf8, text] {
      while (!stop_) {
        while (XPending(d)) {
          XEvent ev;
          XNextEvent(d, &ev);
          if (ev.type != SelectionRequest) continue;
          const auto& req = ev.xselectionrequest;
          XSelectionEvent answer{SelectionNotify, 0, True, d, req.requestor, req.selection, req.target, 0, req.time};
          if (req.target == utf8) {
            XChangeProperty(d, req.requestor, req.property, utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
            answer.property = req.property;
          }
          XSendEvent(d, req.requestor, False, 0, reinterpret_cast<XEvent*>(&answer));
          XFlush(d);
        }
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, 20);
      }
    });
    return true;
  }

 private:
  void stop_serving() {
    stop_ = true;
    if (server_.joinable()) server_.join();
  }

  std::string name_;
  quon_os::x11::Connection conn_;
  Window paint_ = 0;
  Window pointer_ = 0;
  Cursor cursors_[2] = {0, 0};
  unsigned long colour_ = 0x202020;
  quon_os::x11::Connection owner_;
  std::thread server_;
  std::atomic<bool> stop_{false};
};

// The servers of both fixtures, made the process's $DISPLAY and sound server; false outside CTest.
bool use_servers() {
  const std::string x = quon_os::testing::x_display("xorg");
  auto pulse = quon_os::testing::server_env("pulse");
  if (x.empty() || pulse.empty()) return false;
  ::setenv("DISPLAY", x.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", pulse["XDG_RUNTIME_DIR"].c_str(), 1);
  ::setenv("PULSE_SERVER", pulse["PULSE_SERVER"].c_str(), 1);
  return true;
}

class LinuxTarget final : public quon_remote::testing::ContractTarget {
 public:
  LinuxTarget() : other_(quon_os::testing::x_display("xorg")), platform_(quon_os::platform(base::system_clock())) {}
  std::shared_ptr<pf::Platform> platform() override { return platform_; }
  void let_run() override { other_.repaint(); }
  bool show_cursor_picture(int which) override { return other_.show_cursor(which); }
  bool copy_text_elsewhere(const std::string& text) override { return other_.copy(text); }

 private:
  OtherClient other_;
  std::shared_ptr<quon_os::OsPlatform> platform_;
};

}  // namespace

namespace quon_os::testing {

std::unique_ptr<quon_remote::testing::ContractTarget> make_xorg_target() {
  if (!use_servers()) {
    ADD_FAILURE() << "no Xorg or PulseAudio: run through ctest (fixtures xorg and pulse)";
    return nullptr;
  }
  return std::make_unique<LinuxTarget>();
}

}  // namespace quon_os::testing

namespace {

TEST(Platform, LinuxWithH264FirstAndNoEncoderForTiles) {
  auto p = quon_os::platform(base::system_clock());
  EXPECT_EQ(p->os(), pf::HostOs::Linux);
  std::vector<pf::Codec> want{pf::Codec::H264};
  if (quon_os::encoder::supports_hevc()) want.push_back(pf::Codec::Hevc);
  EXPECT_EQ(p->encoders(), want);
  for (auto codec : {pf::Codec::Tiles, pf::Codec::Av1}) {
    auto enc = p->new_encoder(codec, 320, 200, 30, 2'000'000);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().message,
              std::string(quon_remote::msg::codec_name(codec)) + " no tiene compresor en este equipo");
  }
  EXPECT_TRUE(p->new_encoder(pf::Codec::Tiles, 320, 200, 30, 2'000'000).error().message.starts_with("Tiles"));
}

class XorgPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = quon_os::testing::x_display("xorg");
    if (name_.empty()) GTEST_SKIP() << "no Xorg: run through ctest (fixture xorg)";
    ::setenv("DISPLAY", name_.c_str(), 1);
    auto c = quon_os::x11::open(name_);
    ASSERT_TRUE(c) << c.error().message;
    reader_ = std::move(*c);
  }
  // The modifiers the server holds now.
  unsigned modifiers() {
    Display* d = reader_.get();
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask;
  }
  std::string name_;
  quon_os::x11::Connection reader_;
};

TEST_F(XorgPlatform, InputSinksShareHeldKeys) {
  auto p = quon_os::platform(base::system_clock());
  auto first = p->input();
  auto second = p->input();
  first->key(0xE1, true);  // left Shift
  ASSERT_TRUE(until([&] { return (modifiers() & ShiftMask) != 0; }));
  second->release_all();  // waits for the server
  EXPECT_FALSE(modifiers() & ShiftMask);

  // Another platform object keeps its own state: its release lets go of nothing held here.
  first->key(0xE1, true);
  ASSERT_TRUE(until([&] { return (modifiers() & ShiftMask) != 0; }));
  quon_os::platform(base::system_clock())->input()->release_all();
  EXPECT_TRUE(modifiers() & ShiftMask);
  first->release_all();
  EXPECT_FALSE(modifiers() & ShiftMask);
}

TEST_F(XorgPlatform, CursorSourcesNumberPicturesOnTheirOwn) {
  auto p = quon_os::platform(base::system_clock());
  OtherClient other(name_);
  auto a = p->cursor();
  auto b = p->cursor();
  ASSERT_TRUE(other.show_cursor(0));
  auto a0 = a->poll();
  ASSERT_TRUE(a0);
  EXPECT_EQ(a0->shape, 1u);
  ASSERT_TRUE(other.show_cursor(1));
  auto a1 = a->poll();
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->shape, 2u);
  // The second source sees picture 1 first: its own number 1.
  auto b1 = b->poll();
  ASSERT_TRUE(b1);
  EXPECT_EQ(b1->shape, 1u);
  EXPECT_EQ(b1->png, a1->png);
  ASSERT_TRUE(other.show_cursor(0));
  auto b0 = b->poll();
  ASSERT_TRUE(b0);
  EXPECT_EQ(b0->shape, 2u);
  EXPECT_EQ(b0->png, a0->png);
  EXPECT_EQ(a->poll()->shape, 1u);
}

}  // namespace
