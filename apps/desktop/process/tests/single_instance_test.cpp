// The single-instance guard: the hand-over, the directory it accepts and peers of another user.
#include "process/single_instance.hpp"
#include "base/fd.hpp"
#include "base/testing/fake_clock.hpp"
#include "base/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace quon_app_lib::single_instance {
namespace {

namespace fs = std::filesystem;

using base::testing::TempDir;

struct Seen {
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;  // cwd first, then the arguments
};

Callback record(Seen& seen) {
  return [&seen](std::vector<std::string> args, std::string cwd) {
    std::lock_guard lock(seen.mu);
    args.insert(args.begin(), std::move(cwd));
    seen.calls.push_back(std::move(args));
  };
}

TEST(SingleInstance, DirectoryPlace) {
  auto env = [](const char* value) {
    return [value](const char* name) -> const char* {
      return std::string_view(name) == "XDG_RUNTIME_DIR" ? value : nullptr;
    };
  };
  EXPECT_EQ(directory(env("/run/user/1000"), 1000), fs::path("/run/user/1000/com.quonix.desktop"));
  EXPECT_EQ(directory(env(nullptr), 1000), fs::path("/tmp/com.quonix.desktop-1000"));
  EXPECT_EQ(directory(env("relative"), 7), fs::path("/tmp/com.quonix.desktop-7"));
}

TEST(SingleInstance, SecondLaunchHandsOver) {
  TempDir tmp;
  auto dir = tmp.path / "com.quonix.desktop";
  Seen first_seen;
  auto first = acquire(dir, {"quonix"}, "/first", record(first_seen), base::system_clock());
  ASSERT_EQ(first.outcome, Outcome::First);
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  Seen unused;
  auto second = acquire(dir, {"quonix", "--abrir", "ñ"}, "/home/u", record(unused), base::system_clock());
  EXPECT_EQ(second.outcome, Outcome::HandedOver) << second.error;
  // The arguments are read with a cap: a launch with a huge argument still hands over, the cut one left out.
  std::string huge(kMaxMessage + 10, 'x');
  auto third = acquire(dir, {"quonix", huge, "after"}, "/w", record(unused), base::system_clock());
  EXPECT_EQ(third.outcome, Outcome::HandedOver) << third.error;

  std::lock_guard lock(first_seen.mu);
  ASSERT_EQ(first_seen.calls.size(), 2u);
  EXPECT_EQ(first_seen.calls[0], (std::vector<std::string>{"/home/u", "quonix", "--abrir", "ñ"}));
  EXPECT_EQ(first_seen.calls[1], (std::vector<std::string>{"/w", "quonix"}));
  EXPECT_TRUE(unused.calls.empty());
}

// The lock is held but nobody listens (yet): the launch retries the connection every 50 ms for 5 s, then fails.
TEST(SingleInstance, HandOverRetriesFiveSecondsForTheListener) {
  TempDir tmp;
  auto dir = tmp.path / "inst";
  ASSERT_TRUE(prepare_directory(dir, ::geteuid()));
  base::testing::FakeClock clock;
  auto handed = hand_over(dir, {"quonix"}, "/w", clock);
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().message.rfind("the running instance does not answer", 0), 0u) << handed.error().message;
  const auto sleeps = clock.sleeps();
  EXPECT_EQ(sleeps.size(), 100u);
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](uint64_t ns) { return ns == 50'000'000; }));

  // A first instance that starts listening while the launch retries gets the arguments.
  Seen seen;
  clock.clear_sleeps();
  clock.on_sleep([&](uint64_t) {
    if (clock.sleeps().size() == 3) (void)acquire(dir, {"quonix"}, "/first", record(seen), base::system_clock());
  });
  EXPECT_TRUE(hand_over(dir, {"quonix", "b"}, "/w", clock));
  EXPECT_EQ(clock.sleeps().size(), 3u);
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_EQ(seen.calls[0], (std::vector<std::string>{"/w", "quonix", "b"}));
}

