/*
 * Checks how the workspace settings are read, saved and changed, how the data directory is chosen,
 * and how a single setting change is parsed. The settings tests build a FakeApp, which points
 * XDG_DATA_HOME at a temporary directory, and then look at workspace.json there both as raw text
 * and through the store's functions. Loading and saving need nothing but the app handle; before
 * update or current is called, the test gives the app a Store with manage_new. Larger sets of
 * inputs are tables whose rows name themselves in the failure message.
 */
#include "store/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "store/payloads.hpp"
#include "testing/fake_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quon_app_lib::settings;
using quon_app_lib::AppHandle;
using quon_app_lib::testing::Emitted;
using quon_app_lib::testing::FakeApp;

// Has to be the path the store itself uses. If the two differed, load would find no file and the
// rows that expect the defaults would pass without testing anything.
fs::path settings_path(const FakeApp& fake) { return fake.data_home() / "com.quonix.desktop" / "workspace.json"; }

void write_text(const fs::path& path, std::string_view text) {
  // FakeApp creates the data directory but not the app's folder inside it, and an ofstream makes
  // no parent directories. The stream is a temporary, so the text is flushed and the file closed
  // when the next statement ends.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be read gives the same empty text as an empty file, so a match with a
// non-empty text also proves that the file is there.
std::string read_text(const fs::path& path) {
  const auto text = base::read_file(path);
  return text ? *text : "";
}

// Starts from the default record, so an expected value states just what differs from it and stays
// right when some other default changes.
Settings with(auto change) {
  Settings s;
  change(s);
  return s;
}

// A known key with a bad value costs the whole record, not just that key: {"follow": true,
// "menuBar": null} gives the defaults, follow included. Unknown keys are skipped with all they
// contain. That is why so many rows carry follow: true beside the key under test: the result then
// tells a skipped key from a rejected file.
TEST(WorkspaceSettings, FileTextsGiveTheWholeRecordOrTheDefault) {
  const Settings defaults;
  const Settings follow = with([](Settings& s) { s.follow = true; });
  const struct {
    const char* what;
    std::optional<std::string> text;  // none: no file
    Settings expected;
  } cases[] = {
      {"no file", std::nullopt, defaults},
      {"only follow", R"({"follow": true})", follow},
      {"white space after the value", "{\"follow\": true}\r\n\t ", follow},
      {"an unknown key is skipped", R"({"follow": true, "theme": {"dark": [1, {"x": null}]}})", follow},
      {"an unknown key whose value repeats a key",
       R"({"follow": true, "old": {"follow": false, "follow": 1}, "older": {"menuBar": null}})", follow},
      {"menuBar null", R"({"follow": true, "menuBar": null})", defaults},
      {"an anchor word in other capitals", R"({"follow": true, "anchor": "Screen"})", defaults},
      {"follow twice", R"({"follow": true, "follow": true})", defaults},
      {"text after the value", R"({"follow": true} x)", defaults},
      {"two values", R"({"follow": true} {})", defaults},
      {"not an object", R"([{"follow": true}])", defaults},
      {"malformed", R"({"follow": true,})", defaults},
      {"not UTF-8", "{\"pcvrPhone\": \"\xff\", \"follow\": true}", defaults},
      {"restore {}", R"({"follow": true, "restore": {}})", follow},
      {"restore null", R"({"follow": true, "restore": null})", defaults},
      {"restore with a repeated key", R"({"restore": {"screenSize": 1, "screenSize": 2}})", defaults},
      {"restore with an unknown key", R"({"restore": {"universalControl": true, "screenSize": 0.1, "x": 1}})",
       with([](Settings& s) {
         // By position: universalControl, then screenSize. The decimal 0.1 in the file has to
         // arrive as the same float as the literal 0.1f.
         s.restore = {true, 0.1f};
       })},
      {"a screenSize integer", R"({"restore": {"screenSize": 4}})",
       with([](Settings& s) { s.restore.screen_size = 4.0f; })},
      {"a screenSize text", R"({"restore": {"screenSize": "4"}})", defaults},
      {"a top-level screen key is unknown", R"({"screen": null})", defaults},
      {"anchor as an object", R"({"anchor": {"space": null}})", with([](Settings& s) { s.anchor = Anchor::Space; })},
      {"anchor as an object with a value", R"({"anchor": {"space": 1}})", defaults},
      {"anchor as an object naming its word twice", R"({"anchor": {"space": null, "space": null}})", defaults},
      {"anchor null", R"({"anchor": null, "follow": true})", follow},
      {"anchor screen", R"({"anchor": "screen"})", with([](Settings& s) { s.anchor = Anchor::Screen; })},
      {"every key",
       R"({"menuBar": false, "autoOpen": false, "follow": true, "anchor": "space", "remote": true,
           "pauseUniversalControl": false, "restore": {"universalControl": true, "screenSize": null},
           "pcvrPhone": "ios", "pcvrGranted": ["a", "b"]})",
       with([](Settings& s) {
         // Filled by position, so a field moved in Settings changes what each value means here.
         // From the left: menuBar, autoOpen, follow, anchor, remote, pauseUniversalControl, the
         // restore pair, pcvrPhone, pcvrGranted. The null screenSize becomes an empty optional.
         s = {false, false, true, Anchor::Space, true, false, {true, std::nullopt}, "ios", {"a", "b"}};
       })},
      {"pcvrGranted not all texts", R"({"pcvrGranted": ["a", 1]})", defaults},
      {"pcvrPhone a number", R"({"pcvrPhone": 1})", defaults},
      {"a bool as a number", R"({"remote": 1})", defaults},
  };
  for (const auto& c : cases) {
    // A new FakeApp for each row gives it an empty data directory, so a file written for one row
    // cannot answer the next, and the row without text really has no file.
    FakeApp fake;
    if (c.text) write_text(settings_path(fake), *c.text);
    EXPECT_EQ(load_workspace_settings(fake.handle()), c.expected) << c.what;
  }
}

