// The power profile and the glasses' refresh end to end on the Xorg test server with the dummy driver (CTest
// fixture "xorg"): a private D-Bus daemon stands in for the system bus, python3-dbusmock's power-profiles-daemon
// template answers on it, and the glasses output offers a 120 Hz and a 60 Hz mode of one size. Both processes are
// started and stopped by their PIDs. The test thread plays the main thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "base/testing/temp_dir.hpp"
#include "base/unique.hpp"
#include "glasses/link.hpp"
#include "quon_io/testing/fake_net_glasses.hpp"
#include "quon_os/system.hpp"
#include "quon_os/testing/servers.hpp"
#include "quon_os/x11/display.hpp"
#include "quon_os/x11/vdisplay.hpp"
#include "quon_os/x11/x11.hpp"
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
#include "space/tests/xorg_glasses_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace space = quon_app_lib::space;

// Not the output the other glasses checks plug in: once probed while on, the dummy driver keeps offering its
// monitor's modes on an output for the rest of the server's life, and those checks expect an output without them.
constexpr const char* kGlassesOutput = "DUMMY14";
// The interpreter python3-dbusmock is installed for (a python3 found first on PATH may be another one).
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kProfiles = "net.hadess.PowerProfiles";
constexpr const char* kProfilesPath = "/net/hadess/PowerProfiles";
// 1920 × 1080 with the dummy's 60 Hz timing (59.93 Hz) at twice the pixel clock: 119.87 Hz.
constexpr const char* kMode120 = "1920x1080_120";
constexpr const char* kModeline120 = "277.00 1920 1968 2000 2080 1080 1083 1088 1111 +hsync -vsync";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A child process started with posix_spawn, its standard output and error in `log`, ended by its PID.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts `argv`; `fd3`, when given, becomes the child's descriptor 3. The spawn's error, 0 when started.
  int start(const std::vector<std::string>& argv, const fs::path& log, int fd3 = -1) {
    log_ = log;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int err = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) pid_ = -1;
    return err;
  }
  // Still running (not exited and not reaped).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  // SIGTERM, then SIGKILL when it has not gone after 10 s; always reaped.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > limit) {
        ::kill(pid_, SIGKILL);
        (void)::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  std::string log() const { return read_all(log_); }

 private:
  pid_t pid_ = -1;
  fs::path log_;
};

// A client of the private bus, apart from the code under test.
class BusClient {
 public:
  explicit BusClient(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return;
    bus_.reset(bus);
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
      bus_.reset();
    }
  }
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;
  explicit operator bool() const { return bus_ != nullptr; }

  // The mock's "ActiveProfile"; none while nothing answers for it.
  std::optional<std::string> profile() {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const base::Unique<sd_bus_error, sd_bus_error_free> err_owner{&err};
    char* value = nullptr;
    const int r =
        sd_bus_get_property_string(bus_.get(), kProfiles, kProfilesPath, kProfiles, "ActiveProfile", &err, &value);
    const base::Unique<char, ::free> value_owner{value};
    std::optional<std::string> out;
    if (r >= 0 && value) out = value;
    return out;
  }
  bool set_profile(const std::string& profile) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const base::Unique<sd_bus_error, sd_bus_error_free> err_owner{&err};
    return sd_bus_set_property(bus_.get(), kProfiles, kProfilesPath, kProfiles, "ActiveProfile", &err, "s",
                               profile.c_str()) >= 0;
  }

 private:
  base::Unique<sd_bus, sd_bus_flush_close_unref> bus_;
};

class XorgGlassesPower : public xorg_glasses::GlassesApp {
 protected:
  void SetUp() override {
    if (const char* before = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) system_bus_before_ = before;
    x_ = quon_os::testing::x_display("xorg");
    if (x_.empty()) GTEST_SKIP() << "no Xorg: run through ctest (fixture xorg)";
    ASSERT_NO_FATAL_FAILURE(start_bus());
    ASSERT_NO_FATAL_FAILURE(start_profiles());
    tap_ = std::make_unique<xorg_glasses::StdoutTap>();
    ASSERT_NO_FATAL_FAILURE(open_x(kGlassesOutput));
    start_app();
  }

