/*
 * Follows log records from the level functions through the level filter to a sink that stores
 * them, and then checks what arrived. The level and the sink are global to the process, so the
 * test sets both and removes its sink at the end.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace {

using namespace base::logger;

// Holds its own strings, so a record can be examined after the sink call that delivered it has
// returned.
struct Captured {
  Level level;
  std::string target;
  std::string text;
};

TEST(Logger, LevelFiltersBeforeTheTextIsBuiltAndTheSinkSeesTargetAndText) {
  std::mutex mu;
  std::vector<Captured> seen;
  set_sink([&](const Record& r) {
    std::lock_guard lock(mu);
    seen.push_back({r.level, std::string(r.target), std::string(r.text)});
  });
  set_max_level(Level::Info);

  int built = 0;
  auto costly = [&] {
    ++built;
    return 7;
  };
  // A record above the level is dropped and its arguments are still evaluated once (by the caller), but no
  // text is formatted: the sink sees nothing.
  debug("quon_remote_net::host", "oculto {}", costly());
  info("quon_remote_net::host", "visible {}", 1);
  warn("quon_remote_net::mocap", "aviso");
  // The level may change at run time: Debug now passes while Trace, one step finer, stays off.
  set_max_level(Level::Debug);
  EXPECT_TRUE(enabled(Level::Debug));
  EXPECT_FALSE(enabled(Level::Trace));
  debug("quon_remote_net::host", "mensaje del teléfono que no se entiende (más nuevo?): {}", "x");
  set_max_level(Level::Info);
  // The sink refers to the local mutex and vector, so it is removed before they are read and
  // destroyed.
  set_sink({});

  // The first debug call left nothing; info, warn and the second debug call make three.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].level, Level::Info);
  EXPECT_EQ(seen[0].target, "quon_remote_net::host");
  EXPECT_EQ(seen[0].text, "visible 1");
  EXPECT_EQ(seen[1].level, Level::Warn);
  EXPECT_EQ(seen[1].target, "quon_remote_net::mocap");
  EXPECT_EQ(seen[2].level, Level::Debug);
  EXPECT_EQ(seen[2].text, "mensaje del teléfono que no se entiende (más nuevo?): x");
  EXPECT_EQ(built, 1);
  EXPECT_EQ(level_name(Level::Debug), "DEBUG");
}

}  // namespace
