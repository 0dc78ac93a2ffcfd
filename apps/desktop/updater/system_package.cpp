#include "updater/system_package.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "base/fd.hpp"

extern char** environ;

namespace quon_app_lib::updater::system_package {
namespace {

base::Result<Outcome> io_fault(std::string_view what, int err) {
  return base::fail(base::ErrorKind::Io, fmt::format("{}: {}", what, std::strerror(err)));
}

// The private directory, removed with everything in it when the install is over.
struct Scratch {
  std::filesystem::path dir;
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// `size` bytes from the start of `fd`; fewer when the file is shorter.
bool read_back(int fd, size_t size, std::string& out) {
  out.assign(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

// Runs `argv` (its first element looked up on PATH) with standard input from /dev/null and waits for it: its exit
// status, 128 + the signal that ended it, or the errno of a start that failed (ENOENT: no such program). With
// `out`, its standard output goes there (at most `out_max` bytes; `overflow` says when there was more) and its
// standard error to /dev/null.
struct Ran {
  int status = 0;
  int start_error = 0;
  bool overflow = false;
};
Ran run(const std::vector<std::string>& args, std::string* out = nullptr, size_t out_max = 0) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int ends[2] = {-1, -1};
  if (out != nullptr && ::pipe2(ends, O_CLOEXEC) != 0) return {0, errno};
  base::Fd read_end(ends[0]);
  base::Fd write_end(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return {0, err};
  Ran ran;
  if (out != nullptr) {
    write_end.reset();
    out->clear();
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      size_t keep = std::min(static_cast<size_t>(n), out_max - out->size());
      out->append(chunk, keep);
      ran.overflow = ran.overflow || keep < static_cast<size_t>(n);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {0, errno};
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

}  // namespace

bool user_may_write(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (st.st_uid == ::geteuid()) return (st.st_mode & S_IWUSR) != 0;
  bool in_group = st.st_gid == ::getegid();
  if (!in_group) {
    int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
    n = groups.empty() ? 0 : ::getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < n && !in_group; ++i) in_group = groups[static_cast<size_t>(i)] == st.st_gid;
  }
  return (st.st_mode & (in_group ? S_IWGRP : S_IWOTH)) != 0;
}

bool package_owns(std::string_view package, const std::filesystem::path& program) {
  std::string list;
  Ran ran = run({"dpkg-query", "-L", std::string(package)}, &list, kFileListMaxBytes);
  if (ran.start_error != 0 || ran.status != 0 || ran.overflow) return false;
  const std::string& wanted = program.native();
  for (size_t start = 0; start < list.size();) {
    size_t end = std::min(list.find('\n', start), list.size());
    if (std::string_view(list).substr(start, end - start) == wanted) return true;
    start = end + 1;
  }
  return false;
}

base::Result<Outcome> install_deb(std::string_view bytes,
                                  const std::function<base::Result<void>(std::string_view)>& verify,
                                  const std::filesystem::path& scratch) {
  // A directory only we can enter, new and with a name nobody can guess: nobody else can swap the file between
  // its check and dpkg.
  Scratch place;
  std::string tmpl = (scratch / "quonix-actualizacion-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return io_fault(tmpl, errno);
  place.dir = tmpl;
  const std::filesystem::path file = place.dir / "paquete.deb";
  base::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return io_fault(file.string(), errno);
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return io_fault(file.string(), errno);
  std::string held;
  if (!read_back(fd.get(), bytes.size() + 1, held)) return io_fault(file.string(), errno);
  if (auto ok = verify(held); !ok) return std::unexpected(ok.error());

  Ran ran = run({"pkexec", "/usr/bin/dpkg", "-i", file.string()});
  if (ran.start_error == ENOENT) return Outcome::Unavailable;
  if (ran.start_error != 0) return io_fault("pkexec", ran.start_error);
  if (ran.status == 0) return Outcome::Installed;
  if (ran.status == 126) return Outcome::Refused;
  if (ran.status == 127) return Outcome::Unavailable;
  return base::fail(base::ErrorKind::Io, fmt::format("dpkg -i terminó con el estado {}", ran.status));
}

}  // namespace quon_app_lib::updater::system_package
