/*
 * Turns log records into lines and sends them to a replaceable journal and then to standard error.
 * The sink that install registers passes records to OsLog::log, which filters by level and builds
 * the line for write; a direct call to write skips that filter. The journal in use sits in one
 * mutex-guarded slot shared by the process, and an empty slot selects systemd.
 */
#include "quon_os/os_log.hpp"

#include <systemd/sd-journal.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.hpp"

namespace quon_os::os_log {
namespace {

struct JournalSlot {
  std::mutex mu;
  std::shared_ptr<const Journal> journal;  // null: the systemd journal
};

JournalSlot& slot() {
  static auto* s = new JournalSlot;  // never destroyed: threads may log while the process exits
  return *s;
}

void to_systemd(int priority, std::string_view line) {
  // A missing journal (no systemd on this machine) is not an error worth reporting: the line is on stderr.
  sd_journal_send("MESSAGE=%.*s", static_cast<int>(line.size()), line.data(), "PRIORITY=%i", priority,
                  "SYSLOG_IDENTIFIER=com.quonix.desktop", "QUON_CATEGORY=quon", nullptr);
}

}  // namespace

void set_journal(Journal journal) {
  auto next = journal ? std::make_shared<const Journal>(std::move(journal)) : nullptr;
  std::lock_guard lock(slot().mu);
  slot().journal = std::move(next);
}

int priority_of(int level) {
  if (level <= 1) return 3;
  if (level == 2) return 5;
  if (level == 3) return 6;
  return 7;
}

void write(int level, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return;
  std::shared_ptr<const Journal> journal;
  {
    std::lock_guard lock(slot().mu);
    // The copy keeps this journal alive if set_journal replaces it meanwhile. The call below runs
    // without the lock, so a journal function may itself call write or set_journal without
    // deadlock.
    journal = slot().journal;
  }
  const int priority = priority_of(level);
  if (journal) {
    (*journal)(priority, text);
  } else {
    to_systemd(priority, text);
  }
  base::write_line(2, text);
}

bool OsLog::enabled(base::logger::Level level) const {
  return static_cast<int>(level) <= static_cast<int>(base::logger::max_level());
}

void OsLog::log(const base::logger::Record& record) const {
  if (!enabled(record.level)) return;
  std::string line;
  // The 3 extra bytes are "[" and "] ".
  line.reserve(record.target.size() + record.text.size() + 3);
  line.append("[").append(record.target).append("] ").append(record.text);
  write(std::min(static_cast<int>(record.level), 4), line);
}

void install() {
  base::logger::set_sink([](const base::logger::Record& record) { OsLog{}.log(record); });
}

}  // namespace quon_os::os_log
