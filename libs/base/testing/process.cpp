/*
 * Measures this process by counting directory entries and reading small files under /proc/self; a
 * directory that cannot be opened counts as empty.
 */
#include "base/testing/process.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace base::testing {

namespace fs = std::filesystem;

size_t threads() {
  std::error_code ec;
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task", ec), fs::directory_iterator{}));
}

size_t threads_named(std::string_view prefix) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    // A thread that ends before its file is opened leaves the name empty, which only an empty
    // prefix matches.
    std::getline(std::ifstream(t.path() / "comm"), name);
    n += name.starts_with(prefix);
  }
  return n;
}

size_t open_fds() {
  std::error_code ec;
  // The iterator's own descriptor is counted while it reads the directory.
  const auto n = std::distance(fs::directory_iterator("/proc/self/fd", ec), fs::directory_iterator{});
  // With descriptors 0, 1 and 2 open, the listing has 4 entries and the result is 3.
  return n > 0 ? static_cast<size_t>(n - 1) : 0;
}

uint64_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  // statm counts in pages: 2000 resident pages of 4096 bytes give 8192000. If it cannot be read,
  // the result is 0.
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace base::testing
