/*
 * Keeps a process-wide verbosity threshold and a replaceable destination for records. The
 * threshold is read without locking, and the mutex guards just the pointer to the sink, so a slow
 * sink does not hold up other threads at the lock. Without a sink, the record is formatted here
 * and passed to write_line.
 */
#include "base/logger.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.hpp"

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

// Larger numbers are more verbose: at the default Info (3), Warn (2) passes and Debug (4) is
// dropped.
bool enabled(Level level) { return static_cast<uint8_t>(level) <= g_max.load(std::memory_order_relaxed); }

void set_sink(Sink sink) {
  // An empty function becomes a null pointer, which write takes to mean standard error.
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(slot().mu);
  slot().sink = std::move(next);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

void write(Level level, std::string_view target, std::string_view text) {
  if (!enabled(level)) return;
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
  // The 3 extra bytes are the space after the level name and the colon and space after the target.
  line.reserve(level_name(level).size() + target.size() + text.size() + 3);
  line.append(level_name(level)).append(" ").append(target).append(": ").append(text);
  write_line(2, line);
}

}  // namespace base::logger
