/*
 * Drives the phone link against a fake application and checks what comes out of it: pairing
 * status, emitted payloads, keep-awake calls, log lines, crash reports and the monitor manager's
 * state. Host events enter on a separate thread and have their direct effects at once, while work
 * meant for the main thread stays queued until fake.pump() runs it. Many tests therefore check
 * pending_jobs first and the manager after the pump. The monitor tests turn this round: a second
 * thread makes the phone's requests while the test thread pumps or deliberately does not. The last
 * test needs no application and reads paired phones from a trust store in a temporary directory.
 */
#include "phone/remote.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/testing/fake_clock.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/until.hpp"
#include "base/thread.hpp"
#include "phone/mocap.hpp"
#include "phone/pcvr.hpp"
#include "phone/remote_platform.hpp"
#include "quon_os/testing/fake_camera.hpp"
#include "quon_remote/testing/fake_platform.hpp"
#include "quon_remote_net/trust.hpp"
#include "quon_render/testing/fake_ports.hpp"
#include "space/monitor_list.hpp"
#include "space/space.hpp"
#include "store/payloads.hpp"
#include "store/settings.hpp"
#include "testing/fake_app.hpp"

namespace {

namespace space = quon_app_lib::space;
namespace remote = quon_app_lib::remote;
namespace host = quon_remote_net::host;
namespace platform = quon_remote::platform;
namespace mocap = quon_app_lib::mocap;
namespace mocap_msg = vorta::mocap;
using quon_app_lib::AppHandle;
using quon_app_lib::payloads::PairingStatus;
using quon_app_lib::testing::FakeApp;
using quon_app_lib::testing::Request;
using quon_render::monitors::Phone;

using base::testing::until;

// The machine of the glasses space: virtual displays numbered from 100, all bounds 1280 x 720.
struct Rig {
  quon_render::testing::FakeDisplays displays;
  // Guards log, next and the edits that create makes to displays, since the primitives may be
  // called from a thread other than the one reading the log.
  std::mutex mu;
  std::vector<std::string> log;
  uint32_t next = 100;

  space::Machine machine() {
    space::Machine m;
    m.primitives.create = [this](uint32_t w, uint32_t h, bool, uint32_t, std::string_view name) {
      std::lock_guard lock(mu);
      const uint32_t id = next++;
      log.push_back("create " + std::to_string(w) + "x" + std::to_string(h) + " " + std::string(name));
      displays.entries.push_back({id, false});
      // Spacing by id keeps displays from overlapping: display 100 begins at x = 1000000 and 101
      // at 1010000, far more than the 1280 either one takes.
      displays.bounds[id] = quon_render::port::Bounds{10000.0 * id, 0, double(w), double(h)};
      return std::optional<uint32_t>(id);
    };
    m.primitives.enable = [](uint32_t, bool) { return true; };
    m.primitives.set_mode = [this](uint32_t id, uint32_t w, uint32_t h, bool, uint32_t) {
      std::lock_guard lock(mu);
      log.push_back("set_mode " + std::to_string(id) + " " + std::to_string(w) + "x" + std::to_string(h));
      return true;
    };
    // Only the call is recorded; the display stays in entries and bounds.
    m.primitives.destroy = [this](uint32_t id) {
      std::lock_guard lock(mu);
      log.push_back("destroy " + std::to_string(id));
    };
    m.displays = displays.port();
    m.ensure_mode = [](uint32_t, uint32_t, uint32_t, bool) { return 1; };
    // The callback is dropped, so this machine reports no reconfiguration by itself.
    m.install_reconfigure = [](std::function<void()>) { return true; };
    // The job is dropped too: work the space code hands to spawn does not run in these tests.
    m.spawn = [](std::function<void()>) {};
    m.clock = std::make_shared<base::testing::FakeClock>();
    return m;
  }
  // Empties the log as it returns it, so each check sees only the calls made since the previous
  // one.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(log, {});
  }
};

// Owned copies of a record's fields, readable after the sink has returned.
struct Logged {
  base::logger::Level level;
  std::string target;
  std::string text;
};

