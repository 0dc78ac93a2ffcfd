#include "phone/mocap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "base/file.hpp"
#include "base/testing/fake_clock.hpp"
#include "base/testing/until.hpp"
#include "kelpo/testing/light_scene.hpp"
#include "kelpo/testing/tag_render.hpp"
#include "quon_os/testing/fake_camera.hpp"
#include "store/files.hpp"

namespace {

using namespace quon_app_lib::mocap;
using kelpo::station::Ask;
using quon_os::camera::CameraFrame;
namespace mocap_msg = vorta::mocap;

constexpr uint64_t kSecond = 1'000'000'000;

CameraFrame frame_of(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h,
                     std::chrono::nanoseconds age = std::chrono::nanoseconds{0}) {
  return {age, rgba, w, h};
}

std::vector<uint8_t> flat(uint32_t w, uint32_t h, uint8_t v) {
  std::vector<uint8_t> px(size_t{w} * h * 4, v);
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  return px;
}

template <typename T>
std::vector<T> all_of(const std::vector<mocap_msg::Message>& m) {
  std::vector<T> out;
  for (const auto& x : m)
    if (const auto* t = std::get_if<T>(&x.kind)) out.push_back(*t);
  return out;
}

FrameState tag_mode(base::testing::FakeClock& clock) {
  FrameState st(clock.now_ns());
  st.station.exposure_control = true;
  st.tags_on = true;
  EXPECT_EQ(st.station.target(true), (std::vector<Ask>{Ask::camera(120, 20)}));
  return st;
}

TEST(ProcessFrame, TagModeWithoutTags) {
  base::testing::FakeClock clock;
  FrameState st = tag_mode(clock);
  const auto px = flat(64, 48, 90);
  for (uint32_t i = 0; i < 5; ++i) {
    clock.advance_ns(kSecond / 30);
    const auto out = process_frame(st, frame_of(px, 64, 48), clock.now_ns(), 1'000'000);
    const auto tags = all_of<mocap_msg::Tags>(out.datagrams);
    ASSERT_EQ(out.datagrams.size(), 1u);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].counter, i);
    EXPECT_TRUE(tags[0].tags.empty());
    EXPECT_EQ(tags[0].width, 64);
    EXPECT_EQ(tags[0].height, 48);
    // Two frames held after the exposure change, then three misses move to the next candidate.
    if (i < 4)
      EXPECT_TRUE(out.asks.empty()) << i;
    else
      EXPECT_EQ(out.asks, (std::vector<Ask>{Ask::camera(60, 20)}));
  }
  EXPECT_EQ(st.grey.size(), 64u * 48u);
  EXPECT_TRUE(st.detector.has_value());
}

TEST(ProcessFrame, TagModeSendsARenderedTag) {
  base::testing::FakeClock clock;
  FrameState st = tag_mode(clock);
  kelpo::testing::TagScene scene;
  scene.width = 320;
  scene.height = 240;
  scene.tags = {{300, {{{100.0, 60.0}, {180.0, 60.0}, {180.0, 140.0}, {100.0, 140.0}}}}};
  const auto rgba = kelpo::testing::grey_to_rgba(kelpo::testing::render_tags(scene));
  const auto out =
      process_frame(st, frame_of(rgba, 320, 240, std::chrono::microseconds(250)), clock.now_ns(), 10'000'000);
  const auto tags = all_of<mocap_msg::Tags>(out.datagrams);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].time_us, 9'999'750u);
  EXPECT_EQ(tags[0].width, 320);
  EXPECT_EQ(tags[0].height, 240);
  ASSERT_EQ(tags[0].tags.size(), 1u);
  EXPECT_EQ(tags[0].tags[0].id, 300);
  const float want[4][2] = {{180, 60}, {100, 60}, {100, 140}, {180, 140}};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(tags[0].tags[0].corners[k].x, want[k][0], 0.5) << k;
    EXPECT_NEAR(tags[0].tags[0].corners[k].y, want[k][1], 0.5) << k;
  }
}

// A station that knows the colours of a magenta and a cyan sphere in view, and its focal.
struct Tracking {
  kelpo::testing::LightScene scene;
  FrameState st;

  explicit Tracking(uint64_t now) : st(now) {
    scene.spheres = {{{-0.1, 0.05, -0.6}, {255, 0, 255}}, {{0.11, -0.04, -0.55}, {0, 255, 255}}};
    scene.exposure = 32;
    std::array<kelpo::optic::ColorEntry, 6> table{};
    table[0] = {150, 15, 255, 32, 245, 32};
    table[1] = {90, 10, 255, 32, 245, 32};
    st.station.memory.colors = table;
    st.station.memory.focal = kelpo::station::Focal{static_cast<float>(scene.fx), scene.width, scene.height};
  }
  CameraFrame frame() { return frame_of(scene.frame(), scene.width, scene.height); }
};

TEST(ProcessFrame, TrackingSendsSightingsOfBothTargets) {
  base::testing::FakeClock clock;
  Tracking t(clock.now_ns());
  t.st.sightings_sent = 0xFFFFFFFF;
  std::vector<uint32_t> counters;
  for (int i = 0; i < 2; ++i) {
    const auto out = process_frame(t.st, t.frame(), clock.now_ns(), 2'000'000);
    const auto s = all_of<mocap_msg::Sightings>(out.datagrams);
    ASSERT_EQ(out.datagrams.size(), 1u);
    ASSERT_EQ(s.size(), 1u);
    counters.push_back(s[0].counter);
    EXPECT_EQ(s[0].time_us, 2'000'000u);
    ASSERT_EQ(s[0].payload.size(), 63u);
    EXPECT_EQ(s[0].payload[36], 1);  // target 0 present
    EXPECT_EQ(s[0].payload[50], 1);  // target 1 present
    EXPECT_TRUE(t.st.seeing);
  }
  EXPECT_EQ(counters, (std::vector<uint32_t>{0xFFFFFFFF, 0}));
}