// The loaded record has no place for "theme", so saving it again drops that key, while follow
// comes through from the old file and the untouched fields are written with their defaults.
TEST(WorkspaceSettings, SavedFileIsPrettyWithoutTemporaryFileAndDropsUnknownKeys) {
  FakeApp fake;
  const AppHandle app = fake.handle();
  write_text(settings_path(fake), R"({"follow": true, "theme": "dark"})");
  Settings s = load_workspace_settings(app);
  s.anchor = Anchor::Space;
  // JSON has no way to write NaN; the saved text below must hold null in its place.
  s.restore.screen_size = std::numeric_limits<float>::quiet_NaN();
  s.pcvr_granted = {"steamvr"};
  save_workspace_settings(app, s);
  // Compares the complete text, which fixes the key order, the indent of two spaces and the lack
  // of a line break after the last brace.
  EXPECT_EQ(read_text(settings_path(fake)),
            "{\n"
            "  \"menuBar\": true,\n"
            "  \"autoOpen\": true,\n"
            "  \"follow\": true,\n"
            "  \"anchor\": \"space\",\n"
            "  \"remote\": false,\n"
            "  \"pauseUniversalControl\": true,\n"
            "  \"restore\": {\n"
            "    \"universalControl\": false,\n"
            "    \"screenSize\": null\n"
            "  },\n"
            "  \"pcvrPhone\": null,\n"
            "  \"pcvrGranted\": [\n"
            "    \"steamvr\"\n"
            "  ]\n"
            "}");
  // Collects each name in the folder, so a temporary file left behind by the save would show up as
  // a second entry.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(settings_path(fake).parent_path())) {
    names.insert(e.path().filename());
  }
  EXPECT_EQ(names, std::set<std::string>{"workspace.json"});
  // The null in the file reads back as no size, and NaN is not equal even to itself, so the
  // expected record gives up its NaN before the comparison.
  s.restore.screen_size.reset();
  EXPECT_EQ(load_workspace_settings(app), s);
}

// A damaged file that could not be set aside keeps everything the user had: no change is saved over it.
TEST(WorkspaceSettings, AStoreThatMayNotSaveNeverWritesOverTheFile) {
  FakeApp fake;
  const AppHandle app = fake.handle();
  write_text(settings_path(fake), "{\"follow\": tr");
  // The second argument is what withholds saving. The stores that other tests build with one
  // argument do write the file.
  app.manage_new<Store>(Settings{}, false);
  update(app, [](Settings& s) { s.follow = true; });
  EXPECT_EQ(read_text(settings_path(fake)), "{\"follow\": tr");
  EXPECT_TRUE(current(app).follow);  // the change holds in memory and reaches the UI
  EXPECT_EQ(fake.emitted_names(), std::vector<std::string>{"quon://settings"});
}

