/*
 * Checks how saved camera records are read from, refused in and written to "mocap.json", and how
 * updates from several threads combine. The fixture gives each test its own directory, and the
 * tests compare either the loaded record or the exact bytes on disk. A refused file must read as
 * an empty record and be moved to "mocap.json.bad", so later saves do not destroy what it held.
 */
#include "store/files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "base/file.hpp"

namespace {

namespace fs = std::filesystem;
using quon_app_lib::mocap::Saved;
using quon_app_lib::mocap::SavedCamera;
namespace files = quon_app_lib::files;

// The process id and test name in the directory's name keep tests that run at the same time out of
// each other's files.
class SavedCameras : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quon-files-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, since several tests rely
    // on the file not being there at first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "mocap.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // ASSERT_TRUE returns from the function it stands in without a value, so this helper has to
  // return void.
  void write(std::string_view text) { ASSERT_TRUE(base::write_file_atomic(path_, text)); }
  std::string read() { return base::read_file(path_).value_or("<none>"); }

  fs::path dir_;
  fs::path path_;
};

TEST_F(SavedCameras, MissingFileIsEmptyAndSavesAsEmpty) {
  EXPECT_EQ(files::load_saved_cameras(path_), Saved{});
  // The directory "sub" does not exist yet, so the save has to create it.
  files::save_saved_cameras(dir_ / "sub" / "mocap.json", Saved{});
  EXPECT_EQ(base::read_file(dir_ / "sub" / "mocap.json").value_or(""), "{\n  \"camera\": null,\n  \"cameras\": {}\n}");
}

TEST_F(SavedCameras, RefusedFilesReadAsEmptyAndAreSetAside) {
  // Each text breaks one rule: 300 is above the 8-bit limit of 255, 1.5 is not an integer, a
  // colour row has five numbers instead of six, a focal has two members instead of three, a known
  // name is repeated, text follows the document, or a byte (0xff) is not UTF-8.
  const char* cases[] = {
      R"({"cameras": {"A": {"exposure": 300}}})",
      R"({"cameras": {"A": {"gain": -1}}})",
      R"({"cameras": {"A": {"exposure": 1.5}}})",
      R"({"cameras": {"A": {"colors": [[1, 2, 3, 4, 5, 6], [1, 2, 3, 4, 5]]}}})",
      R"({"cameras": {"A": {"focal": [500, 640]}}})",
      R"({"cameras": {"A": {"focal": [500, -640, 480]}}})",
      R"({"cameras": {"A": {"tilt": [1, "2"]}}})",
      R"({"cameras": {"A": {"exposure": 1, "exposure": 2}}})",
      R"({"camera": "A", "camera": "B"})",
      R"({"camera": 5})",
      R"({"cameras": []})",
      R"([])",
      R"({"camera": "A"} x)",
      "{\"camera\": \"\xff\"}",
  };
  for (const char* text : cases) {
    write(text);
    EXPECT_EQ(files::load_saved_cameras(path_), Saved{}) << text;
    EXPECT_FALSE(fs::exists(path_)) << text;
    EXPECT_TRUE(fs::exists(dir_ / "mocap.json.bad")) << text;
  }
}

TEST_F(SavedCameras, ReaderRules) {
  // Holds what the reader must accept: unknown names at two levels, a camera with no members, the
  // limits 255 and 4294967295, and a camera name given twice. Unlike a repeated "camera" or
  // "exposure", a repeated camera name does not fail the file.
  write(R"({
    "other": {"deep": [1, 2]},
    "camera": "A",
    "cameras": {
      "A": {},
      "B": {"colors": [[1, 2, 3, 4, 5, 6], [7, 8, 9, 10, 11, 12], [0, 0, 0, 0, 0, 0.1]], "exposure": 255,
            "gain": 0, "focal": [512.25, 4294967295, 480], "tilt": [0.5, -1e300], "extra": true},
      "C": {"exposure": 1},
      "C": {"exposure": 2}
    }
  })");
  const Saved s = files::load_saved_cameras(path_);
  EXPECT_EQ(s.camera, "A");
  ASSERT_EQ(s.cameras.size(), 3u);
  EXPECT_EQ(s.cameras.at("A"), SavedCamera{});
  const SavedCamera& b = s.cameras.at("B");
  ASSERT_TRUE(b.colors.has_value());
  ASSERT_EQ(b.colors->size(), 3u);
  EXPECT_EQ((*b.colors)[1][5], 12.0f);
  EXPECT_EQ((*b.colors)[2][5], 0.1f);
  EXPECT_EQ(b.exposure, 255);
  ASSERT_TRUE(b.focal.has_value());
  EXPECT_EQ(*b.focal, (kelpo::station::Focal{512.25f, 4294967295u, 480}));
  ASSERT_TRUE(b.tilt.has_value());
  EXPECT_EQ((*b.tilt)[0], 0.5f);
  // -1e300 is beyond the range of a float and becomes minus infinity instead of failing the read.
  EXPECT_TRUE(std::isinf((*b.tilt)[1]) && (*b.tilt)[1] < 0);
  EXPECT_EQ(s.cameras.at("C").exposure, 2);  // the later of two members of one name
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(SavedCameras, WrittenSortedByBytesInThePrettyForm) {
  Saved s;
  s.camera = "é\"";
  SavedCamera c;
  // NaN here and INFINITY in the tilt have no JSON form and must come out as null. 16777216 must
  // keep its ".0" to stay written as a float.
  c.colors = std::vector<std::array<float, 6>>{{0.1f, 1.0f, 16777216.0f, 1e-7f, -2.5f, NAN}};
  c.exposure = 7;
  c.focal = kelpo::station::Focal{0.1f, 640, 480};
  c.tilt = std::array<float, 2>{INFINITY, 3.4028235e38f};
  // Inserted out of order on purpose. By bytes, "B" (0x42) comes before "a" (0x61) and "b" (0x62),
  // and "é" (first byte 0xC3) comes last.
  for (const char* name : {"é", "b", "B", "a"}) s.cameras[name] = SavedCamera{};
  s.cameras["b"] = c;
  files::save_saved_cameras(path_, s);
  EXPECT_EQ(read(), R"({
  "camera": "é\"",
  "cameras": {
    "B": {
      "colors": null,
      "exposure": 0,
      "gain": 0,
      "focal": null,
      "tilt": null
    },
    "a": {
      "colors": null,
      "exposure": 0,
      "gain": 0,
      "focal": null,
      "tilt": null
    },
    "b": {
      "colors": [
        [
          0.1,
          1.0,
          16777216.0,
          1e-07,
          -2.5,
          null
        ]
      ],
      "exposure": 7,
      "gain": 0,
      "focal": [
        0.1,
        640,
        480
      ],
      "tilt": [
        null,
        3.4028235e+38
      ]
    },
    "é": {
      "colors": null,
      "exposure": 0,
      "gain": 0,
      "focal": null,
      "tilt": null
    }
  }
})");
}