TEST(ProcessFrame, TagCounterWraps) {
  base::testing::FakeClock clock;
  FrameState st = tag_mode(clock);
  st.tag_frames = 0xFFFFFFFF;
  const auto px = flat(32, 32, 90);
  const auto a = all_of<mocap_msg::Tags>(process_frame(st, frame_of(px, 32, 32), clock.now_ns(), 0).datagrams);
  const auto b = all_of<mocap_msg::Tags>(process_frame(st, frame_of(px, 32, 32), clock.now_ns(), 0).datagrams);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].counter, 0xFFFFFFFFu);
  EXPECT_EQ(b[0].counter, 0u);
}

TEST(ProcessFrame, FrameRate) {
  base::testing::FakeClock clock(5 * kSecond);
  const uint64_t start = clock.now_ns();
  FrameState st(start);
  const auto px = flat(16, 16, 0);
  // Frames 1/60 s apart: the window closes at the 60th, one second in.
  for (uint64_t k = 1; k <= 60; ++k) {
    process_frame(st, frame_of(px, 16, 16), start + k * kSecond / 60, std::nullopt);
    if (k < 60) {
      EXPECT_EQ(st.fps, 0u) << k;
    }
  }
  EXPECT_EQ(st.fps, 60u);
  EXPECT_EQ(st.fps_frames, 0u);
  EXPECT_EQ(st.fps_since, start + kSecond);

  // Five frames in a window of two seconds: 2.5 rounds to 3.
  FrameState slow(start);
  for (uint64_t at : {200u, 400u, 600u, 800u, 2000u})
    process_frame(slow, frame_of(px, 16, 16), start + at * 1'000'000, std::nullopt);
  EXPECT_EQ(slow.fps, 3u);
}

TEST(ProcessFrame, SeeingOnTheFirstFrameThenOnChange) {
  base::testing::FakeClock clock;
  Tracking t(clock.now_ns());
  const auto dark = flat(t.scene.width, t.scene.height, 10);
  auto seeing = [&](bool targets) {
    const auto out = targets ? process_frame(t.st, t.frame(), clock.now_ns(), 0)
                             : process_frame(t.st, frame_of(dark, t.scene.width, t.scene.height), clock.now_ns(), 0);
    if (!out.seeing) return -1;
    return static_cast<int>(std::get<mocap_msg::Seeing>(out.seeing->kind).state);
  };
  EXPECT_EQ(seeing(false), 1);  // first frame: always, none seen
  EXPECT_EQ(seeing(false), -1);
  EXPECT_EQ(seeing(true), 0);
  EXPECT_EQ(seeing(true), -1);
  EXPECT_EQ(seeing(false), 1);
  EXPECT_EQ(t.st.seeing_sent, 0);
}

TEST(ProcessFrame, CaptureTimeAndPendingAsks) {
  base::testing::FakeClock clock;
  const struct {
    std::optional<uint64_t> mono;
    std::chrono::nanoseconds age;
    uint64_t capture;
  } cases[] = {
      {5'000'000, std::chrono::microseconds(1500), 4'998'500},
      {5'000'000, std::chrono::nanoseconds(999), 5'000'000},  // below a microsecond
      {5'000'000, std::chrono::seconds(5), 0},
      {1'000, std::chrono::microseconds(1001), 0},  // older than the clock
      {std::nullopt, std::chrono::microseconds(1), 0},
  };
  for (const auto& c : cases) {
    FrameState st = tag_mode(clock);
    st.pending_asks = {Ask::light_off()};
    const auto px = flat(16, 16, 90);
    const auto out = process_frame(st, frame_of(px, 16, 16, c.age), clock.now_ns(), c.mono);
    const auto tags = all_of<mocap_msg::Tags>(out.datagrams);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].time_us, c.capture) << c.age.count();
    EXPECT_EQ(out.asks, (std::vector<Ask>{Ask::light_off()}));
    EXPECT_TRUE(st.pending_asks.empty());
  }
}

// ---- the session, its worker and its camera ----

namespace net_mocap = quon_remote_net::mocap;
namespace fs = std::filesystem;
namespace files = quon_app_lib::files;
using quon_os::camera::ExposureInfo;
using quon_os::testing::FakeCamera;

using base::testing::until;
constexpr auto kLimit = base::testing::kUntilLimit;

// A phone at the connection's side of a real channel: what it says reaches `Inner::recv`, what the session
// sends is taken from the Out queue.
struct FakePhone {
  struct Got {
    net_mocap::Out::Kind way;
    std::optional<mocap_msg::Message> m;  // none: the phone's decoder refused the bytes
  };

  FakePhone() {
    auto [i, e] = net_mocap::channel();
    inner = std::move(i);
    ends.emplace(std::move(e));
  }
  void say(const mocap_msg::Message& m) { ends->to_app.send(m.encode()); }
  // Everything sent since the last call.
  std::vector<Got> take() {
    std::vector<Got> out;
    while (auto o = ends->from_app->take()) {
      auto m = mocap_msg::Message::decode(o->data);
      out.push_back({o->kind, m ? std::optional(*m) : std::nullopt});
    }
    log.insert(log.end(), out.begin(), out.end());
    return out;
  }
  // The connection ends: `alive` false, the phone's queue closed, sends refused.
  void close() {
    ends->alive->store(false);
    ends->from_app->close_receiver();
    ends.reset();
  }

  std::shared_ptr<net_mocap::Inner> inner;
  std::optional<net_mocap::Ends> ends;
  std::vector<Got> log;
};

template <typename T>
std::vector<T> sent(const std::vector<FakePhone::Got>& got, net_mocap::Out::Kind way = net_mocap::Out::Kind::Reliable) {
  std::vector<T> out;
  for (const auto& g : got) {
    EXPECT_TRUE(g.m.has_value()) << "the phone cannot decode a message";
    if (!g.m || g.way != way) continue;
    if (const auto* t = std::get_if<T>(&g.m->kind)) out.push_back(*t);
  }
  return out;
}

