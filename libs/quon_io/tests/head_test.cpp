#include "quon_io/head.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/testing/fake_clock.hpp"
#include "base/text.hpp"
#include "quon_io/testing/fake_usb.hpp"
#include "vorta/bias.hpp"
#include "vorta/hid.hpp"
#include "vorta/testing/imu_reports.hpp"
#include "vorta/testing/imu_sim.hpp"

namespace {

using namespace std::chrono_literals;
using base::testing::FakeClock;
using quon_io::head::Head;
using quon_io::head::HeadOwner;
using quon_io::head::Io;
using quon_io::head::McuSession;
using quon_io::testing::CaptureFd;
using quon_io::testing::FakeAirGlasses;
using quon_io::testing::FakeBackend;
using quon_io::testing::FakeHidEntry;
using quon_io::testing::FakeUsbDevice;
using quon_io::testing::ScriptedHid;
using quon_io::testing::setting;
using quon_io::testing::wait_until;
using vorta::head_tracker::HeadTracker;
using vorta::profiles::HidFamily;
using vorta::profiles::Model;
using vorta::profiles::profile_for;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSec = 1'000'000'000;
constexpr uint8_t kInterrupt = 3;

std::string fixture(const char* name) {
  auto text = base::read_file(std::filesystem::path(QUON_FIXTURES) / name);
  if (!text) std::abort();
  return *text;
}

// A fresh directory under the system's temporary directory, removed afterwards.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static std::atomic<int> n{0};
    path = std::filesystem::temp_directory_path() /
           ("quon-head-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::vector<uint64_t> secs_ns(std::initializer_list<double> secs) {
  std::vector<uint64_t> out;
  for (double s : secs) out.push_back(static_cast<uint64_t>(s * 1e9 + 0.5));
  return out;
}

// Lets a test thread stop a Head from the fake clock's sleep hook, which may run before spawn has returned.
struct StopSlot {
  std::atomic<std::atomic<bool>*> flag{nullptr};
  void stop() {
    while (flag.load() == nullptr) std::this_thread::yield();
    flag.load()->store(true);
  }
};

// Waits until the handle's threads have dropped their references.
bool threads_ended(const HeadOwner& head) {
  return wait_until([&] { return head.shared().use_count() == 1; });
}

// Family-1 glasses (XrealAir, 3318:0424) on the fake bus: IMU on HID interface 3 (serial "AB-12:cd"), the
// microcontroller's interface 4 beside it.
struct AirRig {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeBackend> bus = std::make_shared<FakeBackend>();
  std::shared_ptr<FakeAirGlasses> glasses;
  TempDir dir;

  explicit AirRig(FakeAirGlasses::Options options = {}) {
    options.calibration = fixture("air_calibration.json");
    glasses = std::make_shared<FakeAirGlasses>(clock, options);
    auto present = [g = glasses] { return g->plugged(); };
    FakeUsbDevice d;
    d.ids = vorta::profiles::UsbIds{0x3318, 0x0424};
    d.active = quon_io::usb::Configuration{setting(3, {{0x83, kInterrupt}, {0x03, kInterrupt}}),
                                           setting(4, {{0x84, kInterrupt}, {0x04, kInterrupt}})};
    d.present = present;
    bus->devices = {d};
    FakeHidEntry imu{{0x3318, 0x0424, 3, "/dev/hidraw3", "AB-12:cd"}, glasses, std::nullopt, present};
    FakeHidEntry mcu{
        {0x3318, 0x0424, 4, "/dev/hidraw4", "AB-12:cd"}, std::make_shared<ScriptedHid>(), std::nullopt, present};
    bus->hid_devices = {imu, mcu};
  }

  std::filesystem::path memory_file() const { return dir.path / "gafas" / "sesgo-AB12cd.txt"; }

  HeadOwner spawn(Model model = Model::XrealAir) {
    return Head::spawn(profile_for(model), dir.path / "gafas", Io{clock, bus});
  }

  struct Run {
    HeadOwner head;
    std::string out, err;
  };

