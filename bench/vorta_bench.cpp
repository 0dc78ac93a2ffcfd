#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "base/testing/alloc_count.hpp"
#include "vorta/anchor.hpp"
#include "vorta/bias.hpp"
#include "vorta/config.hpp"
#include "vorta/fusion.hpp"
#include "vorta/hid.hpp"
#include "vorta/imu.hpp"
#include "vorta/predict.hpp"
#include "vorta/profiles.hpp"
#include "vorta/spatial.hpp"
#include "vorta/spatial_session.hpp"
#include "vorta/testing/imu_reports.hpp"
#include "vorta/testing/imu_sim.hpp"
#include "vorta/widgets/window_chrome_scene.hpp"
#include "vorta/workspace.hpp"

namespace {

using namespace vorta::workspace;

// Thirty tiles with no place yet; each iteration places all of them on a fresh copy.
Workspace unplaced(std::uint32_t count) {
  Workspace ws;
  for (std::uint32_t id = 1; id <= count; ++id) {
    Tile t;
    t.id = id;
    t.kind = vorta::workspace::TileKind::Monitor;
    ws.tiles.push_back(t);
  }
  return ws;
}

void BM_PlaceUnplacedSpace30(benchmark::State& state) {
  const Optics o{1920, 2000, 1920, 1080, 43.59f, 1, 1.6f, 0};
  const Workspace start = unplaced(30);
  for (auto _ : state) {
    Workspace ws = start;
    ws.place_unplaced(o);
    benchmark::DoNotOptimize(ws.tiles.data());
  }
}
BENCHMARK(BM_PlaceUnplacedSpace30);

void BM_PlaceUnplacedFlat30(benchmark::State& state) {
  const Optics o{1920, 1000, 1920, 1080, 39.1f, 1, 1, 1};
  const Workspace start = unplaced(30);
  for (auto _ : state) {
    Workspace ws = start;
    ws.place_unplaced(o);
    benchmark::DoNotOptimize(ws.tiles.data());
  }
}
BENCHMARK(BM_PlaceUnplacedFlat30);
}  // namespace

namespace {

using vorta::testing::ImuSim;
using vorta::testing::SimSample;

constexpr int kRate = 256;  // samples per second of the simulated IMU

// A stream of `seconds` of samples; `still(t)` says whether the head rests at time t, otherwise it wobbles.
template <class Still>
std::vector<SimSample> stream(double seconds, Still still) {
  ImuSim sim({.bias = {0.003, -0.002, 0.001}, .temp = 36.0, .gyro_noise = 0.001, .accel_noise = 0.02});
  std::vector<SimSample> out;
  const int n = static_cast<int>(seconds * kRate);
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    const double t = sim.time();
    out.push_back(sim.next(still(t) ? std::array<double, 3>{} : vorta::testing::wobble(t, 1, 0.1, 2.0)));
  }
  return out;
}

void feed(vorta::bias::BiasKalman& f, const SimSample& s) {
  benchmark::DoNotOptimize(f.step(s.gyro, s.accel, s.temp, s.dt));
}