// Nothing creates the app's folder beforehand, so the save has to. The values include a false for
// fields that default to true, quotes inside a text, which need escaping, and an empty list.
TEST(WorkspaceSettings, SaveCreatesTheDirectoryAndRoundTripsEveryValue) {
  FakeApp fake;
  const AppHandle app = fake.handle();
  const Settings s{false, false, true, Anchor::Screen, true, false, {true, 0.1f}, "android \"x\"", {}};
  save_workspace_settings(app, s);
  EXPECT_EQ(load_workspace_settings(app), s);
  // The float nearest to 0.1 is about 0.100000001490116 as a double, so a writer that widened it
  // first would print those digits. The line break in the searched text shows that the number ends
  // after 0.1.
  EXPECT_NE(read_text(settings_path(fake)).find("\"screenSize\": 0.1\n"), std::string::npos);
}

// There is no file before the update. If the event left before the save, the hook would read an
// empty text and the comparison with the saved text would fail.
TEST(WorkspaceSettings, UpdateSavesBeforeItEmitsAndEmitsTheCopy) {
  FakeApp fake;
  const AppHandle app = fake.handle();
  app.manage_new<Store>(Settings{});
  std::string file_at_emit;
  // The hook runs inside the delivery, on the emitting thread, so it sees the file as it is at the
  // moment of the event.
  fake.on_emit([&](const Emitted&) { file_at_emit = read_text(settings_path(fake)); });
  update(app, [](Settings& s) { s.follow = true; });
  const Settings expected = with([](Settings& s) { s.follow = true; });
  EXPECT_EQ(current(app), expected);
  EXPECT_EQ(file_at_emit, workspace_settings_text(expected));
  // Exactly one event, with no label and so meant for all windows. Its payload comes from the
  // payload serializer and is compared with that, not with the text of the file.
  EXPECT_EQ(fake.emitted(), (std::vector<Emitted>{{std::nullopt, "quon://settings",
                                                   quon_app_lib::payloads::serialize_workspace_settings(expected)}}));
}

// Four threads add 25 entries each, all different, such as "2-17". An update that worked on a
// stale copy would lose entries, and the count would fall below 100.
TEST(WorkspaceSettings, ConcurrentUpdatesReachTheFileInTheirOrder) {
  FakeApp fake;
  const AppHandle app = fake.handle();
  app.manage_new<Store>(Settings{});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        update(app, [&](Settings& s) { s.pcvr_granted.push_back(std::to_string(t) + "-" + std::to_string(i)); });
      }
    });
  }
  // The threads use app by reference, and the checks below need all the updates finished.
  for (auto& th : threads) th.join();
  const Settings last = current(app);
  EXPECT_EQ(last.pcvr_granted.size(), 100u);
  // If an older record could reach the file after a newer one, the file would lack entries that
  // memory has.
  EXPECT_EQ(load_workspace_settings(app), last);
  // Events leave after the lock, so their order across threads is free; each change has one.
  EXPECT_EQ(fake.emitted().size(), 100u);
}

// Here the store does try to save and fails, unlike the one that may not save. For the user the
// result is the same: the change holds in memory and one event goes out.
TEST(WorkspaceSettings, UpdateKeepsTheChangeWhenTheSaveFails) {
  FakeApp fake;
  const AppHandle app = fake.handle();
  app.manage_new<Store>(Settings{});
  // A file where the directory should be: every save fails.
  write_text(fake.data_home() / "com.quonix.desktop", "");
  update(app, [](Settings& s) { s.remote = true; });
  EXPECT_TRUE(current(app).remote);
  EXPECT_EQ(fake.emitted_names(), std::vector<std::string>{"quon://settings"});
}

