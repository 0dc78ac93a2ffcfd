/*
 * Checks how log records become journal lines: which levels pass, the priority they get and how
 * target and message are joined. The fixture swaps the journal for a callback that collects into
 * lines_, whether a record goes straight to a log object or through the installed sink. Journal,
 * maximum level and sink are process-wide, so they are reset afterwards.
 */
#include "quon_os/os_log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using base::logger::Level;

struct Line {
  int priority;
  std::string text;
  friend bool operator==(const Line&, const Line&) = default;
};

class OsLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = base::logger::max_level();
    quon_os::os_log::set_journal([this](int priority, std::string_view line) {
      std::lock_guard lock(mu_);
      // Copies the text, as the view does not own it.
      lines_.push_back(Line{priority, std::string(line)});
    });
  }
  void TearDown() override {
    // Must happen before the fixture is destroyed: the callback holds this and writes to its
    // members.
    quon_os::os_log::set_journal({});
    base::logger::set_max_level(saved_);
  }
  std::vector<Line> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  Level saved_{};
  std::mutex mu_;
  std::vector<Line> lines_;
};

TEST_F(OsLogTest, LevelsReachTheJournalWithTheirPriority) {
  base::logger::set_max_level(Level::Trace);
  quon_os::os_log::OsLog log;
  const std::pair<Level, int> cases[] = {
      {Level::Error, 3}, {Level::Warn, 5}, {Level::Info, 6}, {Level::Debug, 7}, {Level::Trace, 7}};
  std::vector<Line> want;
  for (auto [level, priority] : cases) {
    EXPECT_TRUE(log.enabled(level));
    log.log(base::logger::Record{level, "quon_os::capture", "hola ñ"});
    want.push_back(Line{priority, "[quon_os::capture] hola ñ"});
  }
  EXPECT_EQ(lines(), want);
}

TEST_F(OsLogTest, RecordsAboveTheMaximumAndLinesWithNulAreDropped) {
  base::logger::set_max_level(Level::Info);
  quon_os::os_log::OsLog log;
  EXPECT_FALSE(log.enabled(Level::Debug));
  EXPECT_TRUE(log.enabled(Level::Info));
  log.log(base::logger::Record{Level::Debug, "t", "demasiado detalle"});
  log.log(base::logger::Record{Level::Trace, "t", "tampoco"});
  // The explicit length keeps the NUL inside the view (3 + 1 + 3 bytes); from the bare literal it
  // would end at "con" and the line would get through.
  log.log(base::logger::Record{Level::Error, "t", std::string_view("con\0nul", 7)});
  log.log(base::logger::Record{Level::Error, std::string_view("t\0", 2), "nul en el destino"});
  log.log(base::logger::Record{Level::Warn, "t", "este sí"});
  EXPECT_EQ(lines(), (std::vector<Line>{{5, "[t] este sí"}}));
}

TEST_F(OsLogTest, InstalledAsTheLoggerSink) {
  base::logger::set_max_level(Level::Info);
  quon_os::os_log::install();
  base::logger::info("quon_app", "arranca {}", 1);
  base::logger::debug("quon_app", "no llega");
  // Unhooks the sink so later tests do not log through it.
  base::logger::set_sink({});
  EXPECT_EQ(lines(), (std::vector<Line>{{6, "[quon_app] arranca 1"}}));
}

}  // namespace