  // Spawns the head, hands its stop flag to `slot` (which the clock's sleep hook sets), waits for every
  // thread to end and answers what they printed.
  Run run_until_stopped(StopSlot& slot) {
    Run run;
    CaptureFd capture_out(1), capture_err(2);
    run.head = spawn();
    slot.flag = &run.head->stop;
    EXPECT_TRUE(threads_ended(run.head));
    run.out = capture_out.text();
    run.err = capture_err.text();
    return run;
  }
};

// The kernel names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (auto comm = base::read_file(task.path() / "comm")) out.emplace_back(base::trim(*comm));
  }
  return out;
}

bool has_thread(const std::string& name) {
  const auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

const std::string kAirStatus = "[quon][imu-usb] XrealAir (3318:0424) · stream pedido · 0 sin respuesta\n";

// The whole road of one connection: calibration read over HID, memory restored under the device key, the stream
// switched on once, reports turned into poses, the memory saved at the minute, and a clean stop.
TEST(HeadUsb, StreamsPosesFocalAndSavesTheMemoryAtTheMinute) {
  FakeAirGlasses::Options o;
  o.hold_at_report = 12'100;  // 60.5 s of reports at 200 Hz
  AirRig rig(o);
  std::atomic<uint64_t> first_seen{0};
  const auto file = rig.memory_file();
  rig.glasses->before_report([&](uint64_t n) {
    if (first_seen == 0 && std::filesystem::exists(file)) first_seen = n;
  });

  std::string out, err;
  bool held = false, alive = false, alive_later = true, named = false;
  std::optional<vorta::fusion::Pose> pose;
  std::optional<Head::Angles> shown;
  std::optional<Head::Focal> focal;
  std::optional<std::string> key;
  HeadOwner head;
  {
    CaptureFd capture_out(1), capture_err(2);
    head = rig.spawn();
    held = rig.glasses->wait_held();
    named = has_thread("quon-imu-usb");
    alive = head->alive();
    pose = head->last_pose();
    shown = head->display_pose();
    focal = head->focal();
    key = head->device_key.with([](auto& k) { return k; });
    rig.clock->advance_ns(kSec / 2);
    alive_later = head->alive();
    head->stop = true;
    rig.glasses->release();
    threads_ended(head);
    out = capture_out.text();
    err = capture_err.text();
  }
  ASSERT_TRUE(held);
  EXPECT_TRUE(named);
  EXPECT_EQ(head.shared().use_count(), 1);
  EXPECT_TRUE(alive);
  EXPECT_FALSE(alive_later);
  ASSERT_TRUE(pose);
  EXPECT_NEAR(pose->yaw, 0, 0.5);
  EXPECT_NEAR(pose->pitch, 0, 0.5);
  EXPECT_NEAR(pose->roll, 0, 0.5);
  ASSERT_TRUE(shown);
  EXPECT_NEAR((*shown)[0], 0, 0.5);
  ASSERT_TRUE(focal);
  EXPECT_EQ(*focal, (Head::Focal{1234.5f, 1236.25f}));
  EXPECT_EQ(key, "AB-12:cd");

  EXPECT_EQ(out, kAirStatus);
  EXPECT_EQ(err, "");

  // The read of report 12,000 brought the clock to the minute; the file was there before report 12,001.
  EXPECT_EQ(first_seen.load(), 12'001u);
  const auto saved = base::read_file(file);
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find(";AB-12:cd;"), std::string::npos) << *saved;
  vorta::bias::BiasKalman fresh;
  EXPECT_TRUE(fresh.restore("AB-12:cd", *saved));

  EXPECT_EQ(rig.glasses->length_requests(), 1);
  EXPECT_EQ(rig.glasses->stream_on_times().size(), 1u);
  EXPECT_EQ(rig.glasses->stream_off_writes(), 2);  // the calibration reader's, then the one at the stop
  EXPECT_EQ(rig.glasses->closes(), 1);
  // Leaving through stop: no error, failures back to 0, one 0.4 s pause.
  EXPECT_EQ(rig.clock->sleeps(), secs_ns({0.4}));
}

TEST(HeadUsb, UnplugPrintsEachErrorOnceAndBacksOff) {
  FakeAirGlasses::Options o;
  o.unplug_after_reports = 300;
  AirRig rig(o);
  StopSlot slot;
  rig.clock->on_sleep([&](uint64_t) {
    if (rig.clock->sleeps().size() == 5) slot.stop();
  });
  auto [head, out, err] = rig.run_until_stopped(slot);
  EXPECT_EQ(head.shared().use_count(), 1);
  EXPECT_EQ(out, kAirStatus);
  EXPECT_EQ(err, "[quon][imu-usb] No such device\n[quon][imu-usb] no hay gafas USB\n");
  EXPECT_EQ(rig.clock->sleeps(), secs_ns({0.8, 1.6, 3.2, 5, 5}));
  EXPECT_EQ(rig.glasses->closes(), 1);
  EXPECT_EQ(rig.bus->bus_opens.load(), 6);  // find and open_port for the connection, then one find per attempt
}

// A second connection neither reads the calibration again nor resets the back-off.
TEST(HeadUsb, ReconnectKeepsTheCalibrationAndTheFailureCount) {
  FakeAirGlasses::Options o;
  o.unplug_after_reports = 300;
  AirRig rig(o);
  StopSlot slot;
  rig.clock->on_sleep([&](uint64_t) {
    const size_t n = rig.clock->sleeps().size();
    if (n == 2) rig.glasses->plug();
    if (n == 3) slot.stop();
  });
  auto [head, out, err] = rig.run_until_stopped(slot);
  EXPECT_EQ(out, kAirStatus + kAirStatus);
  EXPECT_EQ(err, "[quon][imu-usb] No such device\n[quon][imu-usb] no hay gafas USB\n[quon][imu-usb] No such device\n");
  EXPECT_EQ(rig.clock->sleeps(), secs_ns({0.8, 1.6, 3.2}));
  EXPECT_EQ(rig.glasses->length_requests(), 1);
  EXPECT_EQ(rig.glasses->stream_on_times().size(), 2u);
  EXPECT_EQ(rig.glasses->closes(), 2);
}

TEST(HeadUsb, StreamOnIsSentOnceMoreWhenNoSampleCameInTheFirstSecond) {
  FakeAirGlasses::Options o;
  o.silent_after_stream_on_ns = 2'500'000'000;
  o.hold_at_report = 50;
  AirRig rig(o);
  HeadOwner head;
  {
    CaptureFd capture_out(1);
    head = rig.spawn();
    ASSERT_TRUE(rig.glasses->wait_held());
    head->stop = true;
    rig.glasses->release();
    ASSERT_TRUE(threads_ended(head));
  }
  const auto times = rig.glasses->stream_on_times();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[1] - times[0], kSec);  // four silent 250 ms reads, then the re-send
}

