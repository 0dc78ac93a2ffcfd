// The phone link end to end on a test desktop: the Xorg server with the dummy driver (CTest fixtures "xorg" and
// "xorg-solo") and the GNOME session ("mutter"). A real host on loopback with the machine's platform wrapped by the
// application, a test phone that pairs, watches the glasses space's monitors become displays, adds one, gets its
// video and says goodbye. The test thread plays the main thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "base/testing/until.hpp"
#include "phone/mocap.hpp"
#include "phone/pcvr.hpp"
#include "phone/remote.hpp"
#include "quon_os/session.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/testing/wayland.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_remote/video.hpp"
#include "quon_remote_net/testing/loop.hpp"
#include "quon_remote_net/testing/pairing.hpp"
#include "quon_remote_net/testing/phone.hpp"
#include "quon_remote_net/testing/session_host.hpp"
#include "space/space.hpp"
#include "store/settings.hpp"
#include "testing/fake_app.hpp"
#include "testing/page.hpp"

#include "quon_os/x11/randr.hpp"  // Xlib: last

namespace {

namespace space = quon_app_lib::space;
namespace remote = quon_app_lib::remote;
namespace msg = quon_remote::msg;
namespace pm = quon_remote::msg::phone_msg;
namespace hm = quon_remote::msg::host_msg;
namespace video = quon_remote::video;
namespace net = quon_remote_net;
using quon_app_lib::testing::FakeApp;

class DesktopPhoneLink : public ::testing::Test {
 protected:
  // Makes the test desktop the process's; the text of why not when it is not there (outside CTest).
  virtual std::optional<std::string> use_desktop() = 0;
  // Puts something that changes on a display, for a desktop that records a picture only when one does.
  virtual void keep_changing(uint32_t /*display*/) {}

  void SetUp() override {
    if (auto missing = use_desktop()) GTEST_SKIP() << *missing;
    fake_ = std::make_unique<FakeApp>();
    app_ = std::make_unique<quon_app_lib::AppHandle>(fake_->handle());
    auto& app = *app_;
    app.manage_new<quon_app_lib::settings::Store>(quon_app_lib::settings::Settings{});
    app.manage_new<remote::Remote>();
    app.manage_new<quon_app_lib::pcvr::State>();
    app.manage_new<quon_app_lib::mocap::State>();
    auto m = std::make_shared<space::Machine>(space::system_machine());
    m->spawn = [](std::function<void()>) {};  // no settle threads
    app.manage<space::Machine>(m);
    auto s = std::make_shared<remote::Services>(remote::system_services());
    s->config = [dir = fake_->root() / "remote"] {
      auto c = remote::host_config();
      c.dir = dir;
      c.port = 0;
      c.announce = false;
      c.timings.display_check = std::chrono::milliseconds(100);
      return c;
    };
    s->keep_awake = [this](bool on) {
      std::lock_guard lock(mu_);
      awake_.push_back(on);
    };
    s->report = [](std::string_view) {};
    app.manage<remote::Services>(s);
  }
  void TearDown() override {
    if (!app_) return;
    remote::stop(*app_);
    fake_->pump();
    quon_app_lib::testing::destroy_space_displays(*app_);
    fake_->pump();
    app_.reset();
    fake_.reset();
  }

  quon_app_lib::payloads::PairingStatus status() {
    return quon_app_lib::remote_state_snapshot(app_->state<remote::Remote>());
  }
  std::vector<uint32_t> live_displays() {
    std::vector<uint32_t> out;
    for (const auto& l : space::lock_space(*app_)->monitors.live) out.push_back(l.display);
    return out;
  }
  size_t monitors_events() {
    size_t n = 0;
    for (const auto& e : fake_->emitted()) n += e.name == "quon://monitors";
    return n;
  }

