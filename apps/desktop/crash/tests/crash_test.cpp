// The crash-report client: its address, the report a fatal signal or std::terminate leaves, and sending.
#include "crash/crash.hpp"
#include "base/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "base/json.hpp"

namespace quon_app_lib::crash {
namespace {

namespace fs = std::filesystem;

// The key mixes upper- and lower-case digits, so the address test also shows that parsing accepts
// both and keeps their case.
constexpr const char* kAddress = "https://0123456789abcdef0123456789ABCDEF@127.0.0.1:1/42";

using base::testing::TempDir;

TEST(CrashReports, Addresses) {
  auto ok = parse_address(kAddress);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->url, "https://127.0.0.1:1/api/42/reports");
  EXPECT_EQ(ok->key, "0123456789abcdef0123456789ABCDEF");
  // Each entry spoils one part: nothing at all, the scheme, a key of 16 digits, a key ending in
  // "g", an empty project, a project with a letter, an empty host, a "?" in the host, and no key.
  for (const char* bad :
       {"", "http://0123456789abcdef0123456789abcdef@h/1", "https://0123456789abcdef@h/1",
        "https://0123456789abcdef0123456789abcdeg@h/1", "https://0123456789abcdef0123456789abcdef@h/",
        "https://0123456789abcdef0123456789abcdef@h/x1", "https://0123456789abcdef0123456789abcdef@/1",
        "https://0123456789abcdef0123456789abcdef@h?q/1", "https://h/1"}) {
    EXPECT_FALSE(parse_address(bad)) << bad;
  }
}

// Runs `crash` in a child bound to the client with `address`; its end status and the report it left, if any.
std::pair<int, std::optional<std::string>> crash_in_child(const std::string& address, const fs::path& dir,
                                                          void (*crash)()) {
  // The client binds once per process and the crash ends that process, so each case gets a fresh
  // child and the test process itself stays unbound.
  pid_t pid = ::fork();
  if (pid == 0) {
    Options o;
    o.address = address;
    init(o, dir);
    // With the default ring of 100, 105 breadcrumbs push out the five oldest. The last one carries
    // quotes and a newline, so the report is valid JSON only if they are escaped.
    for (int i = 0; i < 105; ++i) add_breadcrumb("paso " + std::to_string(i) + (i == 104 ? " \"fin\"\n" : ""));
    // Should the crash return, the _exit after it ends the child at once, without running on into
    // the parent's remaining tests or its exit handlers.
    crash();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal gives its positive number and a normal exit gives zero or a negative one, so exit
  // status 4 becomes -4 and cannot pass for signal 4.
  int end = WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
  // The report's name holds the child's process id. It is read after waitpid, when the child can
  // no longer be writing it.
  auto text = base::read_file(dir / ("informe-" + std::to_string(pid) + ".json"));
  return {end, text ? std::optional<std::string>(*text) : std::nullopt};
}

TEST(CrashReports, FatalSignalAndTerminateLeaveAReport) {
  // `end` is both the signal that must kill the child and the number the report must hold. Abort
  // and terminate share SIGABRT, so only `kind` tells them apart.
  struct Case {
    const char* name;
    void (*crash)();
    int end;
    const char* kind;
  };
  // The sanitizer build keeps SIGSEGV, SIGBUS and SIGFPE for itself (it refuses other handlers of them): the
  // signals it leaves alone stand for the others, which take the same path.
  const Case cases[] = {
      {"SIGILL", [] { ::raise(SIGILL); }, SIGILL, "signal"},
      {"abort", [] { std::abort(); }, SIGABRT, "signal"},
      {"terminate", [] { std::terminate(); }, SIGABRT, "terminate"},
  };
  for (const auto& c : cases) {
    // A new directory per case, so that no case can read a report left by another.
    TempDir dir;
    auto [end, report] = crash_in_child(kAddress, dir.path, c.crash);
    EXPECT_EQ(end, c.end) << c.name;
    ASSERT_TRUE(report) << c.name;
    auto doc = base::parse_json(*report);
    ASSERT_TRUE(doc) << *report;
    EXPECT_EQ((*doc)["release"], "0.1.0");
    EXPECT_EQ((*doc)["kind"], c.kind);
    EXPECT_EQ((*doc)["signal"], c.end);
    auto crumbs = (*doc)["breadcrumbs"];
    ASSERT_EQ(crumbs.size(), 100u);  // the last 100 of 105
    // "paso 0" to "paso 4" are gone, so index i holds number i + 5, up to 99 + 5 = 104.
    EXPECT_EQ(crumbs[0], "paso 5");
    EXPECT_EQ(crumbs[99], "paso 104 \"fin\"\n");
  }
  // Off for a malformed address: the crash leaves nothing.
  TempDir dir;
  // The key "nope" is not 32 hexadecimal digits. The signal must still kill the child, as it would
  // without a client.
  auto [end, report] = crash_in_child("https://nope@h/1", dir.path, [] { ::raise(SIGILL); });
  EXPECT_EQ(end, SIGILL);
  EXPECT_FALSE(report);
}

// A loopback HTTP service that answers each request with `status` and keeps what it was sent.
struct Service {
  // The socket is already listening when the constructor returns, so a client may connect before
  // the thread reaches accept.
  explicit Service(int status) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, which lets the system pick a free one; getsockname then reads it back
    // for `port`.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd.get(), 4);
    socklen_t len = sizeof(a);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Serves a single connection and then ends.
    thread = std::thread([this, status] {
      const base::Fd conn(::accept(fd.get(), nullptr, nullptr));
      // Also the way out when the destructor shuts the socket down before a client came.
      if (!conn) return;
      const int c = conn.get();
      char buf[4096];
      // Reads until the head and the announced body are both complete. With the blank line found
      // at 100 and a length of 20, it stops at 100 + 4 + 20 = 124 bytes.
      for (;;) {
        auto head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          // The match is case-sensitive, and 16 is the length of the searched text. A request
          // without the header counts as having no body.
          auto cl = got.find("Content-Length: ");
          size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
          if (got.size() >= head_end + 4 + want) break;
        }
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        // A closed connection or an error ends the reading; the answer is still attempted with
        // what has arrived.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      std::string answer =
          "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    });
  }
  // The shutdown wakes a thread still blocked in accept; without it the join could wait for ever.
  ~Service() {
    ::shutdown(fd.get(), SHUT_RDWR);
    thread.join();
  }
  base::Fd fd;
  int port = 0;
  // Written by the service thread without a lock, so read it only after joining that thread.
  std::string got;
  std::thread thread;
};

TEST(CrashReports, PendingReportsAreSentAndRemovedWhenTaken) {
  for (int status : {200, 500}) {
    TempDir dir;
    std::string body = event_json("0.1.0", "signal", "", {"a"});
    ASSERT_TRUE(base::write_file_atomic(dir.path / "informe-77.json", body));
    // This name is not that of a report, so the file must survive whatever the service answers.
    ASSERT_TRUE(base::write_file_atomic(dir.path / "other.json", "{}"));
    {
      Service service(status);
      Endpoint e{"http://127.0.0.1:" + std::to_string(service.port) + "/api/42/reports",
                 "0123456789abcdef0123456789abcdef"};
      send_pending(dir.path, e);
      // Joining here makes `got` complete and readable. An empty thread then takes its place,
      // because the destructor joins again and joining a thread that is not joinable throws.
      service.thread.join();
      service.thread = std::thread([] {});
      EXPECT_TRUE(service.got.starts_with("POST /api/42/reports HTTP/1.1\r\n")) << service.got;
      EXPECT_NE(service.got.find("X-Quon-Key: 0123456789abcdef0123456789abcdef\r\n"), std::string::npos);
      EXPECT_TRUE(service.got.ends_with("\r\n\r\n" + body)) << service.got;
    }
    EXPECT_EQ(fs::exists(dir.path / "informe-77.json"), status != 200);  // kept when the service refused it
    EXPECT_TRUE(fs::exists(dir.path / "other.json"));
  }
}

}  // namespace
}  // namespace quon_app_lib::crash