// Family 2 (XBX): the microcontroller interface gets its start-up thread; the prepare packet that nobody
// answers is counted in the status line, and the stream still runs.
TEST(HeadUsb, FamilyTwoCountsUnansweredStartPacketsAndStartsTheMicrocontroller) {
  FakeAirGlasses::Options o;
  o.hold_at_report = 700;
  AirRig rig(o);
  for (auto& d : rig.bus->devices) d.ids = vorta::profiles::UsbIds{0x3318, 0x0440};
  rig.bus->devices[0].active = quon_io::usb::Configuration{setting(0, {{0x81, kInterrupt}, {0x01, kInterrupt}}),
                                                           setting(1, {{0x82, kInterrupt}, {0x02, kInterrupt}})};
  auto mcu = std::make_shared<ScriptedHid>();
  rig.bus->hid_devices[0].info = {0x3318, 0x0440, 1, "/dev/hidraw1", "XB-1"};
  rig.bus->hid_devices[1].info = {0x3318, 0x0440, 0, "/dev/hidraw0", "XB-1"};
  rig.bus->hid_devices[1].device = mcu;

  std::string out, err;
  std::optional<vorta::fusion::Pose> pose;
  HeadOwner head;
  {
    CaptureFd capture_out(1), capture_err(2);
    head = rig.spawn(Model::XrealXbxA01);
    ASSERT_TRUE(rig.glasses->wait_held());
    ASSERT_TRUE(wait_until([&] { return mcu->closes() == 1; }));
    pose = head->last_pose();
    head->stop = true;
    rig.glasses->release();
    ASSERT_TRUE(threads_ended(head));
    out = capture_out.text();
    err = capture_err.text();
  }
  EXPECT_EQ(out, "[quon][imu-usb] XrealXbxA01 (3318:0440) · stream pedido · 1 sin respuesta\n");
  EXPECT_EQ(err, "[quon][mcu] el arranque no respondió en el paso 1\n");
  EXPECT_TRUE(pose);
  ASSERT_EQ(mcu->packets().size(), 1u);
  EXPECT_EQ(mcu->packets()[0], vorta::hid::mcu_bootstrap_cmds(HidFamily::XrealXbx)[0]);
  EXPECT_EQ(rig.glasses->length_requests(), 1);
}