std::vector<uint8_t> steps_of(const std::vector<FakePhone::Got>& got) {
  std::vector<uint8_t> out;
  for (const auto& s : sent<mocap_msg::Step>(got)) out.push_back(s.code);
  return out;
}

// Lets the workers go one round at a time: a worker that sleeps waits here until the test says `next`.
struct Rounds {
  explicit Rounds(base::testing::FakeClock& clock) {
    clock.on_sleep([this](uint64_t) { hook(); });
  }
  void hook() {
    std::unique_lock lock(mu);
    ++slept;
    cv.notify_all();
    const uint64_t mine = gen;
    cv.wait(lock, [&] { return gen > mine || open; });
  }
  bool wait_slept(uint64_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kLimit, [&] { return slept >= n; });
  }
  // The sleeping workers go on to their next round and the next sleep.
  bool next() {
    uint64_t want;
    {
      std::lock_guard lock(mu);
      ++gen;
      want = slept + 1;
    }
    cv.notify_all();
    return wait_slept(want);
  }
  // The sleeping workers go on, without waiting for them to sleep again (a worker that ends never does).
  void go() {
    {
      std::lock_guard lock(mu);
      ++gen;
    }
    cv.notify_all();
  }
  uint64_t count() {
    std::lock_guard lock(mu);
    return slept;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  uint64_t gen = 0;
  uint64_t slept = 0;
  bool open = false;
};

constexpr const char* kIdA = "0x0000000112345678";
constexpr const char* kIdB = "0x00000002abcdabcd";
constexpr uint8_t kStartMode = quon_os::camera::kExposureAperturePriority;

FakeCamera::Device device(std::string name, std::string id, bool uvc, bool exposure = true) {
  FakeCamera::Device d;
  d.info = {std::move(name), std::move(id), uvc};
  d.formats = {{1280, 720, {{5, 30}}}, {640, 480, {{5, 60}}}};
  if (exposure) d.exposure = ExposureInfo{1, 10000, 100, kStartMode};
  return d;
}

// The exposure step whose value the camera was given (the inverse of step x 65333 / 100000).
uint8_t step_of(int32_t value) {
  return static_cast<uint8_t>(std::min<int64_t>(255, (int64_t{value} * 100000 + 65332) / 65333));
}

// The scene of the station's closed-loop test (one target lit by the phone's light, a magenta and a cyan
// sphere) with tag 42 in the top-left corner, as bright as the camera's exposure makes it.
struct Scene {
  Scene() {
    light.lit = {{0.0, 0.0, -0.5}};
    light.spheres = {{{-0.1, 0.05, -0.6}, {255, 0, 255}}, {{0.11, -0.04, -0.55}, {0, 255, 255}}};
    light.exposure = 32;
    light.tags = {{42, {{{20.0, 20.0}, {120.0, 20.0}, {120.0, 120.0}, {20.0, 120.0}}}}};
  }
  std::vector<uint8_t> draw(uint32_t w, uint32_t h, const std::optional<ExposureInfo>& exposure) {
    if (exposure && exposure->mode == quon_os::camera::kExposureManual) light.exposure = step_of(exposure->current);
    if (w != light.width || h != light.height) return std::vector<uint8_t>(size_t{w} * h * 4, 0);
    return light.frame();
  }
  // The phone shows what ShowLight asks.
  void show(const mocap_msg::ShowLight& s) {
    const kelpo::station::Ask a = s.color ? kelpo::station::Ask::light(*s.color) : kelpo::station::Ask::light_off();
    light.apply(std::span(&a, 1));
  }

  kelpo::testing::LightScene light;
};

class MocapSession : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quon-mocap-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (auto& p : phones_)
      if (p->ends) p->close();
    rounds_.release();
    for (const auto& w : sessions_) EXPECT_TRUE(until([&] { return w.expired(); })) << "a session is never freed";
    EXPECT_TRUE(until([&] { return !cameras_ || cameras_->running() == 0; }));
    fs::remove_all(dir_);
  }

  void use_cameras(std::vector<FakeCamera::Device> devices) {
    for (auto& d : devices)
      d.draw = [this](uint64_t, uint32_t w, uint32_t h, const std::optional<ExposureInfo>& e) {
        return scene_.draw(w, h, e);
      };
    cameras_ = std::make_shared<FakeCamera>(std::move(devices));
    cameras_->set_paced(false);
  }

  std::shared_ptr<const Env> env() {
    if (!env_) {
      auto e = std::make_shared<Env>();
      e->state = state_;
      e->cameras = cameras_;
      e->saved_cameras = dir_ / "mocap.json";
      e->emit_status = [this](const Status& s) {
        std::lock_guard lock(status_mu_);
        statuses_.push_back(s);
      };
      e->clock = &clock_;
      e->mono_us = [this] { return std::optional<uint64_t>(clock_.now_ns() / 1000); };
      e->frame_seam = [this] {
        if (seam_) seam_();
      };
      env_ = e;
    }
    return env_;
  }

  FakePhone& phone() {
    phones_.push_back(std::make_unique<FakePhone>());
    return *phones_.back();
  }

  std::shared_ptr<Session> start(FakePhone& p, std::string name = "Ana") {
    auto s = phone_wants(env(), std::move(name), p.inner);
    sessions_.push_back(s);
    return s;
  }

  // A session without its threads.
  std::shared_ptr<Session> bare(FakePhone& p) {
    auto s = std::make_shared<Session>(env(), "Ana", p.inner);
    sessions_.push_back(s);
    return s;
  }

  std::vector<Status> statuses() {
    std::lock_guard lock(status_mu_);
    return statuses_;
  }

  template <class F>
  auto with(Session& s, F f) {
    std::lock_guard lock(s.mu);
    return f(s.fields);
  }

  void remember(const std::string& name, const SavedCamera& c, std::optional<std::string> chosen = std::nullopt) {
    Saved saved = files::load_saved_cameras(dir_ / "mocap.json");
    saved.camera = std::move(chosen);
    saved.cameras[name] = c;
    files::save_saved_cameras(dir_ / "mocap.json", saved);
  }

  // What the station of a calibrated camera remembers: colours of the two spheres, focal and tilt.
  static SavedCamera calibrated(bool tilt = true) {
    SavedCamera c;
    c.colors =
        std::vector<std::array<float, 6>>{{150, 15, 255, 32, 245, 32}, {90, 10, 255, 32, 245, 32}, {}, {}, {}, {}};
    c.focal = kelpo::station::Focal{500.0f, 640, 480};
    if (tilt) c.tilt = std::array<float, 2>{0.1f, 0.2f};
    c.exposure = 32;
    c.gain = 32;
    return c;
  }

  fs::path dir_;
  base::testing::FakeClock clock_;
  Rounds rounds_{clock_};
  Scene scene_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<FakeCamera> cameras_;
  std::shared_ptr<Env> env_;
  std::function<void()> seam_;
  std::mutex status_mu_;
  std::vector<Status> statuses_;
  std::vector<std::unique_ptr<FakePhone>> phones_;
  std::vector<std::weak_ptr<Session>> sessions_;
};

