// The clipboard against the Xvfb test server, with a second client copying and reading as other programs do.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/testing/until.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/x11/clipboard.hpp"
#include "quon_os/x11/x11.hpp"

#include <X11/Xatom.h>  // last: Xlib's macros (None, Success) would break the headers above
#include <X11/Xlib.h>
#include <poll.h>

#include "quon_os/x11/owners.hpp"

namespace {

using namespace std::chrono_literals;
using base::testing::until;

// Another program: copies a text (owning CLIPBOARD and serving UTF8_STRING from a thread), or reads the
// clipboard (following INCR).
class OtherProgram {
 public:
  explicit OtherProgram(const std::string& name) {
    auto c = quon_os::x11::open(name);
    EXPECT_TRUE(c);
    if (c) conn_ = std::move(*c);
    d_ = conn_.get();
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    incr_ = XInternAtom(d_, "INCR", False);
    prop_ = XInternAtom(d_, "OTHER_PROGRAM", False);
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    window_ =
        XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &attrs);
    XSync(d_, False);
  }
  ~OtherProgram() { stop_serving(); }

  void copy(std::string text) {
    stop_serving();
    stop_ = false;
    text_ = std::move(text);
    XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
    XSync(d_, False);
    server_ = std::thread([this] {
      // Texts over 64 KiB go by INCR: a piece each time the requestor deletes the property.
      constexpr size_t kPiece = 64 * 1024;
      Window to = 0;
      Atom prop = 0;
      size_t offset = 0;
      bool sending = false;
      while (!stop_) {
        while (XPending(d_)) {
          XEvent ev;
          XNextEvent(d_, &ev);
          if (ev.type == PropertyNotify && sending && ev.xproperty.window == to && ev.xproperty.atom == prop &&
              ev.xproperty.state == PropertyDelete) {
            const size_t n = std::min(kPiece, text_.size() - offset);
            XChangeProperty(d_, to, prop, utf8_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text_.data() + offset), int(n));
            offset += n;
            sending = n > 0;
            XFlush(d_);
            continue;
          }
          if (ev.type != SelectionRequest) continue;
          const auto& req = ev.xselectionrequest;
          XSelectionEvent answer{SelectionNotify, 0, True, d_, req.requestor, req.selection, req.target, 0, req.time};
          if (req.target == utf8_ && text_.size() <= kPiece) {
            XChangeProperty(d_, req.requestor, req.property, utf8_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text_.data()), int(text_.size()));
            answer.property = req.property;
          } else if (req.target == utf8_) {
            XSelectInput(d_, req.requestor, PropertyChangeMask);
            const long size = long(text_.size());
            XChangeProperty(d_, req.requestor, req.property, incr_, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
            to = req.requestor;
            prop = req.property;
            offset = 0;
            sending = true;
            answer.property = req.property;
          }
          XSendEvent(d_, req.requestor, False, 0, reinterpret_cast<XEvent*>(&answer));
          XFlush(d_);
        }
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        ::poll(&p, 1, 20);
      }
    });
  }

  // Owns the clipboard and never answers, as a hung program.
  void own_and_hang() {
    stop_serving();
    XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
    XSync(d_, False);
  }

  // The clipboard's text as UTF8_STRING; none when refused or when nothing came at all.
  std::optional<std::string> read() {
    stop_serving();  // the connection's events are this thread's now
    XConvertSelection(d_, clipboard_, utf8_, prop_, window_, CurrentTime);
    XFlush(d_);
    auto deadline = std::chrono::steady_clock::now() + base::testing::kUntilLimit;
    bool incr = false;
    std::string got;
    while (std::chrono::steady_clock::now() < deadline) {
      XEvent ev;
      if (!XPending(d_)) {
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        ::poll(&p, 1, 20);
        continue;
      }
      XNextEvent(d_, &ev);
      const bool answer = ev.type == SelectionNotify;
      const bool piece =
          incr && ev.type == PropertyNotify && ev.xproperty.atom == prop_ && ev.xproperty.state == PropertyNewValue;
      if (answer && ev.xselection.property == 0) return std::nullopt;
      if (!answer && !piece) continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(d_, window_, prop_, 0, 1 << 24, True, AnyPropertyType, &type, &format, &items, &after, &data);
      const quon_os::x11::Freed<unsigned char> held{data};
      std::string chunk(reinterpret_cast<const char*>(data), format == 8 ? items : 0);
      if (answer && type == incr_) {
        incr = true;
        continue;
      }
      if (!incr) return chunk;
      if (chunk.empty()) return got;
      pieces++;
      got += chunk;
    }
    return std::nullopt;
  }
  int pieces = 0;

 private:
  void stop_serving() {
    stop_ = true;
    if (server_.joinable()) server_.join();
  }
  quon_os::x11::Connection conn_;
  Display* d_ = nullptr;
  Atom clipboard_ = 0, utf8_ = 0, incr_ = 0, prop_ = 0;
  Window window_ = 0;
  std::string text_;
  std::thread server_;
  std::atomic<bool> stop_{false};
};

// Polls until the service has seen the change (owner changes arrive as events on its own thread).
std::optional<std::string> poll_until_text(quon_os::clipboard::OsClipboard& c) {
  std::optional<std::string> t;
  until([&] { return (t = c.poll()).has_value(); });
  return t;
}

TEST(XvfbClipboard, CopiesArePolledOnceOwnSetsAreNotReportedAndOthersReadThem) {
  const auto name = quon_os::testing::x_display("xvfb");
  if (name.empty()) GTEST_SKIP() << "no Xvfb: run through ctest (fixture xvfb)";
  OtherProgram other(name);
  other.copy("ya estaba");
  quon_os::clipboard::OsClipboard clip(name);
  EXPECT_FALSE(clip.poll());  // the first poll only remembers

  other.copy("¡Hola desde otro programa!");
  EXPECT_EQ(poll_until_text(clip), "¡Hola desde otro programa!");
  EXPECT_FALSE(clip.poll());  // once

  clip.set(std::string("del teléfono\0!", 15));
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(clip.poll());  // our own change is never reported back
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(other.read(), "del teléfono!");

  // Large enough to travel in pieces.
  std::string big(3u << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = char('a' + i % 26);
  clip.set(big);
  other.pieces = 0;
  auto got = other.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), big.size());
  EXPECT_TRUE(*got == big);
  EXPECT_GT(other.pieces, 1);

  // Large copies arrive in pieces; past the size limit they give nothing.
  std::string large(1u << 20, 'y');
  large[12345] = 'z';
  other.copy(large);
  auto pieces = poll_until_text(clip);
  ASSERT_TRUE(pieces);
  EXPECT_TRUE(*pieces == large);
  other.copy(std::string(quon_os::clipboard::kReadLimit + 1, 'w'));
  for (auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until;) {
    EXPECT_FALSE(clip.poll());  // never the text, never a part of it
    std::this_thread::sleep_for(10ms);
  }

  // A program that never answers costs one read time-out and gives nothing.
  other.own_and_hang();
  const bool waited = until([&] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(clip.poll());
    return std::chrono::steady_clock::now() - start >= quon_os::clipboard::kReadTimeout;
  });
  EXPECT_TRUE(waited);  // the change was seen and the read given up

  // A user's copy after that is reported again.
  other.copy("otra vez");
  EXPECT_EQ(poll_until_text(clip), "otra vez");
}

}  // namespace