// Steps one filter through `samples` over and over, one sample per iteration.
void step_cyclic(benchmark::State& state, const std::vector<SimSample>& samples) {
  vorta::bias::BiasKalman f;
  std::size_t i = 0;
  for (auto _ : state) {
    feed(f, samples[i]);
    if (++i == samples.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// Per sample, amortised over still windows: every window close runs a still-window measurement.
void BM_BiasKalmanStepStill(benchmark::State& state) {
  step_cyclic(state, stream(30, [](double) { return true; }));
}
BENCHMARK(BM_BiasKalmanStepStill);

// Per sample, amortised over a cycle of 22 s: still, 20 s of motion with the rotation integration running,
// then still windows whose first close runs a rotation closure.
void BM_BiasKalmanStepWithClosures(benchmark::State& state) {
  step_cyclic(state, stream(22, [](double t) { return t < 0.5 || t >= 20.5; }));
}
BENCHMARK(BM_BiasKalmanStepWithClosures);

// One half-second window (128 samples) whose close runs the rotation closure and re-anchors.
void BM_BiasKalmanClosureWindow(benchmark::State& state) {
  const auto samples = stream(21, [](double t) { return t < 0.5 || t >= 20.5; });
  const std::size_t last = samples.size() - kRate / 2;
  vorta::bias::BiasKalman before;
  for (std::size_t i = 0; i < last; ++i) feed(before, samples[i]);
  {
    vorta::bias::BiasKalman check = before;
    for (std::size_t i = last; i < samples.size(); ++i) feed(check, samples[i]);
    if (before.integration_time() < 20.0 || check.integration_time() != 0.0) {
      state.SkipWithError("the window does not close a rotation closure");
      return;
    }
  }
  for (auto _ : state) {
    vorta::bias::BiasKalman f = before;
    for (std::size_t i = last; i < samples.size(); ++i) feed(f, samples[i]);
    benchmark::DoNotOptimize(f.state());
  }
  state.SetItemsProcessed(state.iterations() * (kRate / 2));
}
BENCHMARK(BM_BiasKalmanClosureWindow);

void BM_AxisPredictorVelAccel(benchmark::State& state) {
  vorta::predict::AxisPredictor p;
  for (int i = 0; i < 24; ++i) p.push(i / 1000.0, static_cast<float>(20 * std::sin(i * 0.01)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(p.vel_accel());
  }
}
BENCHMARK(BM_AxisPredictorVelAccel);

void BM_AnchorEngineStep(benchmark::State& state) {
  vorta::anchor::AnchorEngine e(static_cast<vorta::anchor::Mode>(state.range(0)), 8.0f);
  std::array<vorta::fusion::Pose, 256> poses;
  for (std::size_t i = 0; i < poses.size(); ++i) {
    const float t = static_cast<float>(i) / 90.0f;
    const float yaw = 30 * std::sin(t);
    const float rate = 30 * std::cos(t);
    poses[i] = {yaw, 5 * std::sin(2 * t), 1, rate, 10 * std::cos(2 * t), 0, -yaw, 0, 0, std::fabs(rate), 2};
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(e.step(poses[i], 1.0f / 90, 0.018f, 0.004f));
    i = (i + 1) % poses.size();
  }
}
BENCHMARK(BM_AnchorEngineStep)->Arg(1)->Arg(2)->Arg(3);
}  // namespace

// Benchmarks of libs/vorta. Run with scripts/bench vorta.

namespace {

namespace vt = vorta::testing;

// Reports the heap allocations per iteration next to the time.
class AllocCounter {
 public:
  explicit AllocCounter(benchmark::State& state) : state_(state), start_(base::testing::allocation_count()) {}
  ~AllocCounter() {
    const double n = static_cast<double>(base::testing::allocation_count() - start_);
    state_.counters["allocs/iter"] = n / static_cast<double>(state_.iterations());
  }

 private:
  benchmark::State& state_;
  uint64_t start_;
};

// One report per family; a report whose time never changes decodes the same way every time.
std::vector<vt::Report> reports_for(int family) {
  switch (family) {
    case 1:
      return {vt::air_report(1000, 1325, 1, 16, {160, -320, 480}, 1, 1000, {1000, -500, 0})};
    case 2:
      return {vt::light_report(1000, 1, 1000, {10000, -20000, 0}, 1, 1000, {0, 0, -1000})};
    case 3:
    case 4:
      return {vt::framed_report(500, {0.1f, 0.2f, 0.3f}, {0, -1, 0.5f})};
    case 6:
      return {vt::family6_sample(5000, {0.5f, 9.8f, -0.25f}, {0.1f, 0.2f, -0.3f})};
    case 7:
      return {vt::family7_report(777, {1000, 2000, -3000}, {100, -16384, 200})};
    case 8:
    case 9:
      return {vt::ray_imu_report(12345, {0.1f, 9.8f, 0.2f}, {10, 20, 30}, 36.5f)};
    default:
      return {};
  }
}

void BM_ImuDecoderFeed(benchmark::State& state) {
  const int family = static_cast<int>(state.range(0));
  const auto reports = reports_for(family);
  vorta::hid::ImuDecoder decoder(vorta::profiles::ImuFamily{static_cast<uint8_t>(family)});  // the family's value
  if (family == 8) decoder.feed(vt::ray_status_report('9'));  // the tilted sub-model: the longest path
  size_t samples = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      auto s = decoder.feed(reports[0]);
      benchmark::DoNotOptimize(s);
      samples += s.has_value();
    }
  }
  if (samples != static_cast<size_t>(state.iterations())) state.SkipWithError("a report did not decode");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImuDecoderFeed)->ArgName("family")->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(6)->Arg(7)->Arg(8)->Arg(9);

// Family 6 in halves: two reports per sample, paired by timestamp.
void BM_ImuDecoderFeedFamily6Halves(benchmark::State& state) {
  const auto acc = vt::family6_half(1, 6, {0.5f, 9.8f, -0.25f});
  const auto rate = vt::family6_half(2, 6, {0.1f, 0.2f, -0.3f});
  vorta::hid::ImuDecoder decoder(vorta::profiles::ImuFamily::Rokid);
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      benchmark::DoNotOptimize(decoder.feed(acc));
      auto s = decoder.feed(rate);
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImuDecoderFeedFamily6Halves);

// scan over 4 KiB of the network stream: 30 whole frames and the torn head of the next.
void BM_ImuScan4KiB(benchmark::State& state) {
  const auto layout = vorta::profiles::profile_for(vorta::profiles::Model::XrealOne).net_imu;
  std::vector<uint8_t> buffer;
  for (uint64_t i = 1; buffer.size() + 134 <= 4096; ++i) {
    const auto f = vt::net_frame(i % 2 ? 0x28 : 0x27, i * 1'000'000, 11, {0.1f, -0.2f, 0.3f}, {0, -9.8f, 0.5f}, 30);
    buffer.insert(buffer.end(), f.begin(), f.end());
  }
  const auto tail = vt::net_frame(0x28, 999, 11, {0, 0, 0}, {0, 0, 9.8f}, 30);
  buffer.insert(buffer.end(), tail.begin(), tail.begin() + static_cast<ptrdiff_t>(4096 - buffer.size()));

  size_t samples = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      auto res = vorta::imu::scan(buffer, layout);
      samples = res.samples.size();
      benchmark::DoNotOptimize(res);
    }
  }
  if (samples != 30) state.SkipWithError("expected 30 samples");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buffer.size()));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samples));
}
BENCHMARK(BM_ImuScan4KiB);