TEST(StepCode, CodesAndNames) {
  const std::pair<Step, std::string_view> table[] = {
      {Step::Camera, "camera"}, {Step::Lens, "lens"},   {Step::Pair, "pair"},   {Step::NoPhone, "no-phone"},
      {Step::Power, "power"},   {Step::Learn, "learn"}, {Step::Light, "light"}, {Step::LightFailed, "light-failed"},
      {Step::Place, "place"},   {Step::Ready, "ready"}};
  const uint8_t codes[] = {0, 1, 2, 3, 4, 9, 5, 6, 7, 8};
  for (size_t i = 0; i < std::size(table); ++i) {
    EXPECT_EQ(step_code(table[i].first), codes[i]) << i;
    EXPECT_EQ(step_name(table[i].first), table[i].second) << i;
  }
}

// The whole road of one session, from the phone switching motion capture on to its channel closing.
TEST_F(MocapSession, EndToEnd) {
  use_cameras({device("B", kIdB, true), device("A", kIdA, true)});
  cameras_->set_allowed(0);
  cameras_->set_grant_on_ask(false);
  remember("Z", SavedCamera{}, "A");
  auto& p = phone();
  p.say({mocap_msg::Ping{0x0807060504030201}});
  auto s = start(p);

  // Before any camera: Hello, Seeing 1, the Pong; three undecided rounds ask each time and send one Step 0.
  ASSERT_TRUE(rounds_.wait_slept(1));
  ASSERT_TRUE(rounds_.next());
  ASSERT_TRUE(rounds_.next());
  ASSERT_TRUE(until([&] { return !sent<mocap_msg::Pong>(p.take()).empty() || !sent<mocap_msg::Pong>(p.log).empty(); }));
  p.take();
  ASSERT_GE(p.log.size(), 2u);
  EXPECT_EQ(p.log[0].m, (mocap_msg::Message{mocap_msg::Hello{1, "es", "Linux"}}));
  EXPECT_EQ(p.log[1].m, (mocap_msg::Message{mocap_msg::Seeing{1}}));
  const auto pongs = sent<mocap_msg::Pong>(p.log);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].ping, 0x0807060504030201u);
  EXPECT_LE(pongs[0].received_us, pongs[0].sent_us);
  EXPECT_EQ(steps_of(p.log), (std::vector<uint8_t>{0}));
  EXPECT_EQ(cameras_->asks(), 3);
  EXPECT_TRUE(cameras_->starts().empty());
  EXPECT_EQ(statuses().back().permission, "ask");
  EXPECT_EQ(statuses().back().step, "camera");

  // Granted: the saved choice A opens at 640 x 480, 60 fps; "lens" switches tag mode on at exposure 120.
  cameras_->set_allowed(1);
  ASSERT_TRUE(rounds_.next());
  EXPECT_EQ(cameras_->starts(), (std::vector<FakeCamera::StartRecord>{{kIdA, 640, 480, 60}}));
  auto got = p.take();
  EXPECT_EQ(steps_of(got), (std::vector<uint8_t>{1}));
  EXPECT_EQ(sent<mocap_msg::TagMode>(got), (std::vector<mocap_msg::TagMode>{{true, std::nullopt}}));
  EXPECT_EQ(cameras_->exposure_now(kIdA)->current, 78);
  EXPECT_EQ(statuses().back().camera, "A");
  EXPECT_EQ(statuses().back().cameras, (std::vector<std::string>{"B", "A"}));
  EXPECT_TRUE(statuses().back().fixed_exposure);
  ASSERT_TRUE(cameras_->deliver(kIdA));
  const auto tags = sent<mocap_msg::Tags>(p.take(), net_mocap::Out::Kind::Datagram);
  ASSERT_EQ(tags.size(), 1u);
  ASSERT_EQ(tags[0].tags.size(), 1u);
  EXPECT_EQ(tags[0].tags[0].id, 42);
  EXPECT_EQ(tags[0].width, 640);

  // The lens calibration: A remembered, tag mode off, no step until 2.5 s after the start, then "no-phone".
  mocap_msg::Calibration cal;
  cal.views = 9;
  cal.focal = 500.0f;
  cal.width = 640;
  cal.height = 480;
  p.say({cal});
  ASSERT_TRUE(until([&] { return files::load_saved_cameras(dir_ / "mocap.json").cameras.count("A") > 0; }));
  const SavedCamera a = files::load_saved_cameras(dir_ / "mocap.json").cameras.at("A");
  EXPECT_EQ(a.focal, (kelpo::station::Focal{500.0f, 640, 480}));
  EXPECT_EQ(a.tilt, std::nullopt);
  EXPECT_EQ(files::load_saved_cameras(dir_ / "mocap.json").camera, "A");
  EXPECT_EQ(with(*s, [](auto& f) { return f.views; }), 0);
  for (uint64_t t : {2'000'000'000u, 2'500'000'000u}) {
    ASSERT_TRUE(cameras_->deliver(kIdA));
    ASSERT_TRUE(rounds_.next());
    EXPECT_EQ(clock_.now_ns() - 1'000'000'000, t + 500'000'000);  // the round ran at t
    got = p.take();
    EXPECT_TRUE(steps_of(got).empty()) << t;
    if (t == 2'000'000'000u) {
      EXPECT_EQ(sent<mocap_msg::TagMode>(got), (std::vector<mocap_msg::TagMode>{{false, std::nullopt}}));
    }
  }
  ASSERT_TRUE(cameras_->deliver(kIdA));
  ASSERT_TRUE(rounds_.next());
  EXPECT_EQ(steps_of(p.take()), (std::vector<uint8_t>{3}));

  // The phone shows up, then powers on.
  struct {
    mocap_msg::Message said;
    uint8_t step;
  } phone_steps[] = {
      {{mocap_msg::PhoneHere{}}, 2}, {{mocap_msg::PhoneState{true, 1}}, 4}, {{mocap_msg::PhoneState{true, 2}}, 9}};
  for (const auto& c : phone_steps) {
    p.say(c.said);
    ASSERT_TRUE(until([&] { return with(*s, [](auto& f) { return f.phone_here || f.phone_state; }); }));
    const auto state = std::get_if<mocap_msg::PhoneState>(&c.said.kind);
    if (state) {
      ASSERT_TRUE(until([&] { return with(*s, [](auto& f) { return f.phone_state; }) == state->state; }));
    }
    ASSERT_TRUE(cameras_->deliver(kIdA));
    ASSERT_TRUE(rounds_.next());
    EXPECT_EQ(steps_of(p.take()), (std::vector<uint8_t>{c.step}));
  }
  EXPECT_EQ(statuses().back().step, "learn");

  // Colour learning: the phone's light, as ShowLight asks it, and the exposure set on the camera drive the scene.
  const auto asks = with(*s, [](auto& f) { return f.station.calibrate(); });
  ASSERT_FALSE(asks.empty());
  s->send_asks(asks);
  got = p.take();
  for (const auto& l : sent<mocap_msg::ShowLight>(got)) scene_.show(l);
  EXPECT_FALSE(sent<mocap_msg::ShowLight>(got).empty());
  ASSERT_TRUE(cameras_->deliver(kIdA));
  ASSERT_TRUE(rounds_.next());
  EXPECT_EQ(steps_of(p.take()), (std::vector<uint8_t>{5}));
  for (int i = 0; i < 1500 && with(*s, [](auto& f) { return f.station.learning.has_value(); }); ++i) {
    clock_.advance_ns(kSecond / 30);
    ASSERT_TRUE(cameras_->deliver(kIdA));
    for (const auto& l : sent<mocap_msg::ShowLight>(p.take())) scene_.show(l);
  }
  ASSERT_FALSE(with(*s, [](auto& f) { return f.station.learning.has_value(); })) << "still learning";
  ASSERT_TRUE(with(*s, [](auto& f) { return f.station.memory.colors.has_value(); })) << "learning failed";
  ASSERT_TRUE(rounds_.next());
  got = p.take();
  EXPECT_EQ(steps_of(got), (std::vector<uint8_t>{7}));
  EXPECT_EQ(sent<mocap_msg::TagMode>(got), (std::vector<mocap_msg::TagMode>{{true, 500.0f}}));

  // The placement: "ready", tag mode off, sightings of both spheres.
  cal.views = 3;
  cal.tilt = std::array<float, 2>{0.25f, -0.5f};
  p.say({cal});
  ASSERT_TRUE(until([&] { return with(*s, [](auto& f) { return f.station.memory.tilt.has_value(); }); }));
  ASSERT_TRUE(rounds_.next());
  got = p.take();
  EXPECT_EQ(steps_of(got), (std::vector<uint8_t>{8}));
  EXPECT_EQ(sent<mocap_msg::TagMode>(got), (std::vector<mocap_msg::TagMode>{{false, std::nullopt}}));
  ASSERT_TRUE(cameras_->deliver(kIdA));
  got = p.take();
  const auto sightings = sent<mocap_msg::Sightings>(got, net_mocap::Out::Kind::Datagram);
  ASSERT_EQ(sightings.size(), 1u);
  ASSERT_EQ(sightings[0].payload.size(), 63u);
  EXPECT_EQ(sightings[0].payload[36], 1);  // target 0 present
  EXPECT_EQ(sightings[0].payload[50], 1);  // target 1 present
  EXPECT_EQ(sent<mocap_msg::Seeing>(got), (std::vector<mocap_msg::Seeing>{{0}}));
  EXPECT_EQ(files::load_saved_cameras(dir_ / "mocap.json").cameras.at("A").tilt, cal.tilt);

  p.say({mocap_msg::Ping{77}});
  ASSERT_TRUE(until([&] { return !sent<mocap_msg::Pong>(p.take()).empty(); }));

  // The channel closes: one empty status, the camera stopped with its exposure mode given back, no session.
  const size_t before = statuses().size();
  p.close();
  rounds_.release();
  ASSERT_TRUE(until([&] { return statuses().size() > before; }));
  std::weak_ptr<Session> weak = s;
  s.reset();
  ASSERT_TRUE(until([&] { return weak.expired(); }));
  const auto all = statuses();
  ASSERT_EQ(all.size(), before + 1);
  EXPECT_EQ(all.back(), Status{});
  EXPECT_EQ(cameras_->running(), 0);
  EXPECT_EQ(cameras_->exposure_now(kIdA)->mode, kStartMode);
  std::lock_guard lock(state_->mu);
  EXPECT_EQ(state_->current, nullptr);
}

