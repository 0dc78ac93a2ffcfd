/*
 * Sends lines of text to file descriptors and filters levelled records on their way to a sink or
 * standard error. A record first passes the atomic level threshold; then the sink is fetched under
 * a mutex and called after its release. With no sink set, the record becomes one line through
 * write_line, which fatal also uses before it aborts. Threshold and sink are shared by the whole
 * process.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

namespace base {

void write_line(int fd, std::string_view text) {
  // Text and newline share one buffer so that one write call can carry both; with separate calls
  // another thread's output could land between them.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void fatal(std::string_view message) {
  write_line(2, std::string("fatal: ").append(message));
  std::abort();
}

}  // namespace base

namespace base::logger {
namespace {

std::atomic<uint8_t> g_max{static_cast<uint8_t>(Level::Info)};

struct SinkSlot {
  std::mutex mu;
  std::shared_ptr<const Sink> sink;  // null: standard error
};

SinkSlot& slot() {
  static auto* s = new SinkSlot;  // never destroyed: threads may log while the process exits
  return *s;
}

}  // namespace

void set_max_level(Level max) { g_max.store(static_cast<uint8_t>(max), std::memory_order_relaxed); }

Level max_level() { return static_cast<Level>(g_max.load(std::memory_order_relaxed)); }

bool enabled(Level level) { return static_cast<uint8_t>(level) <= g_max.load(std::memory_order_relaxed); }

void set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(slot().mu);
  slot().sink = std::move(next);
}

std::string_view level_name(Level level) {
  static constexpr std::string_view kNames[] = {"?", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  const auto at = static_cast<size_t>(level);
  return at < std::size(kNames) ? kNames[at] : "?";
}

void write(Level level, std::string_view target, std::string_view text) {
  if (!enabled(level)) return;
  // Holding a shared pointer keeps the sink alive if set_sink swaps it during the call, and
  // calling it unlocked lets the sink log in turn without deadlock.
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(slot().mu);
    sink = slot().sink;
  }
  if (sink) {
    (*sink)(Record{level, target, text});
    return;
  }
  std::string line;
  line.reserve(level_name(level).size() + target.size() + text.size() + 3);
  line.append(level_name(level)).append(" ").append(target).append(": ").append(text);
  write_line(2, line);
}

}  // namespace base::logger
