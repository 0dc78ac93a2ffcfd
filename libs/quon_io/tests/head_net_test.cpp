// The head-tracking threads of network-attached glasses ("quon-imu", "quon-config") against the glasses played
// on loopback, with the handle's pauses taken on a fake clock.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/file.hpp"
#include "base/testing/fake_clock.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "quon_io/head.hpp"
#include "quon_io/testing/fake_net_glasses.hpp"
#include "quon_io/testing/fake_usb.hpp"
#include "vorta/bias.hpp"
#include "vorta/testing/imu_reports.hpp"

namespace {

using namespace std::chrono_literals;
using base::testing::FakeClock;
using quon_io::head::Head;
using quon_io::head::HeadOwner;
using quon_io::head::Io;
using quon_io::testing::answer_requests;
using quon_io::testing::Bytes;
using quon_io::testing::FakeBackend;
using quon_io::testing::FakeNetGlasses;
using quon_io::testing::Peer;
using quon_io::testing::reply_frame;
using quon_io::testing::text_payload;
using quon_io::testing::wait_until;
using vorta::head_tracker::HeadTracker;

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kNetSec = 1'000 * kMs;
const std::string kKey = "QX-77:ab";

std::string net_fixture(const char* name) {
  auto text = base::read_file(std::filesystem::path(QUON_FIXTURES) / name);
  if (!text) std::abort();
  return *text;
}

// A calibration whose display record is good, without a serial number or a camera.
const std::string kNoSerial = R"({
  "display": {"k_left_display": [900, 0, 960, 0, 901, 540, 0, 0, 1], "resolution": [1920, 1080]},
  "IMU": {"device_1": {"gyro_bias": [0.001, 0.001, 0.001]}}
})";

struct NetTempDir {
  std::filesystem::path path;
  NetTempDir() {
    static std::atomic<int> n{0};
    path = std::filesystem::temp_directory_path() /
           ("quon-head-net-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path);
  }
  ~NetTempDir() { std::filesystem::remove_all(path); }
};

bool net_has_thread(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const auto comm = base::read_file(task.path() / "comm");
    if (comm && base::trim(*comm) == name) return true;
  }
  return false;
}

// Whether the thread called `name` is blocked in a receive (the kernel shows the system call it waits in).
bool waits_in_receive(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const auto comm = base::read_file(task.path() / "comm");
    if (!comm || base::trim(*comm) != name) continue;
    const auto call = base::read_file(task.path() / "syscall");
    if (call && call->starts_with(std::to_string(SYS_recvfrom) + " ")) return true;
  }
  return false;
}

std::vector<double> secs(std::initializer_list<double> s) { return s; }

// Glasses on loopback, a handle over them with a fake clock, and the clock's pauses by the thread that took them.
struct NetRig {
  FakeNetGlasses glasses;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  NetTempDir dir;
  HeadOwner head;
  std::atomic<std::atomic<bool>*> stop_flag{nullptr};

  std::mutex mu;
  std::map<std::string, std::vector<uint64_t>> sleeps;
  // Called after each pause with the thread's name and its number of pauses so far.
  std::function<void(const std::string&, size_t)> after_sleep;

  NetRig() {
    clock->on_sleep([this](uint64_t ns) {
      const std::string& name = base::thread_name();
      size_t n;
      {
        std::lock_guard lock(mu);
        sleeps[name].push_back(ns);
        n = sleeps[name].size();
      }
      if (after_sleep) after_sleep(name, n);
    });
  }

  std::vector<double> pauses(const std::string& thread) {
    std::lock_guard lock(mu);
    std::vector<double> out;
    for (uint64_t ns : sleeps[thread]) out.push_back(static_cast<double>(ns) / 1e9);
    return out;
  }

  // Sets the handle's stop flag from any thread, once spawn has answered.
  void stop() {
    while (stop_flag.load() == nullptr) std::this_thread::yield();
    stop_flag.load()->store(true);
  }