// Family-5 glasses run their microcontroller start-up, but no IMU family decodes their reports: they stream
// without ever giving a pose.
TEST(HeadUsb, FamilyFiveStartsTheMicrocontrollerAndDecodesNothing) {
  auto clock = std::make_shared<FakeClock>();
  auto bus = std::make_shared<FakeBackend>();
  FakeUsbDevice d;
  d.ids = vorta::profiles::UsbIds{0x35CA, 0x1011};
  d.active = quon_io::usb::Configuration{setting(0, {{0x81, kInterrupt}, {0x01, kInterrupt}}),
                                         setting(1, {{0x82, kInterrupt}, {0x02, kInterrupt}})};
  bus->devices = {d};
  // The IMU's empty reads pass time on a clock of their own: the microcontroller's 1 s deadlines run on the
  // handle's clock, which only the thread of the microcontroller moves here.
  auto imu = std::make_shared<ScriptedHid>(std::make_shared<FakeClock>());
  for (int i = 0; i < 200; ++i)
    imu->queue(vorta::testing::air_report(kSec + static_cast<uint64_t>(i) * 5'000'000, 0, 1, 1, {0, 0, 0}, 1, 1000,
                                          {0, 0, 1000}));
  auto mcu = std::make_shared<ScriptedHid>();
  mcu->respond([](std::span<const uint8_t> p) { return std::vector<Bytes>{Bytes(p.begin(), p.end())}; });
  bus->hid_devices = {{{0x35CA, 0x1011, 0, "/dev/hidraw0", "V1"}, imu, std::nullopt, {}},
                      {{0x35CA, 0x1011, 1, "/dev/hidraw1", "V1"}, mcu, std::nullopt, {}}};
  std::string out, err;
  HeadOwner head;
  {
    CaptureFd capture_out(1), capture_err(2);
    head = Head::spawn(profile_for(Model::VitureOne), std::nullopt, Io{clock, bus});
    ASSERT_TRUE(wait_until([&] { return imu->read_timeouts().size() > 210 && mcu->closes() == 1; }));
    head->stop = true;
    ASSERT_TRUE(threads_ended(head));
    out = capture_out.text();
    err = capture_err.text();
  }
  EXPECT_EQ(out, "[quon][imu-usb] VitureOne (35ca:1011) · stream solo · 0 sin respuesta\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(mcu->packets(), vorta::hid::mcu_bootstrap_cmds(HidFamily::VitureOne));
  EXPECT_FALSE(head->last_pose());
  EXPECT_FALSE(head->alive());
  EXPECT_FALSE(head->display_pose());
}

TEST(HeadUsb, StopDuringAPauseEndsTheThreadWithoutAnotherAttempt) {
  struct Case {
    const char* name;
    std::vector<FakeUsbDevice> devices;
  };
  FakeUsbDevice rokid;  // HID family 6: not the family of the thread's profile
  rokid.ids = vorta::profiles::UsbIds{0x04D2, 0x162B};
  rokid.active = quon_io::usb::Configuration{};
  const Case cases[] = {{"no glasses", {}}, {"glasses of another family", {rokid}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    auto bus = std::make_shared<FakeBackend>();
    bus->devices = c.devices;
    StopSlot slot;
    clock->on_sleep([&](uint64_t) { slot.stop(); });
    std::string err;
    HeadOwner head;
    {
      CaptureFd capture_err(2);
      head = Head::spawn(profile_for(Model::XrealAir), std::nullopt, Io{clock, bus});
      slot.flag = &head->stop;
      threads_ended(head);
      err = capture_err.text();
    }
    EXPECT_EQ(head.shared().use_count(), 1);
    EXPECT_EQ(err, "[quon][imu-usb] no hay gafas USB\n");
    EXPECT_EQ(clock->sleeps(), secs_ns({0.8}));
    EXPECT_EQ(bus->bus_opens.load(), 1);
  }
}

TEST(Head, WithoutAnImuNoThreadStartsAndNothingIsAnswered) {
  auto clock = std::make_shared<FakeClock>();
  auto bus = std::make_shared<FakeBackend>();
  auto head = Head::spawn(profile_for(Model::VitureLumaUltra), std::nullopt, Io{clock, bus});
  EXPECT_EQ(head.shared().use_count(), 1);  // a thread would hold a reference from the start
  EXPECT_FALSE(head->alive());
  EXPECT_FALSE(head->display_pose());
  EXPECT_FALSE(head->last_pose());
  EXPECT_FALSE(head->focal());
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(bus->bus_opens.load(), 0);
}

TEST(Head, ReconnectPauses) {
  const std::pair<int32_t, double> cases[] = {{-3, 0.4}, {0, 0.4}, {1, 0.8},  {2, 1.6},
                                              {3, 3.2},  {4, 5.0}, {30, 5.0}, {INT32_MAX, 5.0}};
  for (const auto& [failures, secs] : cases)
    EXPECT_EQ(quon_io::head::reconnect_pause_ns(failures), secs_ns({secs})[0]) << failures;
}

// A head without threads whose tracker the test feeds itself, as a USB thread would.
struct FedHead {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  HeadOwner head =
      Head::spawn(profile_for(Model::EpsonMoverioBt40), std::nullopt, Io{clock, std::make_shared<FakeBackend>()});
  vorta::testing::ImuSim sim{{}};

  void feed(double seconds, std::array<double, 3> rate = {}) {
    const int n = static_cast<int>(seconds * 256);
    head->tracker.with([&](HeadTracker& t) {
      for (int i = 0; i < n; ++i) t.process(sim.next_imu(rate));
    });
  }
};

TEST(Head, DisplayPoseFrameIntervalsAndSampleAge) {
  FedHead f;
  EXPECT_FALSE(f.head->display_pose());  // no pose yet
  f.feed(3);
  f.clock->advance_ns(kSec);
  f.head->last_sample_ns = f.head->elapsed_ns();
  f.clock->advance_ns(7'000'000);

  HeadTracker ref = f.head->tracker.with([](HeadTracker& t) { return t; });
  ASSERT_TRUE(ref.last_pose);
  auto expect_frame = [&](float dt) {
    const float age = std::fmin(static_cast<float>(f.head->elapsed_ns() - f.head->last_sample_ns.load()) / 1e9f, 0.1f);
    const auto want = ref.anchor.step(*ref.last_pose, dt, 0.018f, age);
    const auto got = f.head->display_pose();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << dt;
  };
  // The call above came at time 0 and left the display time at 0 ("never"): this one is still the first.
  expect_frame(1.0f / 60.0f);
  f.clock->advance_ns(1'000);
  expect_frame(1e-4f);  // 1 µs apart
  f.clock->advance_ns(2 * kSec);
  expect_frame(0.1f);  // 2 s apart
  f.clock->advance_ns(20'000'000);
  expect_frame(0.02f);
}

TEST(Head, AliveForHalfASecondAfterASample) {
  FedHead f;
  EXPECT_FALSE(f.head->alive());
  f.clock->advance_ns(3 * kSec);
  f.head->last_sample_ns = f.head->elapsed_ns();
  EXPECT_TRUE(f.head->alive());
  f.clock->advance_ns(kSec / 2 - 1);
  EXPECT_TRUE(f.head->alive());
  f.clock->advance_ns(1);
  EXPECT_FALSE(f.head->alive());
}

TEST(Head, FollowModeAndRecentre) {
  FedHead f;
  f.feed(3);
  f.feed(1, {0, 0.5, 0});  // turn about y
  const auto before = f.head->last_pose();
  ASSERT_TRUE(before);
  EXPECT_GT(std::fabs(before->yaw), 10.0f);
  f.head->recenter();
  const auto after = f.head->last_pose();
  ASSERT_TRUE(after);
  EXPECT_NEAR(after->yaw, 0, 1e-3);

  ASSERT_TRUE(f.head->display_pose());
  f.head->set_follow(true);
  f.head->tracker.with([](HeadTracker& t) {
    EXPECT_EQ(t.anchor.mode, vorta::anchor::Mode::Follow);
    EXPECT_FALSE(t.anchor.yaw_filter.initialized);
    EXPECT_FALSE(t.anchor.follow.initialized);
  });
  ASSERT_TRUE(f.head->display_pose());
  f.head->set_follow(false);
  f.head->tracker.with([](HeadTracker& t) {
    EXPECT_EQ(t.anchor.mode, vorta::anchor::Mode::Hold);
    EXPECT_FALSE(t.anchor.follow.initialized);
  });
}

TEST(HeadMemory, SavedOnlyWithAKeyAndADirectory) {
  TempDir dir;
  auto clock = std::make_shared<FakeClock>();
  const auto profile = profile_for(Model::EpsonMoverioBt40);
  const auto nested = dir.path / "datos" / "gafas";

  auto no_dir = Head::spawn(profile, std::nullopt, Io{clock, std::make_shared<FakeBackend>()});
  no_dir->device_key.with([](auto& k) { k = "AB-12:cd"; });
  no_dir->tracker.with([](HeadTracker& t) { t.tracker.bias.restore("AB-12:cd", std::nullopt); });
  no_dir->save_memory();

  auto no_key = Head::spawn(profile, nested, Io{clock, std::make_shared<FakeBackend>()});
  no_key->save_memory();
  EXPECT_FALSE(std::filesystem::exists(dir.path / "datos"));

  // A key but nothing the filter would save (it holds no key yet): still nothing.
  no_key->device_key.with([](auto& k) { k = "AB-12:cd"; });
  no_key->save_memory();
  EXPECT_FALSE(std::filesystem::exists(dir.path / "datos"));

  no_key->tracker.with([](HeadTracker& t) { t.tracker.bias.restore("AB-12:cd", std::nullopt); });
  no_key->save_memory();
  const auto text = base::read_file(nested / "sesgo-AB12cd.txt");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, no_key->tracker.with([](HeadTracker& t) { return *t.tracker.bias.memory(); }));
  EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(nested), {}).size(), 1u);

  // The directory gets the default mode: the umask's, no chmod.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
}