TEST_F(MocapSession, CameraChoice) {
  const struct {
    const char* what;
    std::vector<FakeCamera::Device> devices;
    std::optional<std::string> saved;
    std::string opened;
  } cases[] = {
      {"saved name first", {device("B", kIdB, true), device("A", kIdA, false)}, "A", kIdA},
      {"UVC preferred", {device("Built-in", "v4l2:pci", false), device("USB", kIdB, true)}, std::nullopt, kIdB},
      {"unknown name", {device("Built-in", "v4l2:pci", false), device("USB", kIdB, true)}, "Gone", kIdB},
      {"first camera", {device("One", "v4l2:1", false), device("Two", "v4l2:2", false)}, std::nullopt, "v4l2:1"},
      {"duplicate names", {device("B", kIdB, true), device("A", kIdA, true), device("A", "v4l2:a", true)}, "A", kIdA},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "mocap.json");
    if (c.saved) remember("A", calibrated(), c.saved);
    use_cameras(c.devices);
    env_.reset();
    auto& p = phone();
    auto s = bare(p);
    s->open_camera();
    ASSERT_EQ(cameras_->starts().size(), 1u) << c.what;
    EXPECT_EQ(cameras_->starts()[0].unique_id, c.opened) << c.what;
    std::string name;
    for (const auto& d : c.devices)
      if (d.info.unique_id == c.opened) name = d.info.name;
    EXPECT_EQ(with(*s, [](auto& f) { return f.camera_name; }), name) << c.what;
    // The saved entry comes back only for the camera of its name.
    EXPECT_EQ(with(*s, [](auto& f) { return f.station.memory.focal.has_value(); }), name == "A") << c.what;
    s->end();
    EXPECT_EQ(cameras_->running(), 0) << c.what;
  }

  // No camera attached: nothing starts, the slot stays closed.
  use_cameras({});
  env_.reset();
  auto& p = phone();
  auto s = bare(p);
  s->open_camera();
  std::lock_guard lock(s->camera_mu);
  EXPECT_FALSE(s->slot.camera.has_value());
}

