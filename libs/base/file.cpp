/*
 * Reads whole files, replaces them by way of a temporary file and a rename, and moves aside those
 * that cannot be used. read_kept_file sits on top: it reads through read_file and decides from the
 * error kind whether the path counts as missing, goes to set_aside, or stays where it is. Its
 * may_save result tells the caller whether a later write_file_atomic may replace that path.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace base {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int e = errno;
    return fail(e == ENOENT || e == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Io,
                fmt::format("{}: {}", path.string(), errno_text(e)));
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
    // Checked before appending, so the text never grows past the limit; a file of exactly
    // max_bytes passes.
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
  // mkdir reports EEXIST for a plain file as well, so only an existing directory, or a link to
  // one, counts as success.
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

  // Shared by all calls in the process, so threads get different numbers, while the pid in the
  // name separates processes. A leftover file can still hold a name; O_EXCL then refuses it and
  // the loop tries the next number.
  static std::atomic<uint64_t> counter{0};
  std::filesystem::path tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    tmp = path;
    tmp += fmt::format(".{}-{}.tmp", ::getpid(), counter.fetch_add(1));
    // The process's umask can still clear bits of mode here.
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw < 0 && errno != EEXIST) return fail(ErrorKind::Io, fmt::format("{}: {}", tmp.string(), errno_text(errno)));
  }
  if (raw < 0) return fail(ErrorKind::Io, fmt::format("{}: no hay nombre temporal libre", path.string()));
  Fd fd(raw);

  auto abandon = [&](std::string what) {
    // Saved first, because closing and unlinking may overwrite errno before the message is built.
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
    // A write may take only part of the bytes, so the next one continues where this one stopped.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data has to be flushed before the rename; otherwise a crash could leave the target's name
  // on an incomplete file.
  if (::fsync(fd.get()) != 0) return abandon("fsync");
  // Closed explicitly, not by the destructor, so that an error reported only at close still
  // prevents the rename.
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

namespace {

constexpr int kMaxAsideCopies = 100;  // "<name>.bad", then ".bad.1" up to ".bad.99"

// Renames `from` to `to` unless `to` exists; EEXIST when it does.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without the flag: look first (a race with another writer of the same copy is harmless here).
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

bool set_aside(const std::filesystem::path& path, std::string_view why) {
  std::filesystem::path bad;
  int err = EEXIST;
  // Goes on only while the name tried is taken; another error ends the loop at once. With ".bad"
  // and ".bad.1" present, n reaches 2 and the file becomes ".bad.2". If all the names are taken,
  // err is still EEXIST afterwards and the move counts as failed.
  for (int n = 0; n < kMaxAsideCopies && err == EEXIST; ++n) {
    bad = path;
    bad += n == 0 ? std::string(".bad") : fmt::format(".bad.{}", n);
    err = rename_no_replace(path, bad);
  }
  if (err != 0) {
    base::logger::warn("base::file", "{} no se pudo leer ({}) ni apartar como {}: {}; no se guardará encima",
                       path.string(), why, bad.string(), errno_text(err));
    return false;
  }
  base::logger::warn("base::file", "{} no se pudo leer ({}); apartado como {}", path.string(), why, bad.string());
  return true;
}

Kept<std::string> read_kept_file(const std::filesystem::path& path, size_t max_bytes) {
  auto text = read_file(path, max_bytes);
  if (!text) {
    // The default Kept has no value but allows saving, since there is no file to lose.
    if (text.error().kind == ErrorKind::NotFound) return {};
    // Here the content was readable but too long, so saving is allowed exactly when the file could
    // be moved away.
    if (text.error().kind == ErrorKind::Limit) return {std::nullopt, set_aside(path, text.error().message)};
    // A read that fails says nothing about what the file holds (a network home that hiccuped, no descriptor
    // left): it stays where it is, and nothing is saved over it for as long as this reading stands.
    base::logger::error("base::file", "{} no se pudo leer: {}; se usan los valores por defecto y no se guardará encima",
                        path.string(), text.error().message);
    return {std::nullopt, false};
  }
  if (!utf8_valid(*text)) return {std::nullopt, set_aside(path, "no es UTF-8")};
  return {std::move(*text), true};
}

}  // namespace base
