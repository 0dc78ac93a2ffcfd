#pragma once
// What this process holds, read from /proc: threads, open descriptors, resident memory. For tests and benchmarks
// that check nothing is left behind.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base::testing {

// Threads of this process; with a prefix, only those whose name starts with it.
size_t threads();
size_t threads_named(std::string_view prefix);
// File descriptors open in this process.
size_t open_fds();
// Resident memory of this process, in bytes.
uint64_t rss_bytes();

}  // namespace base::testing
