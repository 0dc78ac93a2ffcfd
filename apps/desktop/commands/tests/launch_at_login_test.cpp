// Launch at login: the autostart entry's place, text and life, and GIO running exactly the program it names.
#include "commands/launch_at_login.hpp"
#include "base/testing/temp_dir.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "base/file.hpp"
#include "quon_os/glib.hpp"

namespace quon_app_lib::launch_at_login {
namespace {

namespace fs = std::filesystem;

using base::testing::TempDir;

// The map sits behind a shared_ptr so that every copy of the returned lookup reads the same
// strings. A pointer it hands out stays valid as long as one copy of the lookup lives. An unset
// name gives nullptr, while a variable set to "" gives an empty string, and the path test below
// needs both cases.
quon_os::EnvLookup env_of(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

base::Result<std::string> exe(std::string path) { return base::Result<std::string>(std::move(path)); }

TEST(LaunchAtLogin, PathsAndExecArguments) {
  EXPECT_EQ(launch_agent_path(env_of({{"HOME", "/home/u1"}})),
            fs::path("/home/u1/.config/autostart/com.quonix.desktop.desktop"));
  EXPECT_EQ(launch_agent_path(env_of({{"HOME", "/home/u1"}, {"XDG_CONFIG_HOME", "/cfg"}})),
            fs::path("/cfg/autostart/com.quonix.desktop.desktop"));
  // A relative XDG_CONFIG_HOME is passed over as if it were unset, so the path falls back to
  // .config under HOME.
  EXPECT_EQ(launch_agent_path(env_of({{"HOME", "/home/u1"}, {"XDG_CONFIG_HOME", "rel"}})),
            fs::path("/home/u1/.config/autostart/com.quonix.desktop.desktop"));
  // HOME is required even when XDG_CONFIG_HOME alone would be enough to build the path, and an
  // empty HOME counts as none.
  EXPECT_EQ(launch_agent_path(env_of({{"XDG_CONFIG_HOME", "/cfg"}})), std::nullopt);
  EXPECT_EQ(launch_agent_path(env_of({{"HOME", ""}})), std::nullopt);

  struct Case {
    std::string path;
    std::string value;  // as written after "Exec="
  };
  // Two escapings are stacked here. Quoting the argument puts a backslash before a quote,
  // backtick, dollar or backslash; the entry's string syntax then doubles each backslash. So one
  // backslash in the path becomes two and then four, and a quote ends up behind two. A percent
  // sign is doubled instead, because Exec reads a single one as a field code. The blank, the
  // apostrophe and the non-ASCII letter need nothing beyond the surrounding quotes.
  const Case cases[] = {
      {"/usr/bin/quonix", R"("/usr/bin/quonix")"},
      {"/opt/my apps/quonix", R"("/opt/my apps/quonix")"},
      {"/a/100%/q", R"("/a/100%%/q")"},
      {"/a/\"q\"", R"("/a/\\"q\\"")"},
      {"/a/$HOME/`x`", R"("/a/\\$HOME/\\`x\\`")"},
      {"/a/b\\c", R"("/a/b\\\\c")"},
      {"/a/ñ'q", R"("/a/ñ'q")"},
  };
  for (const auto& c : cases) {
    auto v = exec_argument(c.path);
    ASSERT_TRUE(v) << c.path;
    EXPECT_EQ(*v, c.value) << c.path;
  }
  // A path that cannot be written on one line of UTF-8 text is refused rather than altered; the
  // byte 0xFF never occurs in UTF-8.
  EXPECT_FALSE(exec_argument("/a/b\nc"));
  EXPECT_FALSE(exec_argument("/a/\xFF"));
  EXPECT_EQ(entry_text("/usr/bin/quonix").value(),
            "[Desktop Entry]\nType=Application\nName=Quonix\nExec=\"/usr/bin/quonix\"\n");
  // With a percent sign in the path, the program becomes an argument of /usr/bin/env instead of
  // the command itself; the plain path above is run directly.
  EXPECT_EQ(entry_text("/a/100%/q").value(),
            "[Desktop Entry]\nType=Application\nName=Quonix\nExec=/usr/bin/env \"/a/100%%/q\"\n");
}

TEST(LaunchAtLogin, OnOffAndReading) {
  TempDir dir;
  auto home = dir.path / "home";
  auto env = env_of({{"HOME", home.string()}});
  auto file = home / ".config/autostart/com.quonix.desktop.desktop";
  auto program = [] { return exe("/usr/bin/quonix"); };

  EXPECT_FALSE(get(env));
  EXPECT_TRUE(set(env, false, program));  // off when absent
  EXPECT_FALSE(get(env));

  ASSERT_TRUE(set(env, true, program));  // creates the folders
  auto first = base::read_file(file);
  ASSERT_TRUE(first);
  EXPECT_TRUE(get(env));
  ASSERT_TRUE(set(env, true, program));  // on twice: the same bytes
  EXPECT_EQ(base::read_file(file), first);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions alone to compare.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(fs::directory_iterator(file.parent_path()) == fs::directory_iterator(), false);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
            1);  // no temporary left

  ASSERT_TRUE(set(env, false, program));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(get(env));

  // A dangling link reads false; writing replaces the link itself and never writes through it.
  auto target = dir.path / "elsewhere.desktop";
  // The link can be created because the entry was just removed while its folder stayed;
  // create_symlink throws if the name is taken.
  fs::create_symlink(target, file);
  EXPECT_FALSE(get(env));
  ASSERT_TRUE(set(env, true, program));
  // The target never existed, so its absence after the write shows that nothing went through the
  // link.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_TRUE(get(env));

  // A newline in the program's path writes nothing.
  ASSERT_TRUE(set(env, false, program));
  auto bad = set(env, true, [] { return exe("/a/b\nc"); });
  EXPECT_FALSE(bad);
  EXPECT_FALSE(fs::exists(file));

  // Without HOME: false, and both values fail with the Part's text.
  auto none = env_of({});
  EXPECT_FALSE(get(none));
  for (bool on : {true, false}) {
    auto r = set(none, on, program);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no se pudo resolver $HOME");
  }
  // A refused write answers the system's text.
  fs::create_directories(home / ".config");
  fs::remove_all(home / ".config/autostart");
  // With a regular file in the folder's place, the autostart folder cannot be created, so the
  // failure comes from the system and not from resolving the path.
  ASSERT_TRUE(base::write_file_atomic(home / ".config/autostart", "a file where the folder goes"));
  auto refused = set(env, true, program);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("(os error"), std::string::npos) << refused.error().message;
}

// The entry, launched the way a session launches autostart entries (GIO's GDesktopAppInfo), runs the program
// whose path holds a blank, "%", a quote, "$" and a backslash.
TEST(LaunchAtLogin, GioRunsExactlyTheNamedProgram) {
  TempDir dir;
  auto folder = dir.path / "dir with %d \"q\" $HOME \\x";
  fs::create_directories(folder);
  auto script = folder / "run me";
  auto marker = dir.path / "ran";
  // The script records $0, the path it was started by, so the marker proves which file ran and not
  // just that something did.
  ASSERT_TRUE(base::write_file_atomic(script, "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n", 0755));
  auto env = env_of({{"HOME", (dir.path / "home").string()}});
  ASSERT_TRUE(set(env, true, [&] { return exe(script.string()); }));

  auto file = *launch_agent_path(env);
  // GIO returns null for an entry it cannot load, so the check below also covers the syntax of the
  // written file.
  const quon_os::glib::Object<GDesktopAppInfo> owned_info{g_desktop_app_info_new_from_filename(file.c_str())};
  GDesktopAppInfo* info = owned_info.get();
  ASSERT_NE(info, nullptr);
  GError* error = nullptr;
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
  std::optional<std::string> ran;
  // The launch does not wait for the program, so the marker is polled, for about 10 s at most (500
  // rounds of 20 ms).
  for (int i = 0; i < 500 && !ran; ++i) {
    auto text = base::read_file(marker);
    // The shell creates the marker before echo fills it. Waiting for the final newline keeps an
    // empty or half-written file from being taken as the answer.
    if (text && !text->empty() && text->back() == '\n') ran = *text;
    if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ran) << "the program did not run";
  EXPECT_EQ(*ran, script.string() + "\n");
}

}  // namespace
}  // namespace quon_app_lib::launch_at_login