// A space with n windows opened one after another (each with a navigation bar, two badges and a three-row
// menu), the pointer resting on the middle of the view, the chrome attached to the window under it.
struct TickSetup {
  Workspace ws;
  vorta::chrome_state::ChromeMachine machine;
  vorta::spatial_session::SessionCursor cursor;
  vorta::spatial_session::SpatialInput in;
};

TickSetup tick_setup(std::uint32_t count, bool flat) {
  TickSetup t;
  t.in.optics =
      flat ? Optics{1920, 1000, 1920, 1080, 39.1f, 1, 1, 1} : Optics{1920, 2000, 1920, 1080, 43.59f, 1, 1.6f, 0};
  for (std::uint32_t id = 1; id <= count; ++id) {
    apply(t.ws, Open{vorta::workspace::TileKind::Window, id}, t.in.optics);
    t.in.ids.push_back(id);
    vorta::spatial_session::WindowChrome c;
    c.id = id;
    c.menu_rows = 3;
    c.badge_count = 2;
    c.title_width = 140;
    c.nav = vorta::widgets::window_chrome::NavFlags{true, true, false, true};
    t.in.windows.push_back(c);
  }
  t.in.view = {1920, 1080};
  t.in.ui_scale = t.in.optics.ui_scale;
  t.in.pointer = {960, 540};
  t.in.pointer_present = true;
  t.in.chrome = true;
  t.in.drive = true;
  t.in.preferred = t.ws.focus;
  vorta::spatial_session::spatial_tick(t.ws, t.machine, t.cursor, t.in);
  return t;
}