// The application with the phone link's managed states, a fake glasses-space machine and recording services.
class PhoneLink : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.add_window("main");
    app.manage_new<quon_app_lib::settings::Store>(quon_app_lib::settings::Settings{});
    app.manage_new<remote::Remote>();
    app.manage_new<quon_app_lib::pcvr::State>();
    app.manage_new<mocap::State>();
    app.manage<space::Machine>(std::make_shared<space::Machine>(rig.machine()));
    auto s = std::make_shared<remote::Services>();
    // Runs when the service is called, so a test can set port right up to remote::start. It keeps
    // the data under the fake root and turns the announcement off, which leaves the real network
    // out of the tests.
    s->config = [this] {
      host::HostConfig c = remote::host_config();
      c.dir = fake.root() / "remote";
      c.port = port;
      c.announce = false;
      return c;
    };
    s->platform = [this] { return inner; };
    s->keep_awake = [this](bool on) {
      std::lock_guard lock(mu);
      awake.push_back(on);
    };
    // The first number of the Phone that the manager stores: with a budget of 5, the streaming
    // test expects Phone{2, 5}.
    s->own_displays = [] { return uint64_t{2}; };
    s->report = [this](std::string_view text) {
      std::lock_guard lock(mu);
      reports.emplace_back(text);
    };
    s->mocap_env = [this](const AppHandle&) { return mocap_env; };
    app.manage<remote::Services>(s);
    // Log lines come from several threads, the host's included, so the list is filled under mu.
    // The sink holds this and must be removed before the fixture goes.
    base::logger::set_sink([this](const base::logger::Record& r) {
      std::lock_guard lock(mu);
      logged.push_back({r.level, std::string(r.target), std::string(r.text)});
    });
  }
  void TearDown() override {
    // Stopping comes first because it may post a last step, which the pump then runs while the
    // fixture's members still exist. The sink and the level belong to the whole process, and one
    // test lowers the level, so both are put back for the next test.
    remote::stop(app);
    fake.pump();  // posted steps hold the application
    base::logger::set_sink({});
    base::logger::set_max_level(base::logger::Level::Info);
  }

  // The host's side: one event on a thread named as the host's.
  void host_says(host::HostEvent e) {
    // Joining before returning makes the handler's direct effects visible to the next line and
    // keeps the captured reference to e valid. Whatever the handler posts to the main thread is
    // still queued.
    std::thread t = base::spawn_named_joinable("quon-host", [&] { remote::on_host_event(app, std::move(e)); });
    t.join();
  }
  static host::Connected connected(std::string name, uint8_t max = 5) {
    return host::Connected{std::move(name), max, asio::ip::make_address("192.168.1.20"), std::nullopt};
  }

  PairingStatus status() { return quon_app_lib::remote_state_snapshot(app.state<remote::Remote>()); }
  std::vector<std::string> payloads_of(const std::string& name) {
    // Reads without draining, so a count covers everything since the last take_emitted. Tests that
    // want only later payloads drain first.
    std::vector<std::string> out;
    for (const auto& e : fake.emitted())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  std::vector<bool> awake_calls() {
    std::lock_guard lock(mu);
    return awake;
  }
  std::vector<Logged> lines() {
    std::lock_guard lock(mu);
    return logged;
  }
  // Empty until something is reported. In these tests a PcVr event leaves 1 and the end of
  // streaming mode leaves 2.
  std::optional<uint8_t> pcvr_value() {
    auto& s = app.state<quon_app_lib::pcvr::State>();
    std::lock_guard lock(s.mu);
    return s.reported;
  }
  // The temporary lock lives to the end of the expression, long enough for phone to be copied out.
  std::optional<Phone> manager_phone() { return space::lock_space(app)->monitors.phone; }
  // Sets the stored flag as a run that paused Universal Control would leave it, so a test can see
  // whether the end of streaming mode clears it.
  void hold_universal_control() {
    quon_app_lib::settings::update(app, [](auto& s) { s.restore.universal_control = true; });
  }
  bool universal_control_held() { return quon_app_lib::settings::current(app).restore.universal_control; }

  // Declared before app, whose initializer calls fake.handle().
  FakeApp fake;
  AppHandle app = fake.handle();
  Rig rig;
  uint16_t port = 0;
  // The platform service hands out copies of this pointer, so a use_count of 1 means that nobody
  // but the fixture holds the platform any more.
  std::shared_ptr<platform::Platform> inner = std::make_shared<quon_remote::testing::FakePlatform>();
  // Null unless a test sets it before sending MocapStarted.
  std::shared_ptr<const mocap::Env> mocap_env;
  std::mutex mu;
  std::vector<bool> awake;
  std::vector<std::string> reports;
  std::vector<Logged> logged;
};

TEST_F(PhoneLink, PairingCodesBringTheWindowForward) {
  host_says(host::PairRequest{"Ana", "123 456"});
  // The second request takes the place of the first in the status, yet each one publishes and
  // raises the window, which gives show, focus, show, focus.
  host_says(host::PairRequest{"Beto", "654 321"});
  EXPECT_EQ(status().asking, "Beto");
  EXPECT_EQ(status().code, "654 321");
  const auto published = payloads_of("quon://remote");
  ASSERT_EQ(published.size(), 2u);
  EXPECT_NE(published[0].find("\"asking\":\"Ana\""), std::string::npos) << published[0];
  EXPECT_NE(published[1].find("\"code\":\"654 321\""), std::string::npos) << published[1];
  const std::vector<Request> forward = {{"main", "show"}, {"main", "focus"}};
  std::vector<Request> twice = forward;
  twice.insert(twice.end(), forward.begin(), forward.end());
  EXPECT_EQ(fake.requests(), twice);

  // Both ends of a pairing clear the code, and only the code.
  for (host::HostEvent end : {host::HostEvent(host::PairingOver{}), host::HostEvent(host::Paired{"Beto"})}) {
    // A code is set in each round so that the end event has something to clear. Comparing with a
    // default status also catches any other field left behind.
    host_says(host::PairRequest{"Ana", "111 111"});
    host_says(std::move(end));
    EXPECT_EQ(status(), PairingStatus{});
  }
  EXPECT_EQ(fake.pending_jobs(), 0u);
}

