// The program quonix on the test Xvfb, each launch in its own session bus (dbus-run-session): its window, a
// second launch handing over, and SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quon_os/testing/servers.hpp"
#include "quon_os/x11/x11.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "quon_os/x11/owners.hpp"

namespace {

// One launch in a process group of its own, so that everything it starts (the session bus and what the bus
// activates) goes with it; its output goes to `log`, never to the test's pipes.
struct Launch {
  pid_t pid = -1;  // dbus-run-session, whose status is the program's; also the group's id
  Launch() = default;
  explicit Launch(pid_t p) : pid(p) {}
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;
  ~Launch() {
    if (pid > 0) ::kill(-pid, SIGKILL);
    if (pid > 0) ::waitpid(pid, nullptr, WNOHANG);
  }
};

pid_t launch(const std::string& display, const std::string& home, const std::string& runtime, const std::string& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::execlp("dbus-run-session", "dbus-run-session", "--", QUON_QUONIX, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid > 0) ::setpgid(pid, pid);
  return pid;
}

// The exit status once the process has ended within `ms`; none when it still runs.
std::optional<int> wait_exit(pid_t pid, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The program's own process: the child of dbus-run-session that runs quonix.
pid_t program_of(pid_t session) {
  std::ifstream in("/proc/" + std::to_string(session) + "/task/" + std::to_string(session) + "/children");
  pid_t child = 0;
  while (in >> child) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
    if (!ec && exe == std::filesystem::path(QUON_QUONIX)) return child;
  }
  return -1;
}

bool find_window(Display* d, Window w, const char* title, XWindowAttributes& found) {
  char* raw_name = nullptr;
  if (XFetchName(d, w, &raw_name) != 0 && raw_name != nullptr) {
    const quon_os::x11::Freed<char> name{raw_name};
    bool same = std::string(name.get()) == title;
    XWindowAttributes attrs;
    if (same && XGetWindowAttributes(d, w, &attrs) != 0 && attrs.map_state == IsViewable) {
      found = attrs;
      return true;
    }
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n) == 0) return false;
  const quon_os::x11::Freed<Window> held{children};
  bool hit = false;
  for (unsigned i = 0; i < n && !hit; ++i) hit = find_window(d, children[i], title, found);
  return hit;
}

TEST(XvfbSmoke, WindowSecondLaunchAndSigterm) {
  std::string display = quon_os::testing::x_display("xvfb");
  ASSERT_FALSE(display.empty()) << "run under ctest (fixture xvfb)";
  char tmpl[] = "/tmp/quonix-smoke-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  std::filesystem::create_directories(root + "/home");
  std::filesystem::create_directories(root + "/run");
  std::filesystem::permissions(root + "/run", std::filesystem::perms::owner_all);

  const std::string log = root + "/quonix.log";
  Launch first(launch(display, root + "/home", root + "/run", log));
  quon_os::x11::Connection conn{XOpenDisplay(display.c_str())};
  Display* d = conn.get();
  ASSERT_NE(d, nullptr);
  XWindowAttributes attrs{};
  bool shown = false;
  for (int i = 0; i < 600 && !shown; ++i) {  // up to a minute: the sanitizer build starts slowly
    shown = find_window(d, DefaultRootWindow(d), "Quonix", attrs);
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(wait_exit(first.pid, 0)) << "quonix ended early";
  }
  conn.reset();
  ASSERT_TRUE(shown);
  EXPECT_EQ(attrs.width, 440);
  EXPECT_EQ(attrs.height, 600);

  Launch second(launch(display, root + "/home", root + "/run", log));
  // Generous limits: a loaded machine starts the sanitizer build slowly; the verdict is the exit status.
  EXPECT_EQ(wait_exit(second.pid, 60000), std::optional<int>(0));
  EXPECT_FALSE(wait_exit(first.pid, 0)) << "the first instance ended";

  pid_t program = program_of(first.pid);
  ASSERT_GT(program, 0);
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  auto status = wait_exit(first.pid, 60000);
  if (!status) ::kill(program, SIGKILL), wait_exit(first.pid, 5000);
  EXPECT_EQ(status, std::optional<int>(0));
  if (::testing::Test::HasFailure()) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) std::fprintf(stderr, "quonix: %s\n", line.c_str());
  }
  std::filesystem::remove_all(root);
}

}  // namespace
