// A phone watching a display of the Xorg test server (CTest fixture "xorg") over the machine's own platform: X11
// capture, libx264, a real host on loopback. The display's mode changes under the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "quon_os/platform.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/x11.hpp"
#include "quon_remote_net/testing/loop.hpp"
#include "quon_remote_net/testing/phone.hpp"
#include "quon_remote_net/testing/session_host.hpp"

namespace {

using namespace std::chrono_literals;
namespace msg = quon_remote::msg;
namespace pm = quon_remote::msg::phone_msg;
namespace hm = quon_remote::msg::host_msg;
namespace vh = quon_remote::video::stream_head;
namespace net = quon_remote_net;

#define CO_REQUIRE(cond)              \
  if (!(cond)) {                      \
    ADD_FAILURE() << "falló: " #cond; \
    co_return;                        \
  }

// The lines of the host's log target at every level while alive.
class HostLines {
 public:
  HostLines() {
    base::logger::set_sink([this](const base::logger::Record& r) {
      std::lock_guard lock(mu_);
      if (r.target == "quon_remote_net::host") lines_.emplace_back(r.text);
    });
  }
  ~HostLines() { base::logger::set_sink({}); }
  bool any(std::string_view part) {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The next message of the stream, a Frame or Tiles acknowledged at once; none at its end or after 30 s (a guard
// against a hang: a sanitised libx264 on a loaded machine is slow).
net::quic::Task<std::optional<net::testing::VideoMessage>> next(net::testing::VideoReader& r,
                                                                net::testing::TestPhone& p, uint32_t display) {
  auto m = co_await net::testing::within(r.next(), 30s);
  if (!m || !*m || !**m) co_return std::nullopt;
  net::testing::VideoMessage v = std::move(***m);
  if (const auto* f = std::get_if<vh::Frame>(&v.head)) {
    const msg::PhoneMsg ack = pm::Ack{display, f->seq};
    (void)co_await p.send(ack);
  }
  co_return v;
}

TEST(XorgPhoneVideo, AWatchedDisplayResizedMidStreamResumesAtItsNewSizeWithAKeyFrame) {
  const std::string name = quon_os::testing::x_display("xorg");
  if (name.empty()) GTEST_SKIP() << "no Xorg: run through ctest (fixture xorg)";
  ::setenv("DISPLAY", name.c_str(), 1);
  auto conn = quon_os::x11::open(name);
  ASSERT_TRUE(conn) << conn.error().message;
  const uint32_t dummy0 = quon_os::testing::output_named(conn->get(), "DUMMY0");
  ASSERT_EQ(quon_os::display::pixels(conn->get(), dummy0), (quon_os::display::Pixels{1920, 1080}));
  auto xrandr = [&](const std::string& args) { return quon_os::testing::run_with_display(name, "xrandr " + args); };

  HostLines lines;
  net::host::HostTimings timings;
  timings.display_check = 600s;  // the session's own check never restarts the pipeline here: only the pipeline
                                 // itself can follow the new size
  std::chrono::steady_clock::duration resumed{};
  {
    net::testing::SessionHost host(timings, quon_os::platform(base::system_clock()));
    ASSERT_TRUE(net::testing::run_loop(
        [&](asio::io_context& io) -> net::quic::Task<void> {
          const auto hello = net::testing::SessionHost::hello();
          auto p = co_await host.open_session(io.get_executor(), &hello, 4);
          CO_REQUIRE(p);
          const msg::PhoneMsg watch = pm::Watch{dummy0, 1920, 1080, 30};
          CO_REQUIRE(co_await p->send(watch));
          auto first = co_await net::testing::within(p->accept_video(), 30s);
          CO_REQUIRE(first && *first);
          auto open = co_await next(**first, *p, dummy0);
          CO_REQUIRE(open);
          EXPECT_EQ(open->head, quon_remote::video::StreamHead(vh::Open{dummy0, msg::Codec::H264, 1920, 1080}));
          auto key = co_await next(**first, *p, dummy0);
          CO_REQUIRE(key && std::holds_alternative<vh::Frame>(key->head));
          EXPECT_TRUE(std::get<vh::Frame>(key->head).key);

          // The display's mode changes under the stream.
          CO_REQUIRE(xrandr("--output DUMMY0 --mode 1280x720") == 0);
          const auto changed = std::chrono::steady_clock::now();
          // The old stream ends after what it held; a new one tells the new size and starts with a key frame.
          for (int i = 0; i < 1000; ++i) {
            auto m = co_await next(**first, *p, dummy0);
            if (!m) break;
          }
          auto second = co_await net::testing::within(p->accept_video(), 30s);
          CO_REQUIRE(second && *second);
          auto reopen = co_await next(**second, *p, dummy0);
          CO_REQUIRE(reopen);
          EXPECT_EQ(reopen->head, quon_remote::video::StreamHead(vh::Open{dummy0, msg::Codec::H264, 1280, 720}));
          auto again = co_await next(**second, *p, dummy0);
          CO_REQUIRE(again && std::holds_alternative<vh::Frame>(again->head));
          EXPECT_TRUE(std::get<vh::Frame>(again->head).key);
          resumed = std::chrono::steady_clock::now() - changed;

          // A change after the resize reaches the phone in the new frame's pixels: inside the frame, over the
          // change (the phone drops its sharper tiles only under the rectangles it is given).
          quon_os::testing::colour_window(conn->get(), 900, 500, 300, 150, 0x40A060);
          const std::pair<uint32_t, uint32_t> corners[] = {{900, 500}, {1199, 500}, {900, 649}, {1199, 649}};
          std::vector<quon_remote::region::Rect> rects;
          bool whole = false;  // a frame without rectangles changes everything
          auto covered = [&] {
            return whole || std::all_of(std::begin(corners), std::end(corners), [&](const auto& c) {
                     return std::any_of(rects.begin(), rects.end(), [&](const quon_remote::region::Rect& r) {
                       return c.first >= r.x && c.first < r.right() && c.second >= r.y && c.second < r.bottom();
                     });
                   });
          };
          while (!covered()) {
            auto m = co_await next(**second, *p, dummy0);
            if (!m) break;
            const auto* f = std::get_if<vh::Frame>(&m->head);
            if (!f) continue;
            if (f->dirty.empty()) whole = true;
            for (const auto& r : f->dirty) {
              EXPECT_TRUE(r.right() <= 1280 && r.bottom() <= 720)
                  << r.x << "," << r.y << " " << r.w << "x" << r.h << " is outside the 1280x720 frame";
              rects.push_back(r);
            }
          }
          EXPECT_TRUE(covered()) << "the window's corners are not under the rectangles the phone was given";
          (void)co_await net::testing::say_bye(*p);
        },
        120s));
  }
  EXPECT_EQ(xrandr("--output DUMMY0 --mode 1920x1080"), 0);
  // Well under a second on an idle machine; the bound only tells a resumption from a stream that waits for some
  // other renegotiation, on a loaded machine too.
  std::printf("resumed after %.3f s\n", std::chrono::duration<double>(resumed).count());
  EXPECT_LT(resumed, 10s);
  EXPECT_TRUE(lines.any("monitor " + std::to_string(dummy0) + ": la captura pasa a 1280x720"));
  EXPECT_FALSE(lines.any("el compresor no saca cuadros"));
  EXPECT_FALSE(lines.any("el cuadro no tiene el tamaño"));
}

}  // namespace