// An absolute XDG_DATA_HOME is used as it is. A relative or empty one counts as unset, and then
// .local/share is added to HOME, or to the home from the user database if HOME is empty or
// missing: "data" with HOME=/home/a gives /home/a/.local/share. With no home from either there is
// no answer.
TEST(DataFile, FollowsXdgDataHomeThenHomeThenTheUserDatabase) {
  using Env = std::map<std::string, std::string>;
  const struct {
    const char* what;
    Env env;
    std::optional<std::string> user_home;
    std::optional<fs::path> expected;
  } cases[] = {
      {"XDG_DATA_HOME", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/a"}}, "/home/db", "/x/data"},
      {"relative XDG_DATA_HOME", {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/a"}}, "/home/db", "/home/a/.local/share"},
      {"empty XDG_DATA_HOME", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/a"}}, "/home/db", "/home/a/.local/share"},
      {"HOME empty", {{"HOME", ""}}, "/home/db", "/home/db/.local/share"},
      {"neither", {}, "/home/db", "/home/db/.local/share"},
      {"no home at all", {{"HOME", ""}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Behaves like getenv: null for a missing variable, an empty text for one set to nothing, so
    // the table can test both. The pointers stay valid because they point into the row.
    const auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(data_home(env, [&] { return c.user_home; }), c.expected) << c.what;
  }
  FakeApp fake;
  // This call takes no environment function, so it depends on the XDG_DATA_HOME that FakeApp has
  // set for the process.
  EXPECT_EQ(data_file(fake.handle(), "espacio.json"), fake.data_home() / "com.quonix.desktop" / "espacio.json");
}

// A change is an object with exactly one key. Anchor shares the bool of the other kinds: space is
// true and screen is false, whether the word is a plain text or the key of an object holding null.
TEST(ParseSetting, ChangesAndErrors) {
  // The error for an unknown key must contain this list in this order, so a new setting has to be
  // added here too.
  const std::string all_keys = "`menuBar`, `autoOpen`, `follow`, `anchor`, `remote`, `pauseUniversalControl`";
  const struct {
    const char* json;
    std::optional<Setting> change;
    std::string error;  // a part of the error text
  } cases[] = {
      {R"({"menuBar": false})", Setting{Setting::Kind::MenuBar, false}, ""},
      {R"({"autoOpen": true})", Setting{Setting::Kind::AutoOpen, true}, ""},
      {R"({"follow": true})", Setting{Setting::Kind::Follow, true}, ""},
      {R"({"remote": false})", Setting{Setting::Kind::Remote, false}, ""},
      {R"({"pauseUniversalControl": true})", Setting{Setting::Kind::PauseUniversalControl, true}, ""},
      {R"({"anchor": "space"})", Setting{Setting::Kind::Anchor, true}, ""},
      {R"({"anchor": "screen"})", Setting{Setting::Kind::Anchor, false}, ""},
      {R"({"anchor": {"space": null}})", Setting{Setting::Kind::Anchor, true}, ""},
      {R"({"anchor": {"screen": null}})", Setting{Setting::Kind::Anchor, false}, ""},
      {R"({"menuBar": 1})", std::nullopt, "a boolean"},
      {R"({"follow": null})", std::nullopt, "a boolean"},
      {R"({"MenuBar": true})", std::nullopt, all_keys},
      {R"("menuBar")", std::nullopt, "map with a single key"},
      {R"({"menuBar": true, "follow": true})", std::nullopt, "map with a single key"},
      {R"({})", std::nullopt, "map with a single key"},
      {R"({"anchor": "Space"})", std::nullopt, "`screen` or `space`"},
      {R"({"anchor": null})", std::nullopt, "`screen` or `space`"},
      {R"({"anchor": true})", std::nullopt, "`screen` or `space`"},
  };
  for (const auto& c : cases) {
    const auto got = parse_setting(base::Json::parse(c.json));
    if (c.change) {
      // ASSERT and not EXPECT, since the next line reads a value that a failed parse does not
      // have. It ends the whole test, so later rows do not run.
      ASSERT_TRUE(got) << c.json << ": " << got.error().message;
      EXPECT_EQ(*got, *c.change) << c.json;
    } else {
      ASSERT_FALSE(got) << c.json;
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << c.json << ": " << got.error().message;
    }
  }
}

}  // namespace