// One frame of the spatial session; the pointer wobbles by a pixel so the hover work is redone every frame.
void BM_SpatialTick(benchmark::State& state) {
  TickSetup t = tick_setup(static_cast<std::uint32_t>(state.range(0)), state.range(1) != 0);
  float wobble = 1;
  for (auto _ : state) {
    t.in.now += 16;
    t.in.pointer.x += wobble;
    wobble = -wobble;
    auto out = vorta::spatial_session::spatial_tick(t.ws, t.machine, t.cursor, t.in);
    benchmark::DoNotOptimize(out.frame.windows.data());
  }
}
BENCHMARK(BM_SpatialTick)->ArgNames({"windows", "flat"})->ArgsProduct({{4, 10, 30}, {0, 1}});

void BM_ResolveFrame(benchmark::State& state) {
  const TickSetup t = tick_setup(static_cast<std::uint32_t>(state.range(0)), state.range(1) != 0);
  const float s = t.in.ui_scale;
  for (auto _ : state) {
    auto frame = vorta::spatial::resolve_frame(t.ws, t.in.optics, t.in.ids, t.in.preferred, 1920, 1080, 960, 540,
                                               24 * s, 130 * s, 186 * s, t.in.head, t.in.head);
    benchmark::DoNotOptimize(frame.windows.data());
  }
}
BENCHMARK(BM_ResolveFrame)->ArgNames({"windows", "flat"})->ArgsProduct({{10}, {0, 1}});

}  // namespace

// Sensor fusion and the calibration document.