TEST_F(PhoneLink, StreamingModeRunsFromTheFirstPhoneToTheLast) {
  hold_universal_control();  // left paused by an earlier run
  // Drops what setting the flag has emitted, leaving only the payloads of the connections.
  fake.take_emitted();
  host_says(connected("Ana", 5));
  host_says(connected("Beto", 3));
  EXPECT_EQ(status().connected, (std::vector<std::string>{"Ana", "Beto"}));
  EXPECT_EQ(payloads_of("quon://pcvr"), (std::vector<std::string>(2, R"({"kind":"unsupported"})")));
  EXPECT_EQ(pcvr_value(), std::nullopt);  // a connection reports no PC-VR state
  EXPECT_EQ(awake_calls(), std::vector<bool>{true});
  EXPECT_EQ(fake.pending_jobs(), 1u);  // one PhoneStarted, with the first phone's budget
  fake.pump();
  // The 5 is Ana's, the first phone's. Beto's 3 came while streaming mode was already on and
  // changed nothing.
  EXPECT_EQ(manager_phone(), (Phone{2, 5}));

  // One phone remains, so this leave only shortens the list: no job is posted, keep-awake stays on
  // and the flag stays held.
  host_says(host::Disconnected{"Ana"});
  EXPECT_EQ(status().connected, std::vector<std::string>{"Beto"});
  EXPECT_EQ(fake.pending_jobs(), 0u);
  EXPECT_EQ(awake_calls(), std::vector<bool>{true});
  EXPECT_TRUE(universal_control_held());

  fake.take_emitted();
  host_says(host::Disconnected{"Beto"});
  EXPECT_TRUE(status().connected.empty());
  EXPECT_EQ(awake_calls(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(universal_control_held());
  // The order is checked as well: the shortened list goes out before the settings that release
  // Universal Control.
  EXPECT_EQ(fake.emitted_names(), (std::vector<std::string>{"quon://remote", "quon://settings"}));
  EXPECT_EQ(pcvr_value(), 2);
  EXPECT_EQ(fake.pending_jobs(), 1u);
  fake.pump();
  EXPECT_EQ(manager_phone(), std::nullopt);  // PhoneStopped
  bool given_back = false;
  for (const auto& l : lines()) given_back |= l.text == "Universal Control devuelto";
  EXPECT_TRUE(given_back);
}

TEST_F(PhoneLink, NamesAreListedPerConnection) {
  host_says(connected("Ana"));
  // Connections are not merged by name: two with the same name give two entries, and each leave
  // below takes out one of them.
  host_says(connected("Ana"));
  EXPECT_EQ(status().connected, (std::vector<std::string>{"Ana", "Ana"}));
  // Runs the queued PhoneStarted, so the job counts that follow belong to the leaves alone.
  fake.pump();

  // An unknown name leaves: only a publication.
  fake.take_emitted();
  host_says(host::Disconnected{"Zoe"});
  EXPECT_EQ(fake.emitted_names(), std::vector<std::string>{"quon://remote"});
  EXPECT_EQ(status().connected.size(), 2u);
  EXPECT_EQ(fake.pending_jobs(), 0u);
  EXPECT_EQ(awake_calls(), std::vector<bool>{true});

  host_says(host::Disconnected{"Ana"});
  EXPECT_EQ(status().connected, std::vector<std::string>{"Ana"});
  host_says(host::Disconnected{"Ana"});
  // The one job is PhoneStopped, posted only when the second Ana has left.
  EXPECT_EQ(fake.pump(), 1u);
  EXPECT_EQ(awake_calls(), (std::vector<bool>{true, false}));

  // A leave with the list empty ends streaming mode again.
  hold_universal_control();
  // The flag was set again just before, so finding it cleared shows that the release really ran a
  // second time. Keep-awake gets another false for the same reason: an empty list is enough, even
  // if no phone was there to remove.
  host_says(host::Disconnected{"Ana"});
  EXPECT_EQ(fake.pump(), 1u);
  EXPECT_EQ(manager_phone(), std::nullopt);
  EXPECT_EQ(awake_calls(), (std::vector<bool>{true, false, false}));
  EXPECT_FALSE(universal_control_held());
}

TEST_F(PhoneLink, ListeningClearsTheErrorAndStreamingDisplaysAreIgnored) {
  {
    // The error is planted straight into the state under its mutex. The block ends the lock before
    // host_says waits for a thread that works on the same status.
    auto& r = app.state<remote::Remote>();
    std::lock_guard lock(r.status_mu);
    r.status.error = "no se pudo abrir el puerto";
  }
  host_says(host::DisplayStreaming{7, 1280, 720, platform::Codec::H264});
  EXPECT_TRUE(fake.emitted().empty());
  host_says(host::Listening{"ab:cd", 47820});
  EXPECT_EQ(status().error, std::nullopt);
  EXPECT_EQ(payloads_of("quon://remote").size(), 1u);
}

// Whether phones find the computer follows the host's word on its announcement; stopping the link forgets it.
TEST_F(PhoneLink, TheAnnouncementReachesThePairingStatus) {
  using quon_remote_net::announce::State;
  host_says(host::Announced{State::NoDaemon, "Daemon not running"});
  EXPECT_EQ(status().announce, State::NoDaemon);
  host_says(host::Announced{State::Registered, ""});
  EXPECT_EQ(status().announce, State::Registered);
  const auto published = payloads_of("quon://remote");
  ASSERT_EQ(published.size(), 2u);
  EXPECT_NE(published[0].find(R"("announce":"noDaemon")"), std::string::npos) << published[0];
  EXPECT_NE(published[1].find(R"("announce":"registered")"), std::string::npos) << published[1];
  // No host was started in this test; stop resets the status all the same.
  remote::stop(app);
  EXPECT_EQ(status().announce, std::nullopt);
}

// Texts from the phone reach the log and the crash report escaped; the status keeps them as they came.
TEST_F(PhoneLink, PhoneTextsAreEscapedForTheLogAndTheReport) {
  // A line break and quotes would split or confuse a log line if written raw. The status below
  // must still hold this exact text.
  const std::string name = "Ana\n\"x\"";
  host_says(host::PcVr{name, "v20.1\tbeta", asio::ip::make_address("10.0.0.7"), std::nullopt});
  EXPECT_EQ(pcvr_value(), 1);
  host_says(host::Error{"no se pudo crear el monitor: " + name});
  host_says(connected(name));
  EXPECT_EQ(status().connected, std::vector<std::string>{name});

  const auto got = lines();
  // Two lines for three events: the connection itself writes none.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].level, base::logger::Level::Info);
  EXPECT_EQ(got[0].target, "quon_app_lib::remote");
  EXPECT_EQ(got[0].text, R"(pc vr: Ana\n\"x\" (10.0.0.7) va a jugar con ALVR v20.1\tbeta)");
  EXPECT_EQ(got[1].level, base::logger::Level::Warn);
  EXPECT_EQ(got[1].text, R"(escritorio remoto: no se pudo crear el monitor: Ana\n\"x\")");
  // Taken only after lines() has returned, because lines() locks the same mutex and it is not
  // recursive.
  std::lock_guard lock(mu);
  EXPECT_EQ(reports, std::vector<std::string>{got[1].text});
}

TEST_F(PhoneLink, AnErrorIsReportedWithWarnRecordsOff) {
  // With the limit at Error the warning never reaches the sink, yet the report must still be made:
  // it does not depend on the log level.
  base::logger::set_max_level(base::logger::Level::Error);
  host_says(host::Error{"fallo"});
  EXPECT_TRUE(lines().empty());
  std::lock_guard lock(mu);
  EXPECT_EQ(reports, std::vector<std::string>{"escritorio remoto: fallo"});
}

// A phone at the connection's side of a motion-capture channel.
struct MocapPhone {
  // Splits a new channel in two: inner goes to the application inside MocapStarted, and ends stays
  // here as the phone's side.
  MocapPhone() {
    auto [i, e] = quon_remote_net::mocap::channel();
    inner = std::move(i);
    ends.emplace(std::move(e));
  }
  // Takes what is queued and adds it to got, so repeated calls return the whole history. Messages
  // sent as unreliable or that do not decode are skipped. It reads through ends, so it has to come
  // before close().
  std::vector<mocap_msg::Message> reliable() {
    while (auto o = ends->from_app->take()) {
      if (o->kind != quon_remote_net::mocap::Out::Kind::Reliable) continue;
      if (auto m = mocap_msg::Message::decode(o->data)) got.push_back(*m);
    }
    return got;
  }
  // Marks the channel dead and closes the receiver while ends still exists, then drops it. A
  // second call finds it empty and returns.
  void close() {
    if (!ends) return;
    ends->alive->store(false);
    ends->from_app->close_receiver();
    ends.reset();
  }
  std::shared_ptr<quon_remote_net::mocap::Inner> inner;
  std::optional<quon_remote_net::mocap::Ends> ends;
  std::vector<mocap_msg::Message> got;
};

TEST_F(PhoneLink, EachMocapStartReplacesTheSession) {
  quon_os::testing::FakeCamera::Device cam;
  cam.info = {"Cámara", "0x0000000112345678", true};
  cam.formats = {{640, 480, {{5, 60}}}};
  auto cameras = std::make_shared<quon_os::testing::FakeCamera>(std::vector{cam});
  cameras->set_paced(false);
  // The workers do one round each and then wait here until the test ends.
  base::testing::FakeClock clock;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  // Blocks a worker inside its sleep until open is set. The predicate keeps an early wake-up from
  // letting it through.
  clock.on_sleep([&](uint64_t) {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return open; });
  });
  auto env = std::make_shared<mocap::Env>();
  env->state = app.shared_state<mocap::State>();
  env->cameras = cameras;
  env->saved_cameras = fake.root() / "mocap.json";
  env->emit_status = [](const mocap::Status&) {};
  env->clock = &clock;
  env->mono_us = [] { return std::optional<uint64_t>(0); };
  // Has to be in place before the first MocapStarted, whose handling asks the service for it.
  mocap_env = env;

  MocapPhone first;
  MocapPhone second;
  host_says(host::MocapStarted{"Ana", first.inner, std::nullopt});
  // The camera is started by a worker thread, so its start is waited for rather than expected at
  // once.
  ASSERT_TRUE(until([&] { return cameras->running() == 1; }));
  std::shared_ptr<mocap::Session> one;
  {
    std::lock_guard lock(app.state<mocap::State>().mu);
    // A reference of the test's own keeps the first session alive after current moves on, so its
    // end can be inspected.
    one = app.state<mocap::State>().current;
  }
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->phone(), "Ana");

  host_says(host::MocapStarted{"Beto", second.inner, std::nullopt});
  {
    // No wait is needed here: by the time host_says returns, the old session has been ended and
    // its camera released.
    std::lock_guard lock(one->camera_mu);
    EXPECT_TRUE(one->slot.ended);
    EXPECT_FALSE(one->slot.camera.has_value());
  }
  {
    std::lock_guard lock(app.state<mocap::State>().mu);
    ASSERT_NE(app.state<mocap::State>().current, nullptr);
    EXPECT_EQ(app.state<mocap::State>().current->phone(), "Beto");
  }
  const auto said = second.reliable();
  // At least two, since the new session's workers may already have sent more. Only the first two
  // and their order are fixed.
  ASSERT_GE(said.size(), 2u);
  EXPECT_EQ(said[0].kind, mocap_msg::Message::Kind(mocap_msg::Hello{1, "es", "Linux"}));
  EXPECT_EQ(said[1].kind, mocap_msg::Message::Kind(mocap_msg::Seeing{1}));

  // From here only a weak pointer is kept. With both phones closed and the gate open, its expiry
  // shows that the first session's workers have finished and let go; behind a closed gate they
  // would sleep on and the wait would fail.
  std::weak_ptr<mocap::Session> gone = one;
  one.reset();
  first.close();
  second.close();
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  EXPECT_TRUE(until([&] { return gone.expired(); }));
  {
    // The second session is still held by current. Dropping it lets its camera stop, which the
    // last wait confirms.
    std::lock_guard lock(app.state<mocap::State>().mu);
    app.state<mocap::State>().current.reset();
  }
  EXPECT_TRUE(until([&] { return cameras->running() == 0; }));
}