TEST(SingleInstance, RefusedDirectories) {
  TempDir tmp;
  auto real = tmp.path / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"mode 0755", [](const fs::path& p) { ::mkdir(p.c_str(), 0700), ::chmod(p.c_str(), 0755); }},
      {"mode 0701", [](const fs::path& p) { ::mkdir(p.c_str(), 0700), ::chmod(p.c_str(), 0701); }},
      {"a link to a 0700 directory", [&](const fs::path& p) { fs::create_directory_symlink(real, p); }},
      {"a file", [](const fs::path& p) { std::ofstream{p}; }},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto dir = tmp.path / ("d" + std::to_string(i++));
    c.make(dir);
    EXPECT_FALSE(prepare_directory(dir, ::geteuid())) << c.name;
    Seen seen;
    auto got = acquire(dir, {}, "", record(seen), base::system_clock());
    EXPECT_EQ(got.outcome, Outcome::Unguarded) << c.name;
    EXPECT_FALSE(fs::exists(dir / "lock")) << c.name;
  }
  EXPECT_FALSE(prepare_directory(real, ::geteuid() + 1));  // another user's
  EXPECT_TRUE(prepare_directory(real, ::geteuid()));
}

// A peer running under another user id: the first instance closes its connection without the callback, and a
// later launch refuses a listener of another user. The other user is "nobody", which only root can become.
TEST(SingleInstance, PeersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
  const uid_t nobody = 65534;
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path.c_str(), 0777), 0);
  auto dir = tmp.path / "inst";
  int ready_ends[2];
  int called_ends[2];
  ASSERT_EQ(::pipe(ready_ends), 0);
  base::Fd ready[2] = {base::Fd(ready_ends[0]), base::Fd(ready_ends[1])};
  ASSERT_EQ(::pipe(called_ends), 0);
  base::Fd called[2] = {base::Fd(called_ends[0]), base::Fd(called_ends[1])};
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ready[0].reset();
    called[0].reset();
    // Some sandboxes keep /tmp closed to other users; then there is no place both users reach.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0 || ::access(tmp.path.c_str(), W_OK | X_OK) != 0) {
      (void)!::write(ready[1].get(), "U", 1);
      ::_exit(2);
    }
    int to_parent = called[1].get();
    auto got = acquire(
        dir, {}, "", [to_parent](std::vector<std::string>, std::string) { (void)!::write(to_parent, "C", 1); },
        base::system_clock());
    std::string said = got.outcome == Outcome::First ? "R" : "F" + got.error;
    (void)!::write(ready[1].get(), said.data(), said.size());
    ready[1].reset();
    for (;;) ::pause();
  }
  struct Reaper {  // the child never outlives the test, whatever fails
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  ready[1].reset();
  called[1].reset();
  std::string said;
  char part[256];
  for (ssize_t n; (n = ::read(ready[0].get(), part, sizeof(part))) > 0;) {
    said.append(part, static_cast<size_t>(n));
    if (said == "R") break;
  }
  // Containers without a mapping for "nobody" (or without the right to switch users) cannot run this check.
  if (said == "U") GTEST_SKIP() << "this machine does not let root run a process as nobody in " << tmp.path;
  ASSERT_EQ(said, "R") << "the child's guard did not start";

  // Root connects as a second launch would: the nobody-owned listener closes without answering.
  base::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket.get();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / "socket").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  // The listener may refuse and close before our bytes go out: then the send itself fails with a broken pipe
  // or a reset, which is the same refusal seen earlier.
  const ssize_t sent = ::send(fd, "/w\0q\0", 5, MSG_NOSIGNAL);
  const int send_errno = errno;
  ASSERT_TRUE(sent == 5 || (sent < 0 && (send_errno == EPIPE || send_errno == ECONNRESET)))
      << "send gave " << sent << ": " << std::strerror(send_errno);
  ::shutdown(fd, SHUT_WR);
  char answer[8];
  EXPECT_LE(::recv(fd, answer, sizeof(answer), 0), 0);  // closed (or reset: our bytes went unread), no "ok"
  socket.reset();

  // The client side refuses the other user's listener.
  auto handed = hand_over(dir, {"quonix"}, "/w", base::system_clock());
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().message, "the socket's listener runs under another user");

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  reaper.pid = -1;
  char buf[4];
  EXPECT_EQ(::read(called[0].get(), buf, sizeof(buf)), 0) << "the callback ran for another user's peer";
}

}  // namespace
}  // namespace quon_app_lib::single_instance
