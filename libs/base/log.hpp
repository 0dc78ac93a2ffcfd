#pragma once
// Diagnostics. Each line leaves in a single write() so lines of different threads never interleave.
//
// Two kinds: plain lines whose text is fixed by the system (`eprintln`, `println`), and levelled records with a
// target, the module that speaks (e.g. "quon_remote_net::host"), under `base::logger`. Records above the
// current level are dropped before their text is built. By default they go to standard error as one line each
// ("DEBUG quon_remote_net::host: text"); the application (or a test) can install its own sink.
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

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

namespace base::logger {

enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string_view target;
  std::string_view text;
};

using Sink = std::function<void(const Record&)>;

// Records more verbose than `max` are dropped. The default is Info.
void set_max_level(Level max);
Level max_level();
bool enabled(Level level);

// Replaces where records go; an empty sink restores standard error. The sink may be called from any thread.
void set_sink(Sink sink);

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

void write(Level level, std::string_view target, std::string_view text);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

// error(target, format, args...), and the same for warn, info and debug: a record at that level.
template <Level L>
struct LogAt {
  template <class... Args>
  void operator()(std::string_view target, fmt::format_string<Args...> f, Args&&... args) const {
    log(L, target, f, std::forward<Args>(args)...);
  }
};
inline constexpr LogAt<Level::Error> error;
inline constexpr LogAt<Level::Warn> warn;
inline constexpr LogAt<Level::Info> info;
inline constexpr LogAt<Level::Debug> debug;

}  // namespace base::logger