namespace {

// Tracker::process at steady state: 60 s of a wobbling head with noise, bias and temperature, after the
// start-up and the gain boost. Bias windows close every 128 samples and are included. Time stamps keep
// growing across passes so every sample yields a pose.
void BM_TrackerProcess(benchmark::State& state) {
  vorta::testing::ImuSim sim({.bias = {0.003, -0.002, 0.001}, .temp = 36.0, .gyro_noise = 0.002, .accel_noise = 0.03});
  std::vector<vorta::imu::IMUSample> samples;
  for (int i = 0; i < 66 * kRate; ++i) {
    const double t = sim.time();
    auto rate = vorta::testing::wobble(t, 1, 0.6, 0.3);
    rate[0] = 0.2 * std::sin(2 * std::numbers::pi * 0.7 * t);
    samples.push_back(sim.next_imu(rate));
  }
  vorta::fusion::Tracker tracker;
  const std::size_t warm = 6 * kRate;
  for (std::size_t i = 0; i < warm; ++i) tracker.process(samples[i]);
  const std::uint64_t span = samples.back().t - samples[warm].t + samples[1].t - samples[0].t;
  std::size_t i = warm;
  std::uint64_t offset = 0;
  std::size_t poses = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      vorta::imu::IMUSample s = samples[i];
      s.t += offset;
      auto p = tracker.process(s);
      benchmark::DoNotOptimize(p);
      poses += p.has_value();
      if (++i == samples.size()) {
        i = warm;
        offset += span;
      }
    }
  }
  if (poses != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a sample yielded no pose");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrackerProcess);

// A calibration document of `bytes` bytes: the usual members and a long temperature curve, padded with white
// space at the end.
std::string calibration_document(std::size_t bytes) {
  std::string head = R"({"FSN":"QX0042117","display":{"k_left_display":[1000.5,0,960,0,1001.25,540,0,0,1],)"
                     R"("resolution":[1920,1080],"target_q_left_display":[0.0125,-0.025,0.003,0.9996],)"
                     R"("target_p_left_display":[0.0315,0,0],"target_p_right_display":[-0.0315,0,0]},)"
                     R"("IMU":{"device_1":{"gyro_bias":[0.001,-0.002,0.0005],"base_q_imu":[0,0,0,1],)"
                     R"("accel_q_gyro":[0,0,0,1],"gyro_bias_temp_data":[)";
  const std::string tail = "]}}}";
  std::string text = head;
  for (int k = 0;; ++k) {
    const std::string point = std::string(k ? "," : "") + R"({"temp":)" + std::to_string(20 + (k * 37) % 4000 / 100.0) +
                              R"(,"bias":[0.00123,-0.00045,)" + std::to_string(k % 1000 / 1e6) + "]}";
    if (text.size() + point.size() + tail.size() > bytes) break;
    text += point;
  }
  text += tail;
  text.resize(bytes, ' ');
  return text;
}

void BM_ParseCalibration1MiB(benchmark::State& state) {
  const std::string text = calibration_document(vorta::config::kMaxDocumentBytes);
  const auto profile = vorta::profiles::profile_for(vorta::profiles::Model::XrealOne);
  std::size_t points = 0;
  for (auto _ : state) {
    auto parsed = vorta::config::parse_calibration(text, profile);
    points = parsed.calibration && parsed.calibration->temp_curve ? parsed.calibration->temp_curve->size() : 0;
    benchmark::DoNotOptimize(parsed);
  }
  if (points < 10000) state.SkipWithError("the curve did not parse");
  state.counters["points"] = static_cast<double>(points);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseCalibration1MiB)->Unit(benchmark::kMillisecond);

// The costliest shape for the JSON reader: one object with many members (each new member is looked up among
// the earlier ones). Argument: document size in KiB.
void BM_ParseCalibrationManyMembers(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * 1024;
  std::string text = R"({"display":{"k_left_display":[1,0,0,0,2]},"IMU":{"device_1":{)";
  for (int k = 0; text.size() + 16 < bytes; ++k) text += "\"m" + std::to_string(k) + "\":0,";
  text += R"("z":0}}})";
  text.resize(bytes, ' ');
  const auto profile = vorta::profiles::profile_for(vorta::profiles::Model::XrealOne);
  for (auto _ : state) {
    auto parsed = vorta::config::parse_calibration(text, profile);
    if (!parsed.calibration) state.SkipWithError("the document did not parse");
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseCalibrationManyMembers)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

namespace wc = vorta::widgets::window_chrome;

// The fullest chrome: a label-mode navigation bar with back, forward, reload, pin and three styled glitch
// badges with corner icons, eight switches that are all on, an eight-row menu whose rows each carry a toggle
// and a value, and a five-option list picker whose options draw the corner-mark art. Labels are long enough
// that no text fits in a string's inline buffer.
wc::ChromeConfig worst_chrome() {
  wc::ChromeConfig c;
  c.title = "Documentacion del proyecto Quonix";
  c.icon = "note.text";
  c.title_width = 260;
  for (int i = 0; i < 8; ++i) {
    c.menu.push_back({"Opcion de la ventana numero " + std::to_string(i), "slider.horizontal.3", "125 por ciento", 180,
                      i == 7, true});
    c.switches.push_back({"sun.max.fill", "", true});
  }
  for (int i = 0; i < 3; ++i)
    c.badges.push_back({"", "GLITCH", "record.circle", false, true, true, vorta::scene::kCoral});
  wc::ChromePicker list;
  list.title = "Formato de la ventana";
  for (int i = 0; i < 5; ++i) list.options.push_back({"Sin proporcion fija", "Las esquinas marcan el marco", 2, 0});
  list.kind = wc::PickerKind::List;
  list.accent = vorta::scene::kViolet;
  list.anchor = 3;
  c.pickers.push_back(list);
  c.nav_bar = wc::NavBar{"", 0, true, true, false, false, true, true, true};
  c.pin_allowed = true;
  c.pinned = true;
  return c;
}

// One window's chrome scene: arg 0 the fill presentation with the menu open (nav bar, pill with every switch,
// menu), arg 1 the normal presentation with the list picker open (pill, both arcs, picker).
void BM_WindowChromeScene(benchmark::State& state) {
  const wc::ChromeConfig c = worst_chrome();
  vorta::chrome_state::ChromeView v;
  v.window = 1;
  v.expanded = true;
  v.nav = true;
  v.arc_left = {0.5f, 3, -2, true};
  v.arc_right = {0.25f, -1, 1, false};
  if (state.range(0) == 0) {
    v.mode = vorta::chrome_state::Mode::MenuOpen;
    v.presentation = wc::Presentation::Fill;
    v.hit = vorta::chrome_state::kHitMenuRow;
    v.hit_index = 2;
  } else {
    v.mode = vorta::chrome_state::Mode::PickerOpen;
    v.picker = wc::PickerKind::List;
    v.hit = vorta::chrome_state::kHitPickerOption;
    v.hit_index = 1;
  }
  std::size_t nodes = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      auto out = wc::window_chrome_scene(c, v, 1920, 1080, 1.6f);
      nodes = out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_WindowChromeScene)->ArgName("picker")->Arg(0)->Arg(1);

}  // namespace