// Takes a record from the station's Memory form through the file and back. Equality is exact,
// which works because floats are written with enough digits to read back the same; NaN is left out
// since it never equals itself.
TEST_F(SavedCameras, MemoryRoundTrip) {
  kelpo::station::Memory m;
  std::array<kelpo::station::ColorEntry, 6> colors{};
  for (size_t i = 0; i < 6; ++i) colors[i] = {0.1f * i, 1.5f, 200.3f, 32.0f, 245.7f, 1e-3f};
  m.colors = colors;
  m.focal = kelpo::station::Focal{498.123f, 640, 480};
  m.tilt = std::array<float, 2>{0.0123f, -1.75f};
  m.exposure = 120;
  m.gain = 20;
  Saved s;
  s.cameras["USB Camera"] = SavedCamera(m);
  files::save_saved_cameras(path_, s);
  const Saved back = files::load_saved_cameras(path_);
  EXPECT_EQ(back, s);
  const SavedCamera& c = back.cameras.at("USB Camera");
  ASSERT_TRUE(c.colors.has_value());
  ASSERT_EQ(c.colors->size(), 6u);
  EXPECT_EQ((*c.colors)[3][0], 0.1f * 3);
  EXPECT_EQ(c.exposure, 120);
  EXPECT_EQ(c.gain, 20);
}

// Each change is a load, a change and a save: without one lock around the three, a thread saves over the other
// thread's change that it never loaded.
TEST_F(SavedCameras, ConcurrentUpdatesLoseNothing) {
  constexpr int kChanges = 50;
  auto changer = [&](char who) {
    for (int i = 0; i < kChanges; ++i) {
      // Returning true asks for the record to be saved.
      files::update_saved_cameras(path_, [&](Saved& s) {
        SavedCamera c;
        c.exposure = static_cast<uint8_t>(i % 256);
        // The thread's letter keeps the names apart ("a0" to "a49", "b0" to "b49"), so every lost
        // update shows as a count below 100.
        s.cameras[std::string(1, who) + std::to_string(i)] = c;
        return true;
      });
    }
  };
  std::thread a(changer, 'a');
  std::thread b(changer, 'b');
  a.join();
  b.join();
  const Saved s = files::load_saved_cameras(path_);
  EXPECT_EQ(s.cameras.size(), 2u * kChanges);
}

TEST_F(SavedCameras, UpdateSavesOnlyWhatChanged) {
  // A callback that answers false must not even create the file.
  files::update_saved_cameras(path_, [](Saved&) { return false; });
  EXPECT_FALSE(fs::exists(path_));
  // The number 1 is not a camera name, so the file is refused. The update then starts from an
  // empty record, and the old bytes must survive unchanged beside the new file.
  write(R"({"camera": 1})");
  files::update_saved_cameras(path_, [](Saved& s) {
    EXPECT_EQ(s, Saved{});  // the damaged file reads as empty
    s.camera = "A";
    return true;
  });
  EXPECT_EQ(files::load_saved_cameras(path_).camera, "A");
  EXPECT_EQ(base::read_file(dir_ / "mocap.json.bad").value_or(""), R"({"camera": 1})");
}

}  // namespace