  // The phone's whole visit; failures are added as they happen.
  net::quic::Task<void> phone(net::quic::SocketAddress desktop, std::set<uint32_t>* listed) {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await net::testing::TestPhone::connect(ex, desktop);
    if (!p) {
      ADD_FAILURE() << "conexión: " << p.error().to_string();
      co_return;
    }
    pm::Hello hello_msg;
    hello_msg.version = msg::PROTOCOL_VERSION;
    hello_msg.app = "android/3.1";
    hello_msg.name = "Ana";
    hello_msg.codecs = {msg::Codec::H264};
    const msg::PhoneMsg hello = hello_msg;
    if (!co_await p->open_control() || !co_await p->send(hello)) {
      ADD_FAILURE() << "hello";
      co_return;
    }
    auto host_hello = co_await p->read_host_msg();
    if (!host_hello || !std::holds_alternative<hm::Hello>(*host_hello) || std::get<hm::Hello>(*host_hello).paired) {
      ADD_FAILURE() << "sin Hello de un computador que no conoce al teléfono";
      co_return;
    }
    EXPECT_TRUE(std::get<hm::Hello>(*host_hello).virtual_displays);

    // Pairing, with the code the UI shows.
    const msg::PhoneMsg pair = pm::Pair{};
    co_await p->send(pair);
    auto prompt = co_await p->read_host_msg();
    if (!prompt || !std::holds_alternative<hm::PairPrompt>(*prompt)) {
      ADD_FAILURE() << "sin PairPrompt";
      co_return;
    }
    if (!co_await net::testing::until([&] { return status().code.has_value(); }, base::testing::kUntilLimit)) {
      ADD_FAILURE() << "el código no llegó a quon://remote";
      co_return;
    }
    const auto shown = status();
    EXPECT_EQ(shown.asking, "Ana");
    std::string code;
    for (char ch : *shown.code)
      if (ch >= '0' && ch <= '9') code += ch;
    const auto paired = co_await net::testing::pair_with_code(*p, code);
    if (paired != net::testing::PairOutcome::Paired) {
      ADD_FAILURE() << "el computador no confirmó el emparejado (" << static_cast<int>(paired) << ")";
      co_return;
    }

    // The session: the three saved monitors become outputs the phone is shown.
    const msg::PhoneMsg max = pm::MaxDisplays{5};
    co_await p->send(max);
    auto shows = [&](const hm::Displays& ds, size_t n) {
      const auto live = live_displays();
      if (live.size() != n) return false;
      for (uint32_t id : live) {
        if (std::none_of(ds.displays.begin(), ds.displays.end(), [&](const auto& x) { return x.id == id; }))
          return false;
      }
      return true;
    };
    bool three = false;
    while (!three) {
      auto ds = co_await net::testing::next_of<hm::Displays>(*p);
      if (!ds) break;
      three = shows(*ds, 3);
    }
    if (!three) {
      ADD_FAILURE() << "la lista del teléfono nunca mostró los tres monitores";
      co_return;
    }
    for (uint32_t id : live_displays()) listed->insert(id);

    // The phone adds a fourth: the glasses space's standard monitor.
    const size_t before = monitors_events();
    const msg::PhoneMsg add = pm::AddDisplay{1920, 1080, 0};
    co_await p->send(add);
    bool four = false;
    while (!four) {
      auto ds = co_await net::testing::next_of<hm::Displays>(*p);
      if (!ds) break;
      four = shows(*ds, 4);
    }
    EXPECT_TRUE(four) << "la lista del teléfono nunca mostró el cuarto monitor";
    EXPECT_GT(monitors_events(), before);
    uint32_t added = 0;
    for (uint32_t id : live_displays()) {
      if (listed->insert(id).second) added = id;
    }

    // The new monitor streams: the phone watches it and gets the stream's opening and a first picture.
    if (added == 0) {
      ADD_FAILURE() << "ningún monitor nuevo";
    } else {
      keep_changing(added);
      const msg::PhoneMsg watch = pm::Watch{added, 1280, 720, 30};
      co_await p->send(watch);
      auto reader = co_await net::testing::within(p->accept_video(), std::chrono::seconds(30));
      if (!reader || !*reader) {
        ADD_FAILURE() << "sin vídeo del monitor nuevo";
      } else {
        auto open = co_await (**reader).next();
        if (open && *open && std::holds_alternative<video::stream_head::Open>((*open)->head)) {
          EXPECT_EQ(std::get<video::stream_head::Open>((*open)->head).display, added);
        } else {
          ADD_FAILURE() << "el vídeo no empezó con Open: " << (open ? "" : open.error());
        }
        auto picture = co_await net::testing::within((**reader).next(), std::chrono::seconds(30));
        EXPECT_TRUE(picture && *picture && **picture &&
                    !std::holds_alternative<video::stream_head::Open>((**picture)->head))
            << "sin imagen del monitor nuevo";
      }
    }

    EXPECT_TRUE((co_await net::testing::say_bye(*p)).has_value());
  }

  // The phone pairs, sees the saved monitors, adds one and leaves; what it was shown is in `listed`.
  void pairs_watches_adds_and_leaves(std::set<uint32_t>& listed);

