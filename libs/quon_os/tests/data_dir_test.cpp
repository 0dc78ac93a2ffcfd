/*
 * Checks how the data directory is chosen from the environment: QUON_HOST_DIR first, then
 * XDG_DATA_HOME, then HOME, and "./remote" when none is usable. Each row of one table supplies its
 * own variables through a lookup function, so the process environment is neither read nor changed.
 */
#include "quon_os/data_dir.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(DataDir, EnvironmentTable) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"QUON_HOST_DIR wins", {{"QUON_HOST_DIR", "/srv/q"}, {"HOME", "/home/a"}}, "/srv/q"},
      {"QUON_HOST_DIR unchanged, even relative", {{"QUON_HOST_DIR", "rel/dir"}}, "rel/dir"},
      {"empty QUON_HOST_DIR is an empty path", {{"QUON_HOST_DIR", ""}, {"HOME", "/home/a"}}, ""},
      {"XDG_DATA_HOME", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/a"}}, "/x/data/Quonix/remote"},
      {"empty XDG_DATA_HOME: the default",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/home/a"}},
       "/home/a/.local/share/Quonix/remote"},
      {"relative XDG_DATA_HOME: the default",
       {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/a"}},
       "/home/a/.local/share/Quonix/remote"},
      {"HOME alone", {{"HOME", "/home/a"}}, "/home/a/.local/share/Quonix/remote"},
      {"XDG_DATA_HOME without HOME", {{"XDG_DATA_HOME", "/x"}}, "/x/Quonix/remote"},
      {"neither HOME nor XDG_DATA_HOME", {}, "./remote"},
      {"relative HOME counts as unset", {{"HOME", "home"}}, "./remote"},
      {"ill-formed QUON_HOST_DIR counts as unset",
       {{"QUON_HOST_DIR", "/a\xFF"}, {"HOME", "/h"}},
       "/h/.local/share/Quonix/remote"},
  };
  for (const auto& c : cases) {
    // Null stands for an unset variable and "" for one set to nothing; the table needs the
    // difference, as an empty QUON_HOST_DIR still wins. The pointer stays valid because the row's
    // map outlives the call.
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(quon_os::data_dir(lookup).string(), c.want) << c.what;
  }
}

}  // namespace