// A UDP port held by the test.
struct HeldPort {
  HeldPort() {
    // Binding to port 0 makes the system choose a free port, and getsockname then tells which. The
    // port stays taken for as long as fd is open.
    fd.reset(::socket(AF_INET6, SOCK_DGRAM, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &n);
    // The socket address holds the port in network byte order.
    port = ntohs(a.sin6_port);
  }
  base::Fd fd;
  uint16_t port = 0;
};

TEST_F(PhoneLink, StartReportsAPortInUseAndListeningClearsIt) {
  HeldPort held;
  // Must precede start, which reads the port through the config service.
  port = held.port;
  remote::start(app);
  PairingStatus off = status();
  EXPECT_FALSE(off.on);
  ASSERT_TRUE(off.error.has_value());
  EXPECT_TRUE(off.error->starts_with("no se pudo abrir el puerto")) << *off.error;
  // A failed start publishes once, with the error already in the status, and writes nothing to the
  // log.
  EXPECT_EQ(payloads_of("quon://remote"),
            std::vector<std::string>{quon_app_lib::payloads::serialize_pairing_status(off)});
  EXPECT_TRUE(lines().empty());

  host_says(host::Listening{"ab", 1});
  // Equal to a default status, so the event removes the error without turning the link on.
  EXPECT_EQ(status(), PairingStatus{});
}

TEST_F(PhoneLink, StartsOnceAndStopsWithTheStatusReset) {
  remote::start(app);
  ASSERT_TRUE(status().on) << status().error.value_or("");
  // The host says it listens from its own thread.
  ASSERT_TRUE(until([&] { return payloads_of("quon://remote").size() >= 2; }));
  fake.take_emitted();
  remote::start(app);
  EXPECT_TRUE(fake.emitted().empty());

  // Two phones: one PhoneStopped, one release, whatever the count.
  hold_universal_control();
  host_says(connected("Ana"));
  host_says(connected("Beto"));
  fake.pump();
  fake.take_emitted();
  remote::stop(app);
  EXPECT_FALSE(app.state<remote::Remote>().host.has_value());
  EXPECT_EQ(status(), PairingStatus{});
  EXPECT_EQ(awake_calls(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(universal_control_held());
  // The PhoneStopped step. Two phones were listed, but streaming mode ends once.
  EXPECT_EQ(fake.pump(), 1u);
  EXPECT_EQ(manager_phone(), std::nullopt);
  EXPECT_EQ(payloads_of("quon://remote"),
            std::vector<std::string>{quon_app_lib::payloads::serialize_pairing_status(PairingStatus{})});

  // With none connected: no PhoneStopped, no release; the status is still published.
  fake.take_emitted();
  remote::stop(app);
  EXPECT_EQ(fake.pending_jobs(), 0u);
  EXPECT_EQ(awake_calls(), (std::vector<bool>{true, false}));
  EXPECT_EQ(payloads_of("quon://remote").size(), 1u);

  // A later start runs again.
  remote::start(app);
  // The host left running here is stopped by TearDown.
  EXPECT_TRUE(status().on);
}

// stop on the host's own thread takes the host out and lets another thread stop it instead of joining itself.
TEST_F(PhoneLink, StopOnTheHostThreadDoesNotWaitForItself) {
  remote::start(app);
  ASSERT_TRUE(status().on);
  // This thread only bears the host's name; the real host is still running when stop is called.
  std::thread t = base::spawn_named_joinable("quon-host", [&] { remote::stop(app); });
  t.join();
  EXPECT_FALSE(app.state<remote::Remote>().host.has_value());
  EXPECT_EQ(status(), PairingStatus{});
  // The host did stop: it let go of the platform.
  EXPECT_TRUE(until([&] { return inner.use_count() == 1; }));
  bool said = false;
  // This way of stopping leaves a warning in the log.
  for (const auto& l : lines()) said |= l.level == base::logger::Level::Warn;
  EXPECT_TRUE(said);
}

// ---- the adapters

// The phone's requests from a thread of their own while the test thread plays the main thread.
class PhoneMonitors : public PhoneLink {
 protected:
  // Joins without pumping, so a step that f posts stays queued. Use it for calls that must give up
  // by themselves; one that needs an answer from the main thread goes through served.
  template <class T>
  T off_main(std::function<T()> f) {
    std::optional<T> out;
    std::thread t([&] { out = f(); });
    t.join();
    return std::move(*out);
  }
  // Runs `f` on another thread, pumping the main queue until it has answered.
  template <class T>
  T served(std::function<T()> f) {
    // out is written before done is set, and join comes before out is read, so the answer is
    // complete when it is moved. Pumping on this thread is what lets a waiting request be
    // answered.
    std::optional<T> out;
    std::atomic<bool> done{false};
    std::thread t([&] {
      out = f();
      done = true;
    });
    EXPECT_TRUE(until([&] {
      fake.pump();
      return done.load();
    }));
    t.join();
    return std::move(*out);
  }
  // Three monitors live for a phone that takes five displays beside one of the machine's own: room for four.
  void link_phone() {
    (void)space::run_monitor_event(app, quon_render::monitors::event::PhoneStarted{1, 5});
    // One place is left of the four, so a test can add a single monitor before the manager
    // refuses.
    ASSERT_EQ(space::lock_space(app)->monitors.live.size(), 3u);
    // Clears the traces of the setup, so the tests see only their own calls and payloads.
    rig.taken();
    fake.take_emitted();
  }
  size_t live() { return space::lock_space(app)->monitors.live.size(); }
};

TEST_F(PhoneMonitors, AnIdleMainThreadAnswersTheNewDisplay) {
  link_phone();
  // A minute of real time, so a slow machine does not run into the limit while the queue is being
  // pumped.
  remote::AppMonitors monitors(app, base::system_clock(), std::chrono::seconds(60));
  const auto added =
      served<base::Result<platform::AddedDisplay>>([&] { return monitors.add(3840, 2160, 120, "lo que sea"); });
  ASSERT_TRUE(added.has_value()) << added.error().message;
  EXPECT_TRUE(added->managed);
  auto space = space::lock_space(app);
  ASSERT_EQ(space->monitors.live.size(), 4u);
  EXPECT_EQ(added->id, space->monitors.live.back().display);
  // The phone asked for 3840 x 2160 with a name of its own; the manager made a display of its
  // usual size and gave it the next number.
  EXPECT_EQ(rig.taken(), std::vector<std::string>{"create 1280x720 Quonix 4"});
  EXPECT_EQ(payloads_of("quon://monitors").size(), 1u);
  // Released before the next request: its step takes the space lock on this same thread during the
  // pump, and would block on a lock still held here.
  space.unlock();

  // The room is full now: the manager refuses.
  const auto refused = served<base::Result<platform::AddedDisplay>>([&] { return monitors.add(1280, 720, 0, "x"); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "no cabe otro monitor");
  EXPECT_EQ(live(), 4u);
}

TEST_F(PhoneMonitors, ABusyMainThreadGetsNoMonitorLater) {
  link_phone();
  // Waiting moves this clock instead of real time, so the limit passes at once and can be measured
  // to the nanosecond.
  base::testing::FakeClock clock;
  const uint64_t start = clock.now_ns();
  remote::AppMonitors monitors(app, clock);
  // Nobody runs the main queue while the phone waits: each call gives up after the whole limit.
  const auto added = off_main<base::Result<platform::AddedDisplay>>([&] { return monitors.add(1280, 720, 0, "x"); });
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().message, "no cabe otro monitor");
  EXPECT_EQ(clock.now_ns() - start, uint64_t(remote::kMainWait.count()));
  EXPECT_FALSE(off_main<bool>([&] { return monitors.set_mode(100, 1920, 1080); }));
  EXPECT_EQ(clock.now_ns() - start, 2 * uint64_t(remote::kMainWait.count()));
  // Both abandoned steps are still in the queue and do run, but they see that the caller has given
  // up. No display is made, resized or announced to a phone that was already told no.
  EXPECT_EQ(fake.pump(), 2u);
  EXPECT_EQ(live(), 3u);
  EXPECT_TRUE(rig.taken().empty());
  EXPECT_TRUE(fake.emitted().empty());
}

// A step the main thread started before the wait ran out is waited for to its end.
TEST_F(PhoneMonitors, AStartedStepGivesItsRealAnswer) {
  link_phone();
  auto step = std::make_shared<remote::AddStep>();
  // The outer optional says that the waiter has returned; the inner one is the step's answer,
  // empty when no display was added.
  std::optional<std::optional<uint32_t>> answer;
  std::thread main_thread;
  {
    auto space = space::lock_space(app);  // the step will stop at the space lock, started
    main_thread = std::thread([&] { remote::monitors_add_on_main(app, step); });
    // The waiter may start only once the step is running. Before that point an expired limit would
    // make it give up, which is the case of the previous test.
    ASSERT_TRUE(until([&] { return step->step() == quon_render::os::Step::Running; }));
    std::thread waiter(
        [&] { answer = step->wait(base::system_clock(), base::system_clock().now_ns()); });  // the limit is past
    // Lets the step past the lock to finish, which in turn gives the waiter its answer.
    space.unlock();
    waiter.join();
  }
  main_thread.join();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(**answer, space::lock_space(app)->monitors.live.back().display);
  EXPECT_EQ(live(), 4u);
}

TEST_F(PhoneMonitors, AddAndSetModeRefuseTheMainThread) {
  link_phone();
  remote::AppMonitors monitors(app, base::system_clock(), std::chrono::seconds(60));
  // Called from the main thread itself, which would be waiting for a step only it can run. The
  // call is refused at once, with nothing posted and one log line for each refusal.
  const auto added = monitors.add(1280, 720, 0, "x");
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().message, "no cabe otro monitor");
  EXPECT_FALSE(monitors.set_mode(100, 1920, 1080));
  EXPECT_EQ(fake.pending_jobs(), 0u);
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(PhoneMonitors, CanAddFollowsTheRoom) {
  remote::AppMonitors monitors(app, base::system_clock());
  link_phone();  // three live
  struct Case {
    uint32_t limit;
    bool can;
  };
  // One display is the machine's own and three are live, so room is the limit less one: 4 leaves
  // 3, already full; 5 leaves 4, one free; 1 leaves none; 9 leaves 8.
  for (const Case c : {Case{4, false}, Case{5, true}, Case{1, false}, Case{9, true}}) {
    EXPECT_EQ(monitors.can_add(c.limit), c.can) << c.limit;
    // Asking also stores the new limit in the manager and keeps the 1 for the machine's own
    // display.
    EXPECT_EQ(manager_phone(), (Phone{1, c.limit}));
  }
  EXPECT_EQ(fake.pending_jobs(), 0u);  // nothing of it waits for the main thread
}

TEST_F(PhoneMonitors, SetModeRemoveAndArrange) {
  link_phone();
  remote::AppMonitors monitors(app, base::system_clock(), std::chrono::seconds(60));
  const uint32_t display = space::lock_space(app)->monitors.live[1].display;
  EXPECT_TRUE(served<bool>([&] { return monitors.set_mode(display, 1920, 1080); }));
  EXPECT_EQ(rig.taken(), std::vector<std::string>{"set_mode " + std::to_string(display) + " 1920x1080"});
  // Not a live monitor: false, and the resize still goes to the manager, which ignores it.
  EXPECT_FALSE(served<bool>([&] { return monitors.set_mode(4242, 1600, 900); }));
  EXPECT_TRUE(rig.taken().empty());

  const std::vector<platform::PlacedDisplay> placed = {{display, 0, 0, 1, 1}};
  // Answers without waiting for the main thread, which is why it can be called from here; the
  // arrangement changes only at the pump.
  EXPECT_TRUE(monitors.arrange(placed));
  EXPECT_EQ(fake.pump(), 1u);
  EXPECT_EQ(space::lock_space(app)->monitors.arrangement, placed);

  monitors.remove(display);
  EXPECT_EQ(live(), 3u);  // posted, not done
  EXPECT_EQ(fake.pump(), 1u);
  EXPECT_EQ(live(), 2u);
}

// A platform whose every slot records its arguments and answers a value of its own.
class Recording final : public platform::Platform {
 public:
  std::vector<std::string> calls;
  platform::HostOs os() override {
    calls.push_back("os");
    return platform::HostOs::Windows;
  }
  std::string host_name() override {
    calls.push_back("host_name");
    return "Mesa";
  }
  std::vector<platform::DisplayInfo> displays() override {
    calls.push_back("displays");
    platform::DisplayInfo d;
    d.id = 9;
    return {d};
  }
  std::vector<platform::Codec> encoders() override {
    calls.push_back("encoders");
    return {platform::Codec::Hevc};
  }
  base::Result<platform::Guard> start_capture(uint32_t display, platform::CaptureOptions o,
                                              platform::FrameCallback cb) override {
    // The options are recorded as their single packed number and the callback only as 1 or 0,
    // enough to tell whether both arrived.
    calls.push_back("start_capture " + std::to_string(display) + " " + std::to_string(o.to_word()) + " " +
                    std::to_string(bool(cb)));
    return base::fail(base::ErrorKind::NotFound, "sin captura");
  }
  base::Result<std::unique_ptr<platform::Encoder>> new_encoder(platform::Codec c, uint16_t w, uint16_t h, uint8_t fps,
                                                               uint32_t bps) override {
    calls.push_back("new_encoder " + std::to_string(int(c)) + " " + std::to_string(w) + " " + std::to_string(h) + " " +
                    std::to_string(fps) + " " + std::to_string(bps));
    return base::fail(base::ErrorKind::Unsupported, "sin compresor");
  }
  std::unique_ptr<platform::InputSink> input() override {
    calls.push_back("input");
    return nullptr;
  }
  std::unique_ptr<platform::Clipboard> clipboard() override {
    calls.push_back("clipboard");
    return nullptr;
  }
  std::unique_ptr<platform::CursorSource> cursor() override {
    calls.push_back("cursor");
    return nullptr;
  }
  std::unique_ptr<platform::VirtualDisplays> virtual_displays() override {
    calls.push_back("virtual_displays");
    return nullptr;
  }
  bool set_physical_mode(uint32_t d, uint32_t w, uint32_t h) override {
    calls.push_back("set_physical_mode " + std::to_string(d) + " " + std::to_string(w) + " " + std::to_string(h));
    return true;
  }
  std::vector<platform::DisplayMode> physical_modes(uint32_t d) override {
    calls.push_back("physical_modes " + std::to_string(d));
    return {platform::DisplayMode{800, 600}};
  }
  void restore_display_modes() override { calls.push_back("restore_display_modes"); }
  base::Result<platform::Guard> start_audio(platform::AudioCallback cb) override {
    calls.push_back("start_audio " + std::to_string(bool(cb)));
    return base::fail(base::ErrorKind::Io, "sin sonido");
  }
};

TEST_F(PhoneMonitors, ThePlatformForwardsAllButVirtualDisplays) {
  auto rec = std::make_shared<Recording>();
  remote::AppPlatform p(app, rec, base::system_clock());
  EXPECT_EQ(p.os(), platform::HostOs::Windows);
  EXPECT_EQ(p.host_name(), "Mesa");
  ASSERT_EQ(p.displays().size(), 1u);
  // This is a second call to displays(), hence the name twice in the expected list.
  EXPECT_EQ(p.displays()[0].id, 9u);
  EXPECT_EQ(p.encoders(), std::vector<platform::Codec>{platform::Codec::Hevc});
  EXPECT_EQ(p.start_capture(3, {1280, 720, 30, true}, [](const platform::CapturedFrame&) {}).error().message,
            "sin captura");
  EXPECT_EQ(p.new_encoder(platform::Codec::H264, 640, 480, 30, 5000).error().message, "sin compresor");
  EXPECT_EQ(p.input(), nullptr);
  EXPECT_EQ(p.clipboard(), nullptr);
  EXPECT_EQ(p.cursor(), nullptr);
  EXPECT_TRUE(p.set_physical_mode(4, 1024, 768));
  EXPECT_EQ(p.physical_modes(4), (std::vector<platform::DisplayMode>{{800, 600}}));
  p.restore_display_modes();
  EXPECT_EQ(p.start_audio([](std::span<const float>, uint64_t) {}).error().message, "sin sonido");
  // The virtual displays are the application's, never the inner platform's.
  auto v = p.virtual_displays();
  // The cast succeeds only for the application's adapter. That virtual_displays is missing from
  // the list below shows the inner platform was not even asked.
  EXPECT_NE(dynamic_cast<remote::AppMonitors*>(v.get()), nullptr);

  // The same values as given to start_capture above, to work out the number that was recorded.
  const platform::CaptureOptions o{1280, 720, 30, true};
  EXPECT_EQ(rec->calls,
            (std::vector<std::string>{"os", "host_name", "displays", "displays", "encoders",
                                      "start_capture 3 " + std::to_string(o.to_word()) + " 1",
                                      "new_encoder " + std::to_string(int(platform::Codec::H264)) + " 640 480 30 5000",
                                      "input", "clipboard", "cursor", "set_physical_mode 4 1024 768",
                                      "physical_modes 4", "restore_display_modes", "start_audio 1"}));
}

}  // namespace

// The paired-phone list the UI shows: read from a real trust store, most recently seen first, stably.
namespace quon_app_lib::remote {
namespace {

namespace fs = std::filesystem;

using base::testing::TempDir;

// Bytes count up from the seed: fp_of(0) runs from 0 to 31 and fp_of(1) from 1 to 32, so each seed
// gives a different fingerprint.
std::array<uint8_t, 32> fp_of(uint8_t seed) {
  std::array<uint8_t, 32> fp{};
  for (size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<uint8_t>(seed + i);
  return fp;
}

TEST(RemotePaired, OrdersByLastSeenStablyAndWritesCompactJson) {
  TempDir dir;
  EXPECT_TRUE(paired(dir.path).empty());  // no "phones.json" yet
  EXPECT_EQ(serialize_paired({}), "[]");

  // The file does not exist yet, so this begins as an empty store.
  auto store = quon_remote_net::trust::TrustStore::load(dir.path / "phones.json");
  // Times for phones 0 to 4, with two ties. Sorted newest first they give 1 and 4 at 9, then 0 and
  // 2 at 5, then 3 at 1; in each tie the phone stored earlier stays ahead.
  const uint64_t seen[] = {5, 9, 5, 1, 9};
  for (uint8_t i = 0; i < std::size(seen); ++i) {
    store.upsert(fp_of(i), "Teléfono " + std::to_string(i), "", {}, seen[i]);
  }
  // paired reads the file and not this object, so the entries must be on disk first.
  ASSERT_TRUE(store.save());

  const auto id = [](uint8_t seed) { return quon_remote_net::trust::hex(fp_of(seed)); };
  const std::vector<PairedPhone> want = {
      {id(1), "Teléfono 1", 9}, {id(4), "Teléfono 4", 9}, {id(0), "Teléfono 0", 5},
      {id(2), "Teléfono 2", 5}, {id(3), "Teléfono 3", 1},
  };
  const auto got = paired(dir.path);
  EXPECT_EQ(got, want);
  // One entry is enough to fix the key order, the lack of spaces and that the accented letter is
  // written as it is, not as an escape.
  EXPECT_EQ(serialize_paired(std::span(got).first(1)),
            R"([{"id":")" + id(1) + R"(","name":"Teléfono 1","lastSeen":9}])");
}

}  // namespace
}  // namespace quon_app_lib::remote