TEST_F(MocapSession, RememberedExposureAndItsMode) {
  for (uint8_t exposure : {uint8_t{120}, uint8_t{0}}) {
    SavedCamera c = calibrated();
    c.exposure = exposure;
    remember("A", c, "A");
    use_cameras({device("A", kIdA, true)});
    env_.reset();
    auto& p = phone();
    auto s = bare(p);
    s->open_camera();
    const auto now = cameras_->exposure_now(kIdA);
    EXPECT_EQ(now->current, exposure ? 78 : 100) << +exposure;
    EXPECT_EQ(now->mode, exposure ? quon_os::camera::kExposureManual : kStartMode) << +exposure;
    EXPECT_TRUE(with(*s, [](auto& f) { return f.station.memory.colors.has_value(); }));
    EXPECT_EQ(with(*s, [](auto& f) { return f.station.exposure; }), exposure);
    s->end();
    EXPECT_EQ(cameras_->exposure_now(kIdA)->mode, kStartMode) << +exposure;
    EXPECT_EQ(cameras_->running(), 0);
  }

  // A saved colour list of another length than six is left out.
  SavedCamera short_colors = calibrated();
  short_colors.colors->resize(3);
  remember("A", short_colors, "A");
  auto& p = phone();
  auto s = bare(p);
  s->open_camera();
  EXPECT_FALSE(with(*s, [](auto& f) { return f.station.memory.colors.has_value(); }));
  s->end();
}

TEST_F(MocapSession, RememberWithoutACameraWritesNothing) {
  use_cameras({device("A", kIdA, true)});
  auto& p = phone();
  auto s = bare(p);
  kelpo::station::Memory m;
  m.focal = kelpo::station::Focal{500.0f, 640, 480};
  s->remember(std::nullopt, m);
  EXPECT_FALSE(fs::exists(dir_ / "mocap.json"));
  s->remember("A", m);
  EXPECT_EQ(files::load_saved_cameras(dir_ / "mocap.json").cameras.at("A").focal, m.focal);
}

TEST_F(MocapSession, SendAsks) {
  use_cameras({device("A", kIdA, true)});
  auto& p = phone();
  auto s = bare(p);
  using kelpo::station::Ask;
  s->send_asks({Ask::camera(100, 5)});  // no camera: nothing
  EXPECT_EQ(cameras_->exposure_now(kIdA)->current, 100);
  s->open_camera();
  const struct {
    uint8_t step;
    int32_t value;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {100, 65}, {255, 166}};
  for (const auto& c : cases) {
    s->send_asks({Ask::camera(c.step, 9)});
    EXPECT_EQ(cameras_->exposure_now(kIdA)->current, c.value) << +c.step;
  }
  Ask end{{255, 0, 0, 0, 0}};
  s->send_asks({Ask::light({1, 2, 3}), Ask::light_off(), end, Ask::light({4, 5, 6})});
  EXPECT_EQ(sent<mocap_msg::ShowLight>(p.take()),
            (std::vector<mocap_msg::ShowLight>{{1, std::array<uint8_t, 3>{1, 2, 3}}, {1, std::nullopt}}));
  s->end();
  EXPECT_EQ(cameras_->exposure_now(kIdA)->mode, kStartMode);  // saved at the first change, given back
}