// The owner is the one way to end a head: dropping it saves what the filter learned, then stops the threads.
TEST(HeadMemory, DroppingTheOwnerSavesThenStops) {
  TempDir dir;
  auto clock = std::make_shared<FakeClock>();
  std::shared_ptr<Head> kept;
  {
    auto owner =
        Head::spawn(profile_for(Model::EpsonMoverioBt40), dir.path, Io{clock, std::make_shared<FakeBackend>()});
    owner->device_key.with([](auto& k) { k = "AB-12:cd"; });
    owner->tracker.with([](HeadTracker& t) { t.tracker.bias.restore("AB-12:cd", std::nullopt); });
    kept = owner.shared();
    EXPECT_FALSE(std::filesystem::exists(dir.path / "sesgo-AB12cd.txt"));
    EXPECT_FALSE(kept->stop.load());
  }
  EXPECT_TRUE(kept->stop.load());
  const auto text = base::read_file(dir.path / "sesgo-AB12cd.txt");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kept->tracker.with([](HeadTracker& t) { return *t.tracker.bias.memory(); }));
}

// Saves from several threads while the filter keeps learning, and a reader that keeps reading the file: every
// read is one whole memory line that restores. Written in place, readers would see empty or partial files.
TEST(HeadMemory, ConcurrentSavesNeverLeaveATornFile) {
  TempDir dir;
  FedHead f;
  auto head = Head::spawn(profile_for(Model::EpsonMoverioBt40), dir.path, Io{f.clock, std::make_shared<FakeBackend>()});
  head->device_key.with([](auto& k) { k = "AB-12:cd"; });
  head->tracker.with([](HeadTracker& t) { t.tracker.bias.restore("AB-12:cd", std::nullopt); });
  head->save_memory();
  const auto file = dir.path / "sesgo-AB12cd.txt";

  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  vorta::testing::ImuSim sim({});
  writers.emplace_back([&] {
    for (int i = 0; i < 2000 && !done; ++i) {
      head->tracker.with([&](HeadTracker& t) {
        for (int k = 0; k < 64; ++k) t.process(sim.next_imu({0.01, 0, 0}));
      });
      head->save_memory();
    }
  });
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) head->save_memory();
    });

  int reads = 0, torn = 0;
  for (; reads < 3000; ++reads) {
    const auto text = base::read_file(file);
    ASSERT_TRUE(text) << text.error().message;
    vorta::bias::BiasKalman check;
    if (text->empty() || !check.restore("AB-12:cd", *text)) ++torn;
  }
  done = true;
  for (auto& w : writers) w.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  // No temporary file is left behind.
  EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(dir.path), {}).size(), 1u);
}

