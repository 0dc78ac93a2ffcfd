#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/log.hpp"

namespace base {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int e = errno;
    return fail(e == ENOENT ? ErrorKind::NotFound : ErrorKind::Io, fmt::format("{}: {}", path.string(), errno_text(e)));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Io, fmt::format("{}: {}", path.string(), errno_text(errno)));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      return fail(ErrorKind::Limit, fmt::format("{}: más de {} bytes", path.string(), max_bytes));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> create_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (auto parent = dir.parent_path(); !parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(ErrorKind::Io, fmt::format("{}: {}", parent.string(), ec.message()));
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int e = errno;
  if (e == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
  return fail(ErrorKind::Io, fmt::format("{}: {}", dir.string(), errno_text(e)));
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::error_code ec;
  auto dir = path.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ErrorKind::Io, fmt::format("{}: {}", dir.string(), ec.message()));
  }

  static std::atomic<uint64_t> counter{0};
  std::filesystem::path tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    tmp = path;
    tmp += fmt::format(".{}-{}.tmp", ::getpid(), counter.fetch_add(1));
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw < 0 && errno != EEXIST) return fail(ErrorKind::Io, fmt::format("{}: {}", tmp.string(), errno_text(errno)));
  }
  if (raw < 0) return fail(ErrorKind::Io, fmt::format("{}: no hay nombre temporal libre", path.string()));
  Fd fd(raw);

  auto abandon = [&](std::string what) {
    int e = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(ErrorKind::Io, fmt::format("{}: {}: {}", path.string(), what, errno_text(e)));
  };

  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return abandon("fsync");
  if (!fd.close()) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(ErrorKind::Io, fmt::format("{}: close: {}", path.string(), errno_text(e)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(ErrorKind::Io, fmt::format("{}: rename: {}", path.string(), errno_text(e)));
  }
  return {};
}

bool set_aside(const std::filesystem::path& path, std::string_view why) {
  auto bad = path;
  bad += ".bad";
  if (::rename(path.c_str(), bad.c_str()) != 0) {
    base::logger::warn("base::file", "{} no se pudo leer ({}) ni apartar como {}: {}; no se guardará encima",
                       path.string(), why, bad.string(), errno_text(errno));
    return false;
  }
  base::logger::warn("base::file", "{} no se pudo leer ({}); apartado como {}", path.string(), why, bad.string());
  return true;
}

}  // namespace base