TEST_F(MocapSession, PhoneMessagesAndUnchangedStatus) {
  use_cameras({device("A", kIdA, true)});
  remember("A", calibrated(), "A");
  auto& p = phone();
  auto s = start(p);
  ASSERT_TRUE(rounds_.wait_slept(1));
  p.say({mocap_msg::PhoneState{false, 2}});
  mocap_msg::Calibration views_only;
  views_only.views = 4;
  p.say({views_only});
  p.say({mocap_msg::Bare{}});
  p.take();
  ASSERT_TRUE(until([&] { return with(*s, [](auto& f) { return f.views; }) == 4; }));
  EXPECT_EQ(with(*s, [](auto& f) { return f.phone_state; }), std::nullopt);
  EXPECT_EQ(with(*s, [](auto& f) { return f.station.memory.focal; }), calibrated().focal);
  ASSERT_TRUE(rounds_.next());
  const size_t emitted = statuses().size();
  EXPECT_EQ(statuses().back().views, 4);
  ASSERT_TRUE(rounds_.next());
  ASSERT_TRUE(rounds_.next());
  EXPECT_EQ(statuses().size(), emitted);  // nothing changed: nothing emitted
}

TEST_F(MocapSession, SecondPhoneWantsEndsTheFirst) {
  use_cameras({device("A", kIdA, true)});
  auto& p1 = phone();
  auto s1 = start(p1, "Ana");
  ASSERT_TRUE(rounds_.wait_slept(1));
  {
    std::lock_guard lock(s1->camera_mu);
    ASSERT_TRUE(s1->slot.camera.has_value());
  }
  auto& p2 = phone();
  auto s2 = start(p2, "Beto");
  {
    std::lock_guard lock(s1->camera_mu);
    EXPECT_FALSE(s1->slot.camera.has_value());  // closed at once
  }
  std::weak_ptr<Session> w1 = s1;
  s1.reset();
  p1.close();
  ASSERT_TRUE(until([&] {
    const auto all = statuses();
    return std::find(all.begin(), all.end(), Status{}) != all.end();
  }));
  rounds_.next();
  ASSERT_TRUE(until([&] { return w1.expired(); }));
  std::lock_guard lock(state_->mu);
  EXPECT_EQ(state_->current, s2);
}

// Cameras whose streams, as they stop, see whether another thread can take the motion-capture state's lock within
// a generous wait (the stopping thread itself may hold it). The waiting threads are kept to be joined at the end.
class LockProbingCameras final : public quon_os::camera::Backend {
 public:
  LockProbingCameras(std::shared_ptr<quon_os::camera::Backend> real, std::shared_ptr<State> state)
      : real_(std::move(real)), state_(std::move(state)) {}
  ~LockProbingCameras() override {
    for (auto& t : takers_) t.join();
  }

  std::vector<quon_os::camera::CameraInfo> list() override { return real_->list(); }
  std::optional<quon_os::camera::Started> start(std::string_view id, quon_os::camera::CameraSpec spec,
                                                const quon_os::camera::FrameHandler* handler) override {
    auto started = real_->start(id, spec, handler);
    if (started && started->stream) started->stream = std::make_unique<Probe>(std::move(started->stream), *this);
    return started;
  }
  int allowed() override { return real_->allowed(); }
  void ask() override { real_->ask(); }
  std::optional<ExposureInfo> exposure_info(std::string_view id) override { return real_->exposure_info(id); }
  bool set_exposure(std::string_view id, int32_t value) override { return real_->set_exposure(id, value); }
  bool set_exposure_mode(std::string_view id, uint8_t mode) override { return real_->set_exposure_mode(id, mode); }

  // For each stream stopped so far: whether the state's lock could be had while it stopped.
  std::vector<bool> lock_free_at_stops() {
    std::lock_guard lock(mu_);
    return free_;
  }

 private:
  class Probe final : public quon_os::camera::Stream {
   public:
    Probe(std::unique_ptr<quon_os::camera::Stream> inner, LockProbingCameras& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    ~Probe() override {
      inner_.reset();
      owner_.probe();
    }
    bool lost() const override { return inner_->lost(); }

   private:
    std::unique_ptr<quon_os::camera::Stream> inner_;
    LockProbingCameras& owner_;
  };

  void probe() {
    auto taken = std::make_shared<std::promise<void>>();
    auto got = taken->get_future();
    std::lock_guard lock(mu_);
    takers_.emplace_back([state = state_, taken] {
      std::lock_guard held(state->mu);
      taken->set_value();
    });
    free_.push_back(got.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
  }

  std::shared_ptr<quon_os::camera::Backend> real_;
  std::shared_ptr<State> state_;
  std::mutex mu_;
  std::vector<bool> free_;
  std::vector<std::thread> takers_;
};

// A newer phone's session ends the older one's camera with the state's lock free: the commands and the status read
// that wait on it are not held up by a camera stopping.
TEST_F(MocapSession, OldSessionEndsAfterTheStateLockIsFree) {
  use_cameras({device("A", kIdA, true)});
  auto probing = std::make_shared<LockProbingCameras>(cameras_, state_);
  (void)env();
  env_->cameras = probing;
  auto& p1 = phone();
  auto s1 = start(p1, "Ana");
  ASSERT_TRUE(rounds_.wait_slept(1));
  {
    std::lock_guard lock(s1->camera_mu);
    ASSERT_TRUE(s1->slot.camera.has_value());
  }
  ASSERT_TRUE(probing->lock_free_at_stops().empty());
  auto& p2 = phone();
  start(p2, "Beto");
  const auto stops = probing->lock_free_at_stops();
  ASSERT_FALSE(stops.empty());
  EXPECT_TRUE(stops[0]) << "the old camera stopped while phone_wants held the state's lock";
}

// A replaced session's worker must not open a camera again: the first worker is still starting its camera when
// the second phone arrives.
TEST_F(MocapSession, ReplacedWorkerEndsAndItsLateCameraStops) {
  use_cameras({device("A", kIdA, true)});
  std::mutex mu;
  std::condition_variable cv;
  int starts = 0;
  bool go = false;
  cameras_->on_start([&](std::string_view) {
    std::unique_lock lock(mu);
    if (++starts > 1) return;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  });
  auto& p1 = phone();
  std::weak_ptr<Session> w1 = start(p1, "Ana");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kLimit, [&] { return starts == 1; }));
  }
  auto& p2 = phone();
  auto s2 = start(p2, "Beto");
  ASSERT_TRUE(rounds_.wait_slept(1));  // the second worker's first round: its camera is open
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(rounds_.wait_slept(2));  // the first worker's round is over
  rounds_.next();
  rounds_.next();
  // The first session is held by its receive task alone (its link stays open): its worker has ended.
  EXPECT_TRUE(until([&] { return w1.use_count() == 1; }));
  EXPECT_EQ(cameras_->running(), 1);
  std::lock_guard lock(s2->camera_mu);
  EXPECT_TRUE(s2->slot.camera.has_value());
}

