// The Linux platform object on a machine without a desktop session (a console, a remote shell): what the phone
// link asks of it. The session is decided once per process, so each check runs in a process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "quon_os/os_log.hpp"
#include "quon_os/platform.hpp"
#include "quon_os/session.hpp"

namespace {

namespace pf = quon_remote::platform;

size_t occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Asks what a phone session asks, twice over, and exits 0 when every answer is "nothing" and the only line written
// is the one saying there is no desktop; else prints what went wrong and exits 1.
[[noreturn]] void ask_without_desktop() {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("XDG_SESSION_TYPE", "tty", 1);
  quon_os::os_log::set_journal([](int, std::string_view) {});
  testing::internal::CaptureStderr();
  std::string faults;
  auto fault = [&](const char* what) { faults += std::string(what) + "\n"; };
  quon_os::OsPlatform p(false, base::system_clock());
  for (int round = 0; round < 2; ++round) {
    if (!p.displays().empty()) fault("displays listed");
    if (!p.physical_modes(1).empty()) fault("modes listed");
    if (p.set_physical_mode(1, 1280, 720)) fault("a mode set");
    if (p.cursor()) fault("a cursor source");
    if (p.clipboard()) fault("a clipboard");
    if (p.virtual_displays()) fault("virtual displays");
    if (p.start_capture(1, pf::CaptureOptions{1280, 720, 30, false}, [](const pf::CapturedFrame&) {}))
      fault("a capture started");
    auto sink = p.input();
    if (!sink) fault("no input sink");
    if (sink) {
      sink->key(4, true);
      sink->mouse_move(1, 0.5f, 0.5f);
      sink->release_all();
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  if (occurrences(err, quon_os::session::kNoDesktop) != 1) fault("not said exactly once that there is no desktop");
  if (occurrences(err, "\n") != 1) fault("other lines written");
  std::fprintf(stderr, "%s---\n%s", err.c_str(), faults.c_str());
  std::_Exit(faults.empty() ? 0 : 1);
}

TEST(OsPlatformDeathTest, WithoutADesktopSaysSoOnceAndAnswersNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new process: the session is decided afresh
  EXPECT_EXIT(ask_without_desktop(), testing::ExitedWithCode(0), "");
}

}  // namespace
