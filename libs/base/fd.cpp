/*
 * Closes descriptors for their owner, whose field is updated before the system call.
 */
#include "base/fd.hpp"

#include <unistd.h>

namespace base {

void Fd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);
}

bool Fd::close() {
  const int old = release();
  return old < 0 || ::close(old) == 0;
}

}  // namespace base
