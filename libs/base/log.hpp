#pragma once
// Diagnostic lines. Each line leaves in a single write() so lines of different threads never interleave.
#include <fmt/format.h>

#include <string_view>

#include "base/fatal.hpp"

namespace base {

// Writes `text` plus a newline to the file descriptor in one write() call (retried on EINTR/short writes).
void write_line(int fd, std::string_view text);

template <class... Args>
void eprintln(fmt::format_string<Args...> f, Args&&... args) {
  write_line(2, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void println(fmt::format_string<Args...> f, Args&&... args) {
  write_line(1, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace base
