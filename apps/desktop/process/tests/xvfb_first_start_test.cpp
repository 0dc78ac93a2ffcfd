// What a user meets at the first start on the test Xvfb, read off the real pages over the application's command
// table: the onboarding shows only the step the user can do something about (a missing sound server) and none
// with the test's sound server; the phone screen says the computer is visible on the network only while the mDNS
// announcement is registered with a running daemon (the machine's, on its system bus), and says why not without
// one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "phone/remote.hpp"
#include "process/run.hpp"
#include "quon_os/testing/servers.hpp"
#include "shell/shell.hpp"
#include "testing/page.hpp"

namespace quon_app_lib {
namespace {

using quon_app_lib::testing::run_js;
using quon_app_lib::testing::wait_loaded;

// Addresses nothing answers at: no sound server, no system bus (so no mDNS daemon).
constexpr const char* kNoSoundServer = "unix:/nonexistent/quonix-test/pulse/native";
constexpr const char* kNoSystemBus = "unix:path=/nonexistent/quonix-test/system_bus_socket";

// What the page shows once it shows it: each body returns a text, or null while it is not there yet.
// The first screen "main" settles on: "onboarding <step> progress=<0|1> ask=<0|1> skip=<0|1>" for the permission
// onboarding, "phone <state>" for the phone screen.
constexpr const char* kFirstScreen = R"(
  const has = (s) => (document.querySelector(s) ? 1 : 0);
  const step = document.querySelector('[data-onboarding]');
  if (step)
    return `onboarding ${step.dataset.onboarding} progress=${has('[data-progress]')} ` +
           `ask=${has('[data-action="ask"]')} skip=${has('[data-action="skip"]')}`;
  const phone = document.querySelector('[data-phone]');
  return phone ? `phone ${phone.dataset.phone}` : null;)";

// The phone screen once it shows: "phone <state>".
constexpr const char* kPhoneScreen = R"(
  const phone = document.querySelector('[data-phone]');
  return phone ? `phone ${phone.dataset.phone}` : null;)";

// The phone screen's network line once the announcement's state is known: "<state>: <text>".
constexpr const char* kNetworkLine = R"(
  const line = document.querySelector('[data-network]');
  return line && line.dataset.network !== 'none' ? `${line.dataset.network}: ${line.innerText.trim()}` : null;)";

// Clicks the onboarding step's skip.
constexpr const char* kSkip = R"(document.querySelector('[data-action="skip"]').click(); return 1;)";

// The application's states and command table on the real shell, with "main" opened as at start (in English);
// its phone link on a free port with its files in the test's home, announced under a name of this process's.
class FirstStart : public ::testing::Test {
 protected:
  // `sound_server` and `system_bus` as the environment gives them to the sound and mDNS clients.
  void start(const std::string& sound_server, const std::string& system_bus) {
    ::setenv("PULSE_SERVER", sound_server.c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus.c_str(), 1);
    ASSERT_TRUE(quon_app_lib::testing::gui_environment());
    gtk_ = quon_app_lib::testing::served_shell();
    AppHandle app(gtk_);
    auto services = std::make_shared<remote::Services>(remote::system_services());
    services->config = [] {
      auto c = remote::host_config();
      c.dir = std::filesystem::path(quon_app_lib::testing::test_home()) / "remote";
      c.name = "Quonix test " + std::to_string(::getpid());
      c.port = 0;
      return c;
    };
    ASSERT_TRUE(app.manage<remote::Services>(services));
    shell::WindowSpec main = window_spec(*gtk_->config().window("main"));
    main.page += "?lang=en";
    ASSERT_TRUE(gtk_->create_window(main));
    ASSERT_TRUE(wait_loaded(*gtk_, "main"));
  }
  void TearDown() override {
    if (gtk_) remote::stop(AppHandle(gtk_));
  }
  std::string js(const std::string& body) { return run_js(*gtk_, "main", body); }
  // The text of `shown` (one of the bodies above) once it has one, polled for up to 25 s; "nothing" after that.
  std::string await_shown(const std::string& shown) {
    return js(
        "for (const end = Date.now() + 25000; Date.now() < end;) {\n"
        "  const text = (() => {" +
        shown +
        "\n})();\n"
        "  if (text !== null) return text;\n"
        "  await new Promise((r) => setTimeout(r, 25));\n"
        "}\n"
        "return 'nothing';");
  }

  std::shared_ptr<shell::Shell> gtk_;
};

using XvfbFirstStart = FirstStart;
using XvfbPulseFirstStart = FirstStart;
using XvfbAvahiFirstStart = FirstStart;

// Without a sound server: the one sound step, with its skip and nothing to ask for; skipped, the phone screen
// comes, and without an mDNS daemon it says the computer cannot be found and why.
TEST_F(XvfbFirstStart, TheSoundStepAloneThenAPhoneScreenThatClaimsNoVisibility) {
  start(kNoSoundServer, kNoSystemBus);
  EXPECT_EQ(await_shown(kFirstScreen), R"("onboarding audio progress=0 ask=0 skip=1")");
  const std::string step = js("return document.body.innerText;");
  EXPECT_NE(step.find("No system sound to share"), std::string::npos) << step;
  EXPECT_NE(step.find("PulseAudio or PipeWire"), std::string::npos) << step;

  ASSERT_EQ(js(kSkip), "1");
  EXPECT_EQ(await_shown(kPhoneScreen), R"("phone waiting")");
  const std::string line = await_shown(kNetworkLine);
  EXPECT_TRUE(line.starts_with(R"("noDaemon: This PC can’t be found automatically)")) << line;
  EXPECT_NE(line.find("avahi-daemon"), std::string::npos) << line;
  const std::string page = js("return document.body.innerText;");
  EXPECT_EQ(page.find("visible on your network"), std::string::npos) << page;
}

// With the test's sound server (a null sink and its monitor) there is no onboarding step at all.
TEST_F(XvfbPulseFirstStart, NoOnboardingStep) {
  const std::string server = quon_os::testing::server_env("pulse")["PULSE_SERVER"];
  ASSERT_FALSE(server.empty()) << "run under ctest (fixture pulse)";
  start(server, kNoSystemBus);
  EXPECT_EQ(await_shown(kFirstScreen), R"("phone waiting")");
  EXPECT_EQ(js("return document.querySelector('[data-onboarding]') === null;"), "true");
}

// With the machine's mDNS daemon the announcement is registered and the phone screen says the computer is visible.
TEST_F(XvfbAvahiFirstStart, ThePhoneScreenClaimsVisibility) {
  const std::string bus = quon_os::testing::server_env("avahi")["DBUS_SYSTEM_BUS_ADDRESS"];
  ASSERT_FALSE(bus.empty()) << "run under ctest (fixture avahi)";
  start(kNoSoundServer, bus);
  ASSERT_EQ(await_shown(kFirstScreen), R"("onboarding audio progress=0 ask=0 skip=1")");
  ASSERT_EQ(js(kSkip), "1");
  EXPECT_EQ(await_shown(kPhoneScreen), R"("phone waiting")");
  EXPECT_EQ(await_shown(kNetworkLine), R"("registered: This PC is visible on your network")");
}

}  // namespace
}  // namespace quon_app_lib