// The camera's own thread may hold the last reference: the session is released there, and the camera is
// stopped from another thread (stopping it on its own thread would wait for itself).
TEST_F(MocapSession, LastReferenceDroppedInTheFrameHandler) {
  use_cameras({device("A", kIdA, true)});
  std::mutex mu;
  std::condition_variable cv;
  bool paused = false;
  bool go = false;
  seam_ = [&] {
    std::unique_lock lock(mu);
    paused = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  };
  auto& p = phone();
  auto s = bare(p);
  s->open_camera();
  std::thread frame([&] { cameras_->deliver(kIdA); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kLimit, [&] { return paused; }));
  }
  std::weak_ptr<Session> weak = s;
  s.reset();
  EXPECT_FALSE(weak.expired());  // the frame handler holds it
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  frame.join();
  EXPECT_TRUE(until([&] { return weak.expired() && cameras_->running() == 0; }));
}

// A camera that disappears or goes silent in "ready": closed by the next round, fps 0, seeing false, Seeing 1,
// step "camera"; opened again once it is back.
TEST_F(MocapSession, LostAndSilentCameras) {
  for (bool unplug : {true, false}) {
    SCOPED_TRACE(unplug ? "unplugged" : "silent");
    use_cameras({device("A", kIdA, true)});
    env_.reset();
    remember("A", calibrated(), "A");
    auto& p = phone();
    p.say({mocap_msg::PhoneState{true, 2}});
    // Counted before the start: the new worker may take its first sleep before this thread goes on.
    const uint64_t base = rounds_.count();
    auto s = start(p);
    ASSERT_TRUE(rounds_.wait_slept(base + 1));
    ASSERT_TRUE(until([&] { return with(*s, [](auto& f) { return f.phone_state; }) == 2; }));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(cameras_->deliver(kIdA));
      ASSERT_TRUE(rounds_.next());
    }
    auto got = p.take();
    EXPECT_EQ(steps_of(got).back(), 8);
    EXPECT_EQ(sent<mocap_msg::Seeing>(got), (std::vector<mocap_msg::Seeing>{{1}, {0}}));
    EXPECT_TRUE(statuses().back().seeing);
    EXPECT_GT(statuses().back().fps, 0u);

    if (unplug) {
      cameras_->lose(kIdA);
      ASSERT_TRUE(rounds_.next());
    } else {
      // The last frame came just before the last round; the sixth round from here finds it 3 s old.
      for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(rounds_.next());
        EXPECT_TRUE(steps_of(p.take()).empty());
      }
      ASSERT_TRUE(rounds_.next());
    }
    got = p.take();
    EXPECT_EQ(steps_of(got), (std::vector<uint8_t>{0}));
    EXPECT_EQ(sent<mocap_msg::Seeing>(got), (std::vector<mocap_msg::Seeing>{{1}}));
    EXPECT_EQ(statuses().back().step, "camera");
    EXPECT_EQ(statuses().back().fps, 0u);
    EXPECT_FALSE(statuses().back().seeing);
    EXPECT_EQ(cameras_->running(), 0);
    if (!unplug) {
      EXPECT_EQ(cameras_->exposure_now(kIdA)->mode, kStartMode);  // an unplugged camera takes no mode
    }

    if (unplug) {
      ASSERT_TRUE(rounds_.next());  // still gone
      EXPECT_TRUE(p.take().empty());
      cameras_->restore(kIdA);
    }
    ASSERT_TRUE(rounds_.next());
    EXPECT_EQ(steps_of(p.take()), (std::vector<uint8_t>{8}));
    EXPECT_EQ(cameras_->running(), 1);
    EXPECT_EQ(cameras_->starts().size(), 2u);
    p.close();
    std::weak_ptr<Session> weak = s;
    s.reset();
    rounds_.go();
    ASSERT_TRUE(until([&] { return weak.expired(); }));
  }
}

// A focal width of 0 makes the placement focal infinite: TagMode goes without it, as the phone's decoder accepts.
TEST_F(MocapSession, PlaceWithAFocalWidthOfZero) {
  use_cameras({device("A", kIdA, true)});
  SavedCamera c = calibrated(false);
  c.focal = kelpo::station::Focal{500.0f, 0, 480};
  remember("A", c, "A");
  auto& p = phone();
  auto s = start(p);
  ASSERT_TRUE(rounds_.wait_slept(1));
  ASSERT_TRUE(cameras_->deliver(kIdA));  // the station learns the frame size
  p.say({mocap_msg::PhoneState{true, 2}});
  ASSERT_TRUE(until([&] { return with(*s, [](auto& f) { return f.phone_state; }) == 2; }));
  ASSERT_TRUE(rounds_.next());
  const auto got = p.take();
  EXPECT_EQ(steps_of(got), (std::vector<uint8_t>{7}));
  EXPECT_EQ(sent<mocap_msg::TagMode>(got), (std::vector<mocap_msg::TagMode>{{true, std::nullopt}}));
}

}  // namespace