  // The control service answers every request with the calibration `json`.
  void answer_calibration(const std::string& json) {
    const Bytes reply = reply_frame(text_payload(json));
    glasses.control.set_handler(answer_requests([reply](const Bytes&) { return std::optional<Bytes>(reply); }));
  }

  // The IMU service accepts and never sends.
  void silent_imu() {
    glasses.imu.set_handler([](Peer& p) { p.read_to_end(); });
  }

  void spawn() {
    head = Head::spawn(glasses.profile(), dir.path, Io{clock, std::make_shared<FakeBackend>()});
    stop_flag = &head->stop;
  }

  // Stops the handle and takes the glasses away, so no thread waits on a socket; true once every thread is gone.
  bool end() {
    head->stop = true;
    glasses.imu.shutdown();
    glasses.control.shutdown();
    return wait_until([&] { return head.shared().use_count() == 1; });
  }

  ~NetRig() {
    if (head && head.shared().use_count() > 1) {
      end();
    }
  }
};

// The IMU service writes what the test hands it and ends the stream when the test lets go of `tx`.
struct ImuFeed {
  std::optional<base::Sender<Bytes>> tx;
  quon_io::testing::LoopbackService::Handler handler() {
    auto [sender, receiver] = base::channel<Bytes>();
    tx.emplace(std::move(sender));
    auto rx = std::make_shared<base::Receiver<Bytes>>(std::move(receiver));
    return [rx](Peer& p) {
      while (auto chunk = rx->recv())
        if (!p.write(*chunk)) return;
    };
  }
};

Bytes frame(uint64_t t_ns, uint8_t lead = 0x28, uint32_t kind = 11) {
  return vorta::testing::net_frame(lead, t_ns, kind, {0.001f, -0.002f, 0.0f}, {0.0f, 9.81f, 0.0f}, 31.5f);
}

uint32_t samples_seen(Head& head) {
  return head.tracker.with([](HeadTracker& t) { return t.tracker.start_count; });
}

// Frames cut at awkward places (inside the 6-byte head, just after it, inside the body, one byte short) reach
// the tracker whole and each once; bytes that start no frame and frames of another kind are skipped. A minute on
// the clock saves the memory; the glasses closing the stream gives the 0.4 s pause.
TEST(HeadNet, FramesSplitAcrossReceivesAreKeptAndCompleted) {
  NetRig rig;
  rig.answer_calibration(net_fixture("net_calibration.json"));
  ImuFeed feed;
  rig.glasses.imu.set_handler(feed.handler());
  rig.spawn();
  ASSERT_TRUE(wait_until([&] { return rig.head->calibrated.load(); }));

  // Eight good frames with junk after the third and a frame of another kind after the fifth.
  Bytes stream;
  std::vector<size_t> starts;  // where each good frame starts
  for (uint64_t k = 0; k < 8; ++k) {
    starts.push_back(stream.size());
    const Bytes f = frame(kNetSec + k * 5 * kMs, k % 2 ? 0x27 : 0x28);
    stream.insert(stream.end(), f.begin(), f.end());
    if (k == 2) stream.insert(stream.end(), {0x00, 0x28, 0x36, 0x00, 0x00, 0x01});
    if (k == 4) {
      const Bytes other = frame(kNetSec + 22 * kMs, 0x28, 12);
      stream.insert(stream.end(), other.begin(), other.end());
    }
  }
  // Chunk k completes good frame k and stops `cut[k]` bytes into the next one's head or body.
  const size_t cut[] = {1, 2, 5, 6, 7, 70, 133};
  size_t sent = 0;
  for (size_t k = 0; k < std::size(cut); ++k) {
    SCOPED_TRACE(k);
    const size_t end = starts[k + 1] + cut[k];
    rig.clock->advance_ns(kMs);
    const uint64_t at = rig.head->elapsed_ns();
    feed.tx->send(Bytes(stream.begin() + static_cast<ptrdiff_t>(sent), stream.begin() + static_cast<ptrdiff_t>(end)));
    sent = end;
    ASSERT_TRUE(wait_until([&] { return samples_seen(*rig.head) >= k + 1 && rig.head->last_sample_ns == at; }));
    EXPECT_EQ(samples_seen(*rig.head), k + 1);
  }
  feed.tx->send(Bytes(stream.begin() + static_cast<ptrdiff_t>(sent), stream.end()));
  ASSERT_TRUE(wait_until([&] { return samples_seen(*rig.head) == 8; }));
  EXPECT_TRUE(wait_until([] { return net_has_thread("quon-imu"); }));
  EXPECT_FALSE(rig.head->last_pose());  // still averaging gravity at start-up

  // Past the start-up: poses; a minute after the connection opened, the memory is saved.
  const auto memory = quon_io::usb::memory_file_name(rig.dir.path, kKey);
  EXPECT_FALSE(std::filesystem::exists(memory));
  rig.clock->advance_ns(60 * kNetSec);
  Bytes more;
  for (uint64_t k = 8; k < 600; ++k) {
    const Bytes f = frame(kNetSec + k * 5 * kMs);
    more.insert(more.end(), f.begin(), f.end());
  }
  feed.tx->send(more);
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(memory) && rig.head->last_pose(); }));
  EXPECT_TRUE(rig.head->alive());

  rig.head->stop = true;
  feed.tx.reset();  // the glasses close the stream
  ASSERT_TRUE(wait_until([&] { return rig.head.shared().use_count() == 1; }));
  EXPECT_EQ(rig.pauses("quon-imu"), secs({0.4}));
  EXPECT_EQ(rig.pauses("quon-config"), secs({}));
  EXPECT_EQ(rig.glasses.imu.accepted(), 1);
}