  void TearDown() override {
    tap_.reset();  // what the check wrote, its failures included, is out before the closing can take long
    if (app_) stop_app([this] { unplug(); });
    profiles_.stop();
    bus_.stop();
    if (system_bus_before_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus_before_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

  // A dbus-daemon of our own with the session configuration on a socket in the test's folder; the code under
  // test finds it as the system bus.
  void start_bus() {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    base::Fd address_read(fds[0]);
    base::Fd address_write(fds[1]);
    const int err = bus_.start({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                "--address=unix:path=" + (dir_.path / "bus").string(), "--print-address=3"},
                               dir_.path / "dbus.log", address_write.get());
    address_write.reset();
    ASSERT_EQ(err, 0) << "dbus-daemon did not start (" << std::strerror(err)
                      << "): the packages dbus-daemon and dbus-bin are needed (scripts/packages/quon_app_lib.txt)";
    std::string line;
    char ch = 0;
    while (::read(address_read.get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    address_read.reset();
    ASSERT_FALSE(line.empty()) << "dbus-daemon gave no address: " << bus_.log();
    address_ = line;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }

  // python3-dbusmock's power-profiles-daemon template on the private bus ("balanced" at first); ready once it
  // answers for the active profile.
  void start_profiles() {
    const int err =
        profiles_.start({kPython, "-m", "dbusmock", "--template", "power_profiles_daemon"}, dir_.path / "dbusmock.log");
    ASSERT_EQ(err, 0) << kPython << " did not start (" << std::strerror(err) << ")";
    client_ = std::make_unique<BusClient>(address_);
    ASSERT_TRUE(*client_) << "no connection to the private bus " << address_;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<std::string> p;
    while (!(p = client_->profile())) {
      ASSERT_TRUE(profiles_.running()) << "the power-profiles mock ended; python3-dbusmock is needed "
                                          "(scripts/packages/quon_app_lib.txt): "
                                       << profiles_.log();
      ASSERT_LT(std::chrono::steady_clock::now(), limit)
          << "the power-profiles mock never answered: " << profiles_.log();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(*p, "balanced");
  }

  // The glasses output on at 120 Hz. Once an output is on, the dummy driver's next probe (a client asking for
  // the screen resources) offers its monitor's modes with 1920 × 1080 at 59.93 Hz preferred: the native size,
  // with the 120 Hz mode beside it. The probe is made here, before the space looks at the output.
  void plug_in() {
    quon_os::testing::set_monitor_name(conn_.get(), out_, "XREAL One");
    (void)xrandr(std::string("--newmode ") + kMode120 + " " + kModeline120 + " 2>/dev/null");
    ASSERT_EQ(xrandr(std::string("--addmode ") + kGlassesOutput + " " + kMode120), 0);
    ASSERT_EQ(xrandr(std::string("--output ") + kGlassesOutput + " --mode " + kMode120 + " --right-of DUMMY0"), 0);
    plugged_ = true;
    ASSERT_EQ(xrandr("--query >/dev/null"), 0);
    // Both rates of the native size are offered.
    bool native_60 = false;
    bool native_120 = false;
    auto r = quon_os::randr::resources(conn_.get());
    auto o = r ? quon_os::randr::output(conn_.get(), r.get(), out_) : nullptr;
    ASSERT_TRUE(o);
    ASSERT_GE(o->npreferred, 1);
    const XRRModeInfo* preferred = quon_os::randr::mode_info(r.get(), o->modes[0]);
    ASSERT_TRUE(preferred);
    ASSERT_EQ(preferred->width, 1920u);
    ASSERT_EQ(preferred->height, 1080u);
    for (int i = 0; i < o->nmode; ++i) {
      const XRRModeInfo* m = quon_os::randr::mode_info(r.get(), o->modes[i]);
      if (!m || m->width != 1920 || m->height != 1080) continue;
      native_60 = native_60 || std::fabs(quon_os::randr::refresh_of(*m) - 59.93) < 0.1;
      native_120 = native_120 || std::fabs(quon_os::randr::refresh_of(*m) - 119.87) < 0.1;
    }
    ASSERT_TRUE(native_60 && native_120) << "60 Hz " << native_60 << ", 120 Hz " << native_120;
  }
  void unplug() {
    if (!plugged_) return;
    (void)xrandr(std::string("--output ") + kGlassesOutput + " --off");
    (void)xrandr(std::string("--delmode ") + kGlassesOutput + " " + kMode120 + " 2>/dev/null");
    quon_os::testing::clear_monitor_name(conn_.get(), out_);
    plugged_ = false;
  }
  // The glasses output's rate as RandR reports it to another client.
  double rate() { return quon_os::display::refresh(conn_.get(), out_); }
  // The glasses output at about `hz` and the cycle's line written `times` times, the main loop running.
  ::testing::AssertionResult reaches(double hz, const std::string& line, size_t times) {
    if (run_main_until([&] { return std::fabs(rate() - hz) < 0.5 && tap_->count(line) >= times; }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the glasses output is at " << rate() << " Hz, wanted " << hz << "; \""
                                         << line << "\" written " << tap_->count(line) << " times, wanted " << times;
  }

  base::testing::TempDir dir_;  // the bus's socket and the two processes' logs; outlives both
  Child bus_;
  Child profiles_;
  std::string address_;
  std::optional<std::string> system_bus_before_;
  std::unique_ptr<BusClient> client_;
  std::unique_ptr<xorg_glasses::StdoutTap> tap_;
};

TEST_F(XorgGlassesPower, PowerSaverHoldsTheGlassesAt60HzAndBalancedGivesThe120Back) {
  const std::string at_native = "[quon] gafas a 120 Hz (en el servidor X: 120 Hz)";
  const std::string saving = "[quon] gafas a 60 Hz (en el servidor X: 120 Hz · Modo de bajo consumo)";

  // "balanced": the space opens on the glasses at their 120 Hz, and the first cycle keeps that rate.
  ASSERT_NO_FATAL_FAILURE(plug_in());
  ASSERT_NEAR(rate(), 120, 0.5);
  ASSERT_TRUE(run_main_until([&] { return !space_events().empty(); })) << "the space did not open";
  EXPECT_EQ(space_events(), std::vector<std::string>{"true"});
  ASSERT_TRUE(reaches(120, at_native, 1));
  EXPECT_FALSE(quon_os::system::low_power_mode());
  EXPECT_EQ(tap_->count(saving), 0u);

  // "power-saver" on the bus: the compositor's check notices and a cycle puts the same size at 60 Hz.
  ASSERT_TRUE(client_->set_profile("power-saver"));
  EXPECT_TRUE(quon_os::system::low_power_mode());
  const size_t native_lines = tap_->count(at_native);
  ASSERT_TRUE(reaches(60, saving, 1));
  EXPECT_EQ(quon_os::display::pixels(conn_.get(), out_), (quon_os::display::Pixels{1920, 1080}));
  EXPECT_TRUE(space::space_running(*app_));

  // "balanced" again: back to 120 Hz.
  ASSERT_TRUE(client_->set_profile("balanced"));
  EXPECT_TRUE(reaches(120, at_native, native_lines + 1));
  EXPECT_EQ(tap_->count(saving), 1u);
  EXPECT_TRUE(space::space_running(*app_));
}

}  // namespace
