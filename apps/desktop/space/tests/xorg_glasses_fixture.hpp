#pragma once
// What the Xorg checks with glasses share: the loopback control service's answers, standard output read back,
// and a fixture that runs the application with its glasses watch against network glasses. Include it after the
// other headers (Xlib macros).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "glasses/link.hpp"
#include "quon_io/testing/fake_net_glasses.hpp"
#include "quon_os/png.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/x11/vdisplay.hpp"
#include "quon_os/x11/x11.hpp"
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
#include "quon_os/x11/randr.hpp"
#include "quon_render/testing/llvmpipe.hpp"

namespace xorg_glasses {

using quon_os::testing::output_named;

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
};

inline bool near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) <= 40 && std::abs(a.g - b.g) <= 40 && std::abs(a.b - b.b) <= 40;
}

// One read-back of the glasses output, BGRX as the X server or the compositor's capture gives it.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bgrx;

  Rgb at(uint32_t x, uint32_t y) const {
    const uint8_t* p = bgrx.data() + (size_t(y) * width + x) * 4;
    return {p[2], p[1], p[0]};
  }
  // Most of a 9 x 9 square about the middle has this colour.
  bool middle_is(Rgb c) const {
    int hits = 0;
    for (int dy = -4; dy <= 4; ++dy) {
      for (int dx = -4; dx <= 4; ++dx) hits += near(at(width / 2 + dx, height / 2 + dy), c);
    }
    return hits > 60;
  }
  // The mean column of the pixels of this colour; none when too few show it.
  std::optional<double> centre_x(Rgb c) const {
    double sum = 0;
    size_t n = 0;
    for (uint32_t y = 0; y < height; y += 2) {
      for (uint32_t x = 0; x < width; x += 2) {
        if (near(at(x, y), c)) {
          sum += x;
          ++n;
        }
      }
    }
    if (n < 200) return std::nullopt;
    return sum / double(n);
  }
  struct Spot {
    size_t n = 0;  // how many
    double x = 0;  // their mean
    double y = 0;
  };
  // The largest patch of near-white pixels outside `skip` (the arrange bar, whose icons are near white): pixels
  // at most 3 apart belong to one patch, so the world cursor's ring is one and the dots of a monitor's chrome are
  // others.
  Spot white(const quon_render::scene_render::Rect& skip) const {
    std::vector<std::pair<uint32_t, uint32_t>> lit;
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        if (x >= skip.x && x < skip.x + skip.width && y >= skip.y && y < skip.y + skip.height) continue;
        const Rgb c = at(x, y);
        if (c.r >= 190 && c.g >= 190 && c.b >= 190) lit.emplace_back(x, y);
        if (lit.size() > 3000) return {lit.size(), 0, 0};  // a light area, no cursor
      }
    }
    std::vector<size_t> patch(lit.size(), SIZE_MAX);
    Spot best;
    for (size_t first = 0; first < lit.size(); ++first) {
      if (patch[first] != SIZE_MAX) continue;
      std::vector<size_t> todo{first};
      patch[first] = first;
      Spot s;
      while (!todo.empty()) {
        const size_t i = todo.back();
        todo.pop_back();
        ++s.n;
        s.x += lit[i].first;
        s.y += lit[i].second;
        for (size_t j = 0; j < lit.size(); ++j) {
          if (patch[j] != SIZE_MAX) continue;
          const auto dx = std::abs(int(lit[j].first) - int(lit[i].first));
          const auto dy = std::abs(int(lit[j].second) - int(lit[i].second));
          if (dx <= 3 && dy <= 3) {
            patch[j] = first;
            todo.push_back(j);
          }
        }
      }
      if (s.n > best.n) best = s;
    }
    if (best.n > 0) {
      best.x /= double(best.n);
      best.y /= double(best.n);
    }
    return best;
  }
  // The share of the pixels of `r` that differ from `other`'s.
  double changed(const Picture& other, const quon_render::scene_render::Rect& r) const {
    size_t n = 0;
    size_t differ = 0;
    for (uint32_t y = uint32_t(std::max(0.0f, r.y)); y < std::min(float(height), r.y + r.height); ++y) {
      for (uint32_t x = uint32_t(std::max(0.0f, r.x)); x < std::min(float(width), r.x + r.width); ++x) {
        ++n;
        differ += !near(at(x, y), other.at(x, y));
      }
    }
    return n == 0 ? 0.0 : double(differ) / double(n);
  }
  void save(const std::string& name) const {
    std::vector<uint8_t> rgba(bgrx.size());
    for (size_t i = 0; i + 3 < bgrx.size(); i += 4) {
      rgba[i] = bgrx[i + 2];
      rgba[i + 1] = bgrx[i + 1];
      rgba[i + 2] = bgrx[i];
      rgba[i + 3] = 255;
    }
    const auto png = quon_os::png::encode_rgba(width, height, rgba);
    std::filesystem::create_directories(QUON_PICTURES);
    std::ofstream(std::filesystem::path(QUON_PICTURES) / (name + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  }
};

// The glasses' control service: the display-control probes answered, the rest unanswered (the calibration too).
inline quon_io::testing::LoopbackService::Handler probe_answers() {
  using quon_io::testing::Bytes;
  using quon_io::testing::floats_payload;
  using quon_io::testing::number_payload;
  using quon_io::testing::reply_frame;
  return quon_io::testing::answer_requests([](const Bytes& r) -> std::optional<Bytes> {
    switch (r[0] << 8 | r[1]) {
      case 10010:
        return reply_frame(number_payload(10));
      case 10011:
        return reply_frame(number_payload(4));
      case 10399:
        return reply_frame(floats_payload({1.0f, 10.0f}));
      case 10400:
        return reply_frame(floats_payload({4.0f}));
      default:
        return std::nullopt;
    }
  });
}

// Standard output (where the application's plain lines go) into a file while the test runs, readable at any
// time; given back, and echoed, at the end.
class StdoutTap {
 public:
  StdoutTap() {
    std::fflush(stdout);
    char tmpl[] = "/tmp/quon-stdout-XXXXXX";
    fd_.reset(::mkstemp(tmpl));
    path_ = tmpl;
    saved_.reset(::dup(1));
    if (fd_ && saved_) ::dup2(fd_.get(), 1);
  }
  ~StdoutTap() {
    std::fflush(stdout);
    if (saved_) {
      ::dup2(saved_.get(), 1);
      saved_.reset();
    }
    const std::string all = text();
    if (!all.empty()) (void)!::write(1, all.data(), all.size());
    fd_.reset();
    std::filesystem::remove(path_);
  }
  StdoutTap(const StdoutTap&) = delete;
  StdoutTap& operator=(const StdoutTap&) = delete;

  std::string text() const {
    std::fflush(stdout);
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // How many whole lines equal `line`.
  size_t count(const std::string& line) const {
    const std::string all = "\n" + text();
    size_t n = 0;
    for (size_t at = all.find("\n" + line + "\n"); at != std::string::npos; at = all.find("\n" + line + "\n", at + 1))
      ++n;
    return n;
  }

 private:
  base::Fd fd_;
  base::Fd saved_;
  std::string path_;
};

// The application with the space opening on its own in the Space layout, its glasses watch cycling on a thread
// of its own and network glasses on loopback; the test thread plays the main thread.
class GlassesApp : public ::testing::Test {
 protected:
  static constexpr float kTurnRate = float(20.0 * 3.14159265358979323846 / 180.0);  // rad/s: 20° in one second

  // GTK (llvmpipe for EGL) and a connection of our own on the Xorg server `x_`; `out_` is the glasses output.
  void open_x(const std::string& glasses_output) {
    ::setenv("DISPLAY", x_.c_str(), 1);
    quon_render::testing::force_llvmpipe();
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto c = quon_os::x11::open(x_);
    ASSERT_TRUE(c) << c.error().message;
    conn_ = std::move(*c);
    out_ = output_named(conn_.get(), glasses_output);
    ASSERT_NE(out_, 0u);
  }

  // The glasses answer the display-control probes and stream the IMU every 5 ms of device time, turning about
  // gravity (the sensor's y axis) while `turn_left_` has samples to give. The application's guide was seen
  // (nothing covers the monitors); `wrap` may wrap its glasses ports, `wrap_deps` its watch's, before the watch
  // starts.
  void start_app(const std::function<void(quon_app_lib::space::GlassesPorts&)>& wrap = {},
                 const std::function<void(quon_app_lib::watch::Deps&)>& wrap_deps = {}) {
    namespace space = quon_app_lib::space;
    glasses_.control.set_handler(probe_answers());
    glasses_.imu.set_handler([this](quon_io::testing::Peer& p) {
      for (uint64_t k = 1; streaming_; ++k) {
        samples_sent_ = k;
        float rate = 0;
        if (turn_left_.load() > 0) {
          rate = kTurnRate;
          --turn_left_;
        }
        const auto f =
            vorta::testing::net_frame(0x28, k * 5'000'000, 11, {0.0f, rate, 0.0f}, {0.0f, 9.81f, 0.0f}, 30.0f);
        if (!p.write(f)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });

    fake_ = std::make_unique<quon_app_lib::testing::FakeApp>();
    app_ = std::make_unique<quon_app_lib::AppHandle>(fake_->handle());
    quon_app_lib::settings::Settings s;
    s.auto_open = true;
    s.follow = false;
    s.anchor = quon_app_lib::settings::Anchor::Space;
    app_->manage_new<quon_app_lib::settings::Store>(s);
    app_->manage_new<quon_app_lib::link::GlassesLink>();
    auto saved = quon_render::monitors::SavedSpace::defaults();
    saved.guide_done = true;
    space::write_space_file(*app_, saved);
    auto ports = std::make_shared<space::GlassesPorts>(space::system_glasses_ports(*app_));
    if (wrap) wrap(*ports);
    ports_ = ports.get();
    app_->manage<space::GlassesPorts>(ports);

    quon_app_lib::watch::Deps deps = quon_app_lib::watch::system_deps(*app_);
    const auto profile = glasses_.profile(vorta::profiles::Model::XrealOne);
    deps.profile = [profile](std::string_view) { return profile; };
    if (wrap_deps) wrap_deps(deps);
    watch_ = std::thread([this, deps = std::move(deps)]() mutable {
      quon_app_lib::watch::Watch watch(*app_, std::move(deps));
      while (!stop_watch_) watch.cycle();
      watch_ended_ = true;
    });
  }

  // Ends the watch and the space, destroys the virtual monitors' outputs, then `unplug`s and lets the
  // application and the glasses' stream go.
  void stop_app(const std::function<void()>& unplug) {
    namespace space = quon_app_lib::space;
    stop_watch_ = true;
    (void)run_main_until([&] { return watch_ended_.load(); });
    if (watch_.joinable()) watch_.join();
    // Closed in every case, also when a failed check left the opening half done: a compositor thread still
    // compiling shaders when the process exits crashes in the GL driver's teardown and hangs the run.
    space::stop(*app_);
    pump();
    {
      auto space = space::lock_space(*app_);
      for (uint32_t id : space->host.active()) quon_os::vdisplay::destroy(id);
      for (uint32_t id : space->host.pool()) quon_os::vdisplay::destroy(id);
    }
    unplug();
    pump();
    space::join_compositor(*app_);  // one the attach may have started while the check gave up
    streaming_ = false;
    app_.reset();
    fake_.reset();
  }

  int xrandr(const std::string& args) { return quon_os::testing::run_with_display(x_, "xrandr " + args); }
  void pump() {
    fake_->pump();
    while (gtk_events_pending()) gtk_main_iteration();
  }
  // The main loop until `done` holds; false after 150 s. The machine may be loaded: llvmpipe frames are slow, and
  // a connection set-up the X server left unanswered stalls the whole process for about a minute before the
  // server gives it up and the open is tried again (scripts/test-server).
  bool run_main_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The head turns 20° about the vertical: the colour `c`, in the middle of `ahead`, moves sideways against the
  // turn in the pictures `read_back` gives; the turned one is saved as `name`. How much of the turn the tracker
  // reports varies from run to run (its filters are checked elsewhere): a clear part of it is enough.
  void turns_against_the_head(const std::function<std::optional<Picture>()>& read_back, Rgb c, const Picture& ahead,
                              const std::string& name) {
    const auto x0 = ahead.centre_x(c);
    ASSERT_TRUE(x0);
    const auto head = app_->state<quon_app_lib::link::GlassesLink>().head();
    ASSERT_NE(head, nullptr);
    // The tracker averages its first 500 samples (2.5 s) before it integrates and takes its reference: the turn
    // starts well after that, with room for a reader that lags behind the stream.
    ASSERT_TRUE(run_main_until([&] { return samples_sent_ >= 900; })) << "the glasses stopped streaming";
    const float yaw0 = head->display_pose().value_or(std::array<float, 3>{0, 0, 0})[0];
    turn_left_ = 200;  // 200 samples of 5 ms at 20°/s
    float yaw = yaw0;
    ASSERT_TRUE(run_main_until([&] {
      yaw = head->display_pose().value_or(std::array<float, 3>{0, 0, 0})[0];
      return turn_left_ == 0 && std::fabs(yaw - yaw0) > 8.0f;
    })) << "the head did not turn: yaw "
        << yaw;
    std::optional<Picture> turned;
    std::optional<double> x1;
    EXPECT_TRUE(run_main_until([&] {
      turned = read_back();
      x1 = turned ? turned->centre_x(c) : std::nullopt;
      return x1 && std::fabs(*x1 - *x0) > 100.0;
    })) << "the colour did not move";
    ASSERT_TRUE(turned);
    turned->save(name);
    ASSERT_TRUE(x1);
    // Yaw grows to the right: turning right, what stays in place slides left in the view.
    if (yaw > yaw0) {
      EXPECT_LT(*x1, *x0);
    } else {
      EXPECT_GT(*x1, *x0);
    }
  }
  std::vector<std::string> space_events() {
    std::vector<std::string> e;
    for (const auto& x : fake_->emitted()) {
      if (x.name == "quon://space") e.push_back(x.payload);
    }
    return e;
  }

  std::string x_;
  quon_os::x11::Connection conn_;
  uint32_t out_ = 0;
  bool plugged_ = false;
  quon_io::testing::FakeNetGlasses glasses_;
  std::atomic<bool> streaming_{true};
  std::atomic<int> turn_left_{0};
  std::atomic<uint64_t> samples_sent_{0};
  std::unique_ptr<quon_app_lib::testing::FakeApp> fake_;
  std::unique_ptr<quon_app_lib::AppHandle> app_;
  quon_app_lib::space::GlassesPorts* ports_ = nullptr;
  std::thread watch_;
  std::atomic<bool> stop_watch_{false};
  std::atomic<bool> watch_ended_{false};
};

}  // namespace xorg_glasses