// --- the microcontroller thread ---

struct McuCase {
  HidFamily family;
  size_t bootstrap;   // start-up packets
  uint64_t pause_ns;  // keep-alive pause; 0: the thread ends after the start-up
};

// Answers every microcontroller packet the way the family's glasses do.
std::vector<Bytes> mcu_answer(HidFamily family, std::span<const uint8_t> p) {
  if (family == HidFamily::XrealLight) {
    const auto f = vorta::hid::parse_text(p);
    if (!f) return {};
    return {vorta::hid::text_command(static_cast<uint8_t>(f->category + 1), f->command, '0')};
  }
  if (family == HidFamily::XrealXbx) {
    const uint16_t command = static_cast<uint16_t>(p[15] | (p[16] << 8));
    return {vorta::hid::mcu_frame(command)};
  }
  return {Bytes(p.begin(), p.end())};  // VitureOne: the echo carries a good CRC and the same command
}

TEST(McuSession, StartUpThenKeepAliveUntilEnded) {
  const McuCase cases[] = {
      {HidFamily::XrealXbx, 10, 100'000'000}, {HidFamily::XrealLight, 1, 250'000'000}, {HidFamily::VitureOne, 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.family));
    auto clock = std::make_shared<FakeClock>(5 * kSec);
    auto far = std::make_shared<ScriptedHid>();
    far->respond([family = c.family](std::span<const uint8_t> p) { return mcu_answer(family, p); });
    quon_io::usb::Port port(quon_io::usb::Port::Hid{quon_io::testing::fake_hid_device(far), {}});
    std::string err;
    {
      CaptureFd capture_err(2);
      auto session = McuSession::start(std::move(port), c.family, clock);
      ASSERT_TRUE(session);
      if (c.pause_ns != 0) {
        ASSERT_TRUE(clock->wait_for_sleeps(5));
        EXPECT_TRUE(has_thread("quon-mcu"));
        session->end();
      }
      ASSERT_TRUE(wait_until([&] { return far->closes() == 1; }));
      err = capture_err.text();
    }
    EXPECT_EQ(err, "");
    const auto sent = far->packets();
    const auto boot = vorta::hid::mcu_bootstrap_cmds(c.family);
    ASSERT_GE(sent.size(), boot.size());
    EXPECT_EQ(std::vector<Bytes>(sent.begin(), sent.begin() + static_cast<ptrdiff_t>(boot.size())), boot);
    const auto pauses = clock->sleeps();
    if (c.pause_ns == 0) {
      EXPECT_EQ(sent.size(), boot.size());
      EXPECT_TRUE(pauses.empty());
      continue;
    }
    // One keep-alive per pause (the last may have been cut short by the end).
    ASSERT_GE(pauses.size(), 5u);
    EXPECT_GE(sent.size() - boot.size(), pauses.size());
    EXPECT_LE(sent.size() - boot.size(), pauses.size() + 1);
    for (uint64_t p : pauses) EXPECT_EQ(p, c.pause_ns);
    for (size_t i = boot.size(); i < sent.size(); ++i) {
      const auto k = i - boot.size();
      if (c.family == HidFamily::XrealXbx) {
        // The heartbeat carries the nanoseconds since the session started.
        EXPECT_EQ(sent[i], vorta::hid::mcu_heartbeat(k * c.pause_ns)) << k;
      } else {
        EXPECT_EQ(sent[i], vorta::hid::text_command(0x40, 0x4B, 'x')) << k;
      }
    }
  }
}

