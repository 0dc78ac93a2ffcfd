/*
 * Checks how the saved monitor layout is read from "espacio.json" in the application's data
 * directory. Each case writes at most one file through a fake application and compares the whole
 * loaded result, falling back to the defaults when the file is missing or unusable.
 */
#include "store/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/fake_app.hpp"

namespace {

using quon_app_lib::testing::FakeApp;
using quon_render::monitors::SavedMonitor;
using quon_render::monitors::SavedSpace;

TEST(LoadSavedSpace, EspacioJson) {
  const SavedMonitor wide{quon_render::monitors::Pair{0.5f, -0.25f}, std::nullopt, 1920, 1080, 2};
  // A monitor without "key" must load with key 0, and without position or size.
  const SavedMonitor keyless{std::nullopt, std::nullopt, 800, 600, 0};
  // Without "monitors" the whole file gives way to the defaults, even a true guideDone. A missing
  // "screen" becomes three(), while an empty one stays empty.
  const struct {
    const char* what;
    std::optional<std::string> text;
    SavedSpace expected;
  } cases[] = {
      {"no file", std::nullopt, SavedSpace::defaults()},
      {"without monitors", R"({"screen": [], "guideDone": true})", SavedSpace::defaults()},
      {"monitors without screen or guideDone",
       R"({"monitors": [{"width": 1920, "height": 1080, "pos": [0.5, -0.25], "size": null, "key": 2}]})",
       SavedSpace{{wide}, quon_render::monitors::three(), false}},
      {"a monitor without key", R"({"monitors": [{"width": 800, "height": 600}], "screen": [], "guideDone": true})",
       SavedSpace{{keyless}, {}, true}},
      {"a monitor without height", R"({"monitors": [{"width": 800}]})", SavedSpace::defaults()},
      {"malformed", R"({"monitors": [)", SavedSpace::defaults()},
  };
  for (const auto& c : cases) {
    FakeApp fake;
    const auto dir = fake.data_home() / "com.quonix.desktop";
    if (c.text) {
      std::filesystem::create_directories(dir);
      // The temporary stream closes at the end of this statement, so the text is on disk before
      // the load.
      std::ofstream(dir / "espacio.json") << *c.text;
    }
    EXPECT_EQ(quon_app_lib::files::load_saved_space(fake.handle()), c.expected) << c.what;
  }
}

}  // namespace
