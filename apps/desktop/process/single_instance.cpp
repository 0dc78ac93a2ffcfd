/*
 * Makes sure one instance per user serves, with a file lock to decide who is first and a Unix
 * socket to pass a later launch's arguments to it. acquire checks the directory and tries the
 * lock: the winner binds the socket and serves it from a thread, the loser goes through hand_over.
 * One exchange is a single message ended by the sender closing its writing side, then a short
 * answer. The lock must be held before the socket path is touched, since its holder removes
 * whatever is there.
 */
#include "process/single_instance.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

namespace quon_app_lib::single_instance {
namespace {

constexpr const char* kTarget = "quon_app_lib::single_instance";
constexpr std::string_view kAnswer = "ok\n";

std::string system_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The kernel supplies the peer's user id, so the peer cannot choose it. A failed query counts as a
// foreign peer.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

base::Result<sockaddr_un> socket_address(const std::filesystem::path& dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / "socket").string();
  // The path needs room for its closing NUL, hence >=. Linux gives sun_path 108 bytes, so 107
  // characters fit; "/tmp/com.quonix.desktop-1000/socket" takes 35.
  if (path.size() >= sizeof(addr.sun_path)) {
    return base::fail(base::ErrorKind::Limit, fmt::format("the socket path is too long: {}", path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

void set_timeouts(int fd, int ms) {
  // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 µs. The limit
  // holds for each send or recv, not for the whole exchange; when it expires the call fails and
  // the helpers below return false.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns
    // a vanished peer into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer ends its side, at most `cap` bytes kept (the rest read and dropped).
bool read_message(int fd, size_t cap, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // With a cap of 65536, 65000 bytes held and 4096 read, 536 are kept. Reading goes on past the
    // cap so that the sender can finish its writes and then get its answer.
    size_t room = cap > out.size() ? cap - out.size() : 0;
    out.append(buf, std::min(room, static_cast<size_t>(n)));
  }
}

// The message: the working directory, then each argument, each ended by a NUL byte.
std::string encode(const std::vector<std::string>& args, const std::string& cwd) {
  std::string out;
  auto add = [&](const std::string& s) {
    // Stops at a NUL inside the string, which would otherwise split one argument in two. The
    // directory "/home" with the arguments "quonix" and "a" becomes "/home\0quonix\0a\0".
    out.append(s.data(), strnlen(s.data(), s.size()));
    out.push_back('\0');
  };
  add(cwd);
  for (auto& a : args) add(a);
  return out;
}

std::vector<std::string> decode(const std::string& message) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find('\0', start);
    if (end == std::string::npos) break;  // a part cut by the size cap is left out
    parts.push_back(message.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

// Shared by the Guard and its thread, so the lock and the listener stay open as long as either
// holds it.
struct Guard::Parts {
  base::Fd lock;
  base::Fd listener;
  Callback on_second;
};

Guard::~Guard() = default;

std::filesystem::path directory(const quon_os::EnvLookup& env, uid_t uid) {
  const char* runtime = env("XDG_RUNTIME_DIR");
  // A relative value is ignored like a missing one, and the directory under /tmp is used.
  if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / "com.quonix.desktop";
  return fmt::format("/tmp/com.quonix.desktop-{}", uid);
}

std::filesystem::path directory() {
  return directory([](const char* name) { return std::getenv(name); }, ::geteuid());
}

base::Result<void> prepare_directory(const std::filesystem::path& dir, uid_t uid) {
  // An existing directory is no error here; it has to pass the same checks as a new one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail(base::ErrorKind::Io, fmt::format("{}: {}", dir.string(), system_error(errno)));
  }
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link fails the directory check even when its
  // target would pass.
  if (::lstat(dir.c_str(), &st) != 0) {
    return base::fail(base::ErrorKind::Io, fmt::format("{}: {}", dir.string(), system_error(errno)));
  }
  if (!S_ISDIR(st.st_mode))
    return base::fail(base::ErrorKind::Invalid, fmt::format("{} is not a directory", dir.string()));
  if (st.st_uid != uid)
    return base::fail(base::ErrorKind::Invalid, fmt::format("{} belongs to another user", dir.string()));
  // The mask includes the set-id and sticky bits, so 1700 is refused as well as 0755.
  if ((st.st_mode & 07777) != 0700) {
    return base::fail(base::ErrorKind::Invalid,
                      fmt::format("{} has mode {:04o}, not 0700", dir.string(), st.st_mode & 07777));
  }
  return {};
}

base::Result<void> hand_over(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             const std::string& cwd, base::Clock& clock) {
  auto addr = socket_address(dir);
  if (!addr) return std::unexpected(addr.error());
  // The first instance may hold the lock a moment before it listens.
  const uint64_t deadline = clock.now_ns() + 5'000'000'000;
  base::Fd fd;
  for (;;) {
    // Each try uses a new socket, because one whose connect failed cannot be relied on for
    // another.
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return base::fail(base::ErrorKind::Io, system_error(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) break;
    int err = errno;
    // Both errors can mean that the holder of the lock has not bound or is not listening yet. They
    // are retried every 50 ms until the 5 s deadline; other errors fail at once.
    if ((err != ENOENT && err != ECONNREFUSED) || clock.now_ns() >= deadline) {
      return base::fail(base::ErrorKind::Io,
                        fmt::format("the running instance does not answer: {}", system_error(err)));
    }
    clock.sleep(std::chrono::milliseconds(50));
  }
  // Checked before anything is sent, so the arguments go only to a process of this user.
  if (!peer_is_us(fd.get())) {
    return base::fail(base::ErrorKind::Invalid, "the socket's listener runs under another user");
  }
  set_timeouts(fd.get(), 5000);
  // Closing the writing side marks the end of the message: the server reads until then. The
  // reading side stays open for the answer.
  if (!write_all(fd.get(), encode(args, cwd)) || ::shutdown(fd.get(), SHUT_WR) != 0) {
    return base::fail(base::ErrorKind::Io, fmt::format("the running instance went away: {}", system_error(errno)));
  }
  std::string answer;
  // The cap of 16 leaves room beyond the three bytes expected, so a longer answer is seen as
  // different. The read ends when the server closes the connection.
  if (!read_message(fd.get(), 16, answer) || answer != kAnswer) {
    return base::fail(base::ErrorKind::Timeout, "the running instance did not answer");
  }
  return {};
}

Acquired acquire(const std::filesystem::path& dir, const std::vector<std::string>& args, const std::string& cwd,
                 Callback on_second, base::Clock& clock) {
  // The outcome starts as Unguarded, which is what the early returns below report.
  Acquired out;
  if (auto ok = prepare_directory(dir, ::geteuid()); !ok) {
    base::logger::warn(kTarget, "sin instancia única: {}", ok.error().message);
    return out;
  }
  auto addr = socket_address(dir);
  if (!addr) {
    base::logger::warn(kTarget, "sin instancia única: {}", addr.error().message);
    return out;
  }
  base::Fd lock(::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    base::logger::warn(kTarget, "sin instancia única: {}: {}", (dir / "lock").string(), system_error(errno));
    return out;
  }
  // Does not wait: EWOULDBLOCK means another instance holds the lock. The kernel drops it when its
  // holder ends, even after a crash, so a lock file left behind blocks nobody.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      base::logger::warn(kTarget, "sin instancia única: {}", system_error(errno));
      return out;
    }
    auto handed = hand_over(dir, args, cwd, clock);
    if (handed) {
      out.outcome = Outcome::HandedOver;
    } else {
      out.outcome = Outcome::Failed;
      out.error = handed.error().message;
    }
    return out;
  }

  auto parts = std::make_shared<Guard::Parts>();
  // From here on this process holds the lock, so a socket file still in place has no live owner.
  // It has to go first, as bind fails on an existing path.
  parts->lock = std::move(lock);
  parts->on_second = std::move(on_second);
  ::unlink((dir / "socket").c_str());  // left by an instance that ended without cleaning up
  parts->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!parts->listener ||
      ::bind(parts->listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(parts->listener.get(), 8) != 0) {
    base::logger::warn(kTarget, "sin instancia única: {}", system_error(errno));
    // Returning drops the parts, and the lock is released with them.
    out.outcome = Outcome::Unguarded;
    return out;
  }
  // The thread owns a share of the parts but only a reference to the clock, which must outlive it.
  base::spawn_named("quon-instancia", [parts, &clock]() {
    for (;;) {
      base::Fd conn(::accept4(parts->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
          // Without free descriptors the connection stays queued and accept would fail again at
          // once; the pause keeps the loop from spinning.
          if (errno == EMFILE || errno == ENFILE) clock.sleep(std::chrono::milliseconds(100));
          continue;
        }
        return;  // the listener is gone
      }
      if (!peer_is_us(conn.get())) continue;  // closed, no callback
      set_timeouts(conn.get(), 2000);
      std::string message;
      if (!read_message(conn.get(), kMaxMessage, message)) continue;
      auto fields = decode(message);
      // The first field is the working directory and the others are the arguments. An empty
      // message still reaches the callback, with both empty.
      std::string where = fields.empty() ? std::string() : fields.front();
      if (!fields.empty()) fields.erase(fields.begin());
      // The callback returns before the answer is sent, so a launcher that gets its answer knows
      // its arguments were delivered.
      if (parts->on_second) parts->on_second(std::move(fields), std::move(where));
      (void)write_all(conn.get(), kAnswer);
    }
  });
  out.outcome = Outcome::First;
  out.guard.reset(new Guard());
  out.guard->parts_ = std::move(parts);
  return out;
}

}  // namespace quon_app_lib::single_instance