// A session ended during its start-up (a quick unplug and plug) sends no further start-up packet, so two
// microcontroller threads never share one interface.
TEST(McuSession, EndedDuringStartUpStopsAtOnce) {
  auto clock = std::make_shared<FakeClock>();
  auto far = std::make_shared<ScriptedHid>();
  std::atomic<McuSession*> session_slot{nullptr};
  int seen = 0;
  far->respond([&](std::span<const uint8_t> p) {
    if (++seen == 3) {
      while (session_slot.load() == nullptr) std::this_thread::yield();
      session_slot.load()->end();
    }
    return mcu_answer(HidFamily::XrealXbx, p);
  });
  quon_io::usb::Port port(quon_io::usb::Port::Hid{quon_io::testing::fake_hid_device(far), {}});
  std::string err;
  {
    CaptureFd capture_err(2);
    auto session = McuSession::start(std::move(port), HidFamily::XrealXbx, clock);
    ASSERT_TRUE(session);
    session_slot = &*session;
    ASSERT_TRUE(wait_until([&] { return far->closes() == 1; }));
    err = capture_err.text();
  }
  EXPECT_EQ(err, "");
  const auto boot = vorta::hid::mcu_bootstrap_cmds(HidFamily::XrealXbx);
  ASSERT_GT(boot.size(), 3u);
  EXPECT_EQ(far->packets(), std::vector<Bytes>(boot.begin(), boot.begin() + 3));
  EXPECT_TRUE(clock->sleeps().empty());
}