TEST(HeadNet, ReconnectPauses) {
  const struct {
    const char* name;
    bool refuse;  // else the glasses accept and close at once
    std::vector<double> pauses;
  } cases[] = {
      {"refused", true, {0.8, 1.6, 3.2, 5, 5, 5}},
      {"closed by the glasses", false, {0.4, 0.4, 0.4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetRig rig;
    rig.answer_calibration(net_fixture("net_calibration.json"));
    if (c.refuse) rig.glasses.imu.shutdown();
    rig.after_sleep = [&](const std::string& thread, size_t n) {
      if (thread == "quon-imu" && n == c.pauses.size()) rig.stop();
    };
    rig.spawn();
    ASSERT_TRUE(wait_until([&] { return rig.head.shared().use_count() == 1; }));
    EXPECT_EQ(rig.pauses("quon-imu"), c.pauses);
    EXPECT_EQ(rig.glasses.imu.accepted(), c.refuse ? 0 : static_cast<int>(c.pauses.size()));
  }
}

// A stream that goes silent fails after the 2 s receive time-out, and a stop set while the thread waits in that
// receive is honoured right after it: one connection, one pause for one failure.
TEST(HeadNet, StopIsHonouredWithinTheReceiveTimeout) {
  NetRig rig;
  rig.answer_calibration(net_fixture("net_calibration.json"));
  rig.silent_imu();
  const auto began = std::chrono::steady_clock::now();
  rig.spawn();
  ASSERT_TRUE(wait_until([&] { return waits_in_receive("quon-imu"); }));
  rig.head->stop = true;
  ASSERT_TRUE(wait_until([&] { return rig.head.shared().use_count() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1900ms);  // the receive waited for its time-out
  EXPECT_EQ(rig.pauses("quon-imu"), secs({0.8}));
  EXPECT_EQ(rig.glasses.imu.accepted(), 1);
}

// The service drops the first request and answers the second without a usable record; the third answer is
// applied after pauses of 0.4 and 0.8 s: focal lengths, calibration, the memory saved for the serial number,
// the device key; then the thread ends.
TEST(HeadNet, CalibrationAppliedOnTheThirdTryRestoresTheMemory) {
  NetRig rig;
  rig.silent_imu();
  vorta::bias::BiasKalman saved;
  saved.restore(kKey, std::nullopt);
  ASSERT_TRUE(base::write_file_atomic(quon_io::usb::memory_file_name(rig.dir.path, kKey), *saved.memory()));

  std::atomic<int> tries{0};
  const Bytes good = reply_frame(text_payload(net_fixture("net_calibration.json")));
  const Bytes unusable = reply_frame(text_payload(R"({"FSN": "QX-77:ab", "display": {}})"));
  rig.glasses.control.set_handler([&](Peer& p) {
    const auto request = p.read_exact(12);
    if (!request) return;
    const int n = ++tries;
    if (n == 2) p.write(unusable);
    if (n >= 3) p.write(good);
  });
  rig.spawn();
  ASSERT_TRUE(wait_until([&] { return rig.head->calibrated.load(); }));
  ASSERT_TRUE(wait_until([&] { return !net_has_thread("quon-config"); }));
  EXPECT_EQ(tries.load(), 3);
  EXPECT_EQ(rig.pauses("quon-config"), secs({0.4, 0.8}));
  EXPECT_EQ(rig.head->focal(), (Head::Focal{1180.5f, 1182.75f}));
  EXPECT_EQ(rig.head->device_key.with([](auto& k) { return k; }), kKey);
  rig.head->tracker.with([&](HeadTracker& t) {
    EXPECT_EQ(t.tracker.bias.device_key(), kKey);
    EXPECT_TRUE(t.tracker.bias.restored());  // merged from the file, not only keyed
    EXPECT_EQ(t.tracker.bias.base().kind, vorta::bias::BaseKind::Constant);
  });
  EXPECT_TRUE(rig.end());
}

// No serial number: the calibration is applied, but no memory is restored and the device key stays absent, so
// nothing is ever saved. A missing camera record does not matter.
TEST(HeadNet, WithoutASerialNumberNothingIsRestored) {
  NetRig rig;
  rig.silent_imu();
  rig.answer_calibration(kNoSerial);
  rig.spawn();
  ASSERT_TRUE(wait_until([&] { return rig.head->calibrated.load(); }));
  EXPECT_EQ(rig.head->focal(), (Head::Focal{900.0f, 901.0f}));
  EXPECT_EQ(rig.head->device_key.with([](auto& k) { return k; }), std::nullopt);
  rig.head->tracker.with([&](HeadTracker& t) {
    EXPECT_EQ(t.tracker.bias.device_key(), std::nullopt);
    EXPECT_FALSE(t.tracker.bias.restored());
    EXPECT_EQ(t.tracker.bias.base().kind, vorta::bias::BaseKind::Constant);
  });
  rig.head->save_memory();
  EXPECT_FALSE(std::filesystem::exists(rig.dir.path));
  EXPECT_EQ(rig.pauses("quon-config"), secs({}));
  EXPECT_TRUE(rig.end());
}

// Six failed tries add one step to the back-off; the stop set during a round is seen only after the round.
TEST(HeadNet, SixFailedFetchesAddOneBackOffStep) {
  NetRig rig;
  rig.silent_imu();
  rig.glasses.control.shutdown();
  rig.after_sleep = [&](const std::string& thread, size_t n) {
    if (thread == "quon-config" && n == 8) rig.stop();
  };
  rig.spawn();
  ASSERT_TRUE(wait_until([&] { return !net_has_thread("quon-config") && rig.pauses("quon-config").size() >= 8; }));
  EXPECT_EQ(rig.pauses("quon-config"), secs({0.4, 0.8, 1.2, 1.6, 2.0, 2.4, 0.8, 0.4, 0.8, 1.2, 1.6, 2.0, 2.4, 1.6}));
  EXPECT_FALSE(rig.head->calibrated.load());
  EXPECT_FALSE(rig.head->focal());
  EXPECT_TRUE(rig.end());
}

}  // namespace
