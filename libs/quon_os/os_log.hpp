#pragma once
// The application's records and the platform layer's diagnostics, to the systemd journal (identifier
// "com.quonix.desktop", category field QUON_CATEGORY=quon) and to standard error, one line each.
#include <functional>
#include <string_view>

#include "base/log.hpp"

namespace quon_os::os_log {

// Where a line goes besides standard error; the default sends it to the journal with sd_journal_send. Tests put
// a recorder here. `priority` is the syslog priority: 3 error, 5 notice, 6 info, 7 debug.
using Journal = std::function<void(int priority, std::string_view line)>;

// Replaces the journal (an empty function restores the real one). Lines already being written finish with the
// journal they started with.
void set_journal(Journal journal);

// Priority of a level number (Error 1 .. Trace 5, capped at 4): 1 or lower 3, 2 5, 3 6, 4 and higher 7.
int priority_of(int level);

// Writes one line at a level number. A line with a NUL byte is dropped.
void write(int level, std::string_view text);

// The application's logger sink: "[target] message" at the record's level number capped at 4.
class OsLog {
 public:
  // True when the level is at most the process-wide maximum (base::logger::max_level()).
  bool enabled(base::logger::Level level) const;
  // Nothing for a record above the maximum or with a NUL byte in its line.
  void log(const base::logger::Record& record) const;
  void flush() const {}
};

// Makes OsLog the sink of base::logger.
void install();

}  // namespace quon_os::os_log