TEST(McuSession, AStartUpPacketWithoutAnswerEndsTheThread) {
  auto clock = std::make_shared<FakeClock>();
  auto far = std::make_shared<ScriptedHid>(clock);
  int seen = 0;
  far->respond([&](std::span<const uint8_t> p) {
    return ++seen == 3 ? std::vector<Bytes>{vorta::hid::mcu_frame(0x77)} : mcu_answer(HidFamily::XrealXbx, p);
  });
  quon_io::usb::Port port(quon_io::usb::Port::Hid{quon_io::testing::fake_hid_device(far), {}});
  std::string err;
  {
    CaptureFd capture_err(2);
    auto session =
        McuSession::start(std::move(port), HidFamily::XrealXbx, clock);  // kept: ending it would stop the start-up
    ASSERT_TRUE(session);
    ASSERT_TRUE(wait_until([&] { return far->closes() == 1; }));
    err = capture_err.text();
  }
  EXPECT_EQ(err, "[quon][mcu] el arranque no respondió en el paso 3\n");
  EXPECT_EQ(far->packets().size(), 3u);
  // The third exchange read the wrong reply, then waited out the rest of its second.
  EXPECT_EQ(far->read_timeouts().back(), 1000);
  EXPECT_TRUE(clock->sleeps().empty());
}

}  // namespace
