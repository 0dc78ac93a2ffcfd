#pragma once
// The one owner of a file descriptor (a file, a socket): closed when the owner goes, unless released first.
#include <utility>

namespace base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it; the owner is left empty.
  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held (if any) and takes `fd`. Not retried on EINTR: on Linux the descriptor is gone
  // even when close is interrupted.
  void reset(int fd = -1);

  // Closes the descriptor now and says whether the system reported an error (a write-back fault shows here).
  // The owner is empty afterwards; true for an empty owner.
  bool close();

 private:
  int fd_ = -1;
};

}  // namespace base