  std::unique_ptr<FakeApp> fake_;
  std::unique_ptr<quon_app_lib::AppHandle> app_;
  std::mutex mu_;
  std::vector<bool> awake_;
};

void DesktopPhoneLink::pairs_watches_adds_and_leaves(std::set<uint32_t>& listed) {
  auto& app = *app_;
  remote::start(app);
  ASSERT_TRUE(status().on) << status().error.value_or("");
  uint16_t port = 0;
  {
    auto& r = app.state<remote::Remote>();
    std::lock_guard lock(r.host_mu);
    ASSERT_TRUE(r.host.has_value());
    port = r.host->port();
  }
  const net::quic::SocketAddress desktop(asio::ip::make_address("127.0.0.1"), port);

  std::atomic<bool> finished{false};
  bool ran = false;
  std::thread phone_thread([&] {
    ran = net::testing::run_loop([&](asio::io_context&) { return phone(desktop, &listed); }, std::chrono::seconds(60));
    finished = true;
  });
  // The main thread: the monitors loop's steps, until the phone is done and the host has seen it leave.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!(finished.load() && status().connected.empty() && fake_->pending_jobs() == 0)) {
    fake_->pump();
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  phone_thread.join();
  fake_->pump();
  EXPECT_TRUE(ran);
  ASSERT_EQ(listed.size(), 4u);

  // After the Bye: the outputs are off, the machine may sleep, nobody is connected.
  EXPECT_TRUE(status().connected.empty());
  EXPECT_TRUE(status().on);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(awake_, (std::vector<bool>{true, false}));
  }
  EXPECT_TRUE(live_displays().empty());
  for (const auto& d : quon_os::display::list()) EXPECT_EQ(listed.count(d.id), 0u) << "still an output: " << d.name;
}

class XorgPhoneLink : public DesktopPhoneLink {
 protected:
  // The test server: "xorg", with outputs to spare for the monitors, or "xorg-solo", without.
  virtual std::string server() const { return "xorg"; }
  std::optional<std::string> use_desktop() override {
    const std::string name = quon_os::testing::x_display(server());
    if (name.empty()) return "no Xorg: run through ctest (fixture " + server() + ")";
    ::setenv("DISPLAY", name.c_str(), 1);
    return std::nullopt;
  }
};

TEST_F(XorgPhoneLink, PairsWatchesAddsAndLeaves) {
  std::set<uint32_t> listed;
  ASSERT_NO_FATAL_FAILURE(pairs_watches_adds_and_leaves(listed));
  for (uint32_t id : listed) EXPECT_FALSE(quon_os::randr::is_monitor_id(id)) << id;  // outputs were free
}

// The same on a server with no spare output: the saved monitors and the one the phone adds are RandR monitors.
class XorgSoloPhoneLink : public XorgPhoneLink {
 protected:
  std::string server() const override { return "xorg-solo"; }
};

TEST_F(XorgSoloPhoneLink, PairsWatchesAddsAMonitorAndLeaves) {
  std::set<uint32_t> listed;
  ASSERT_NO_FATAL_FAILURE(pairs_watches_adds_and_leaves(listed));
  for (uint32_t id : listed) EXPECT_TRUE(quon_os::randr::is_monitor_id(id)) << id;
  EXPECT_TRUE(quon_os::randr::with_shared([](Display* d) { return quon_os::randr::our_monitors(d).empty(); }));
}

// The same on GNOME: the monitors are Mutter's virtual monitors, streamed from screen casts of our own. Mutter
// records a picture of a monitor only when something on it changes, and misses some changes: a window on the
// added monitor changes its colour twice a second.
class MutterPhoneLink : public DesktopPhoneLink {
 protected:
  void TearDown() override {
    painter_ = {};
    window_.reset();
    DesktopPhoneLink::TearDown();
  }
  void keep_changing(uint32_t display) override {
    const auto b = quon_os::display::bounds(display);
    if (!b) {
      ADD_FAILURE() << "the added monitor has no place";
      return;
    }
    window_ = std::make_unique<quon_os::testing::WaylandWindow>(0x20C060, b->x + 10, b->y + 10);
    if (!window_->wait_ready()) {
      ADD_FAILURE() << "no window on the added monitor";
      return;
    }
    painter_ = std::jthread([w = window_.get()](std::stop_token stop) {
      for (uint32_t rgb = 0x20C060; !stop.stop_requested(); rgb ^= 0x004000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        w->colour(rgb);
      }
    });
  }
  std::optional<std::string> use_desktop() override {
    if (!quon_app_lib::testing::use_gnome_session()) return "no GNOME session: run through ctest (fixture mutter)";
    if (!quon_os::session::is_mutter()) {
      ADD_FAILURE() << "the GNOME session does not answer as Mutter";
      return "no Mutter";
    }
    return std::nullopt;
  }

  std::unique_ptr<quon_os::testing::WaylandWindow> window_;
  std::jthread painter_;  // stopped before the window goes
};

TEST_F(MutterPhoneLink, PairsWatchesAddsAndLeaves) {
  std::set<uint32_t> listed;
  ASSERT_NO_FATAL_FAILURE(pairs_watches_adds_and_leaves(listed));
}

}  // namespace
