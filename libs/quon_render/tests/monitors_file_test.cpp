// The saved space file: what is read, what is refused, and the writer's exact bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/file.hpp"
#include "quon_render/monitors.hpp"

namespace {

using namespace quon_render::monitors;

// Builds a monitor with neither position nor size. The key comes first among the parameters but
// last in the aggregate, after width and height, so keep the two orders apart when adding a field.
SavedMonitor file_mon(std::uint32_t key, std::uint32_t w = 1280, std::uint32_t h = 720) {
  return SavedMonitor{{}, {}, w, h, key};
}

// The object form of one monitor, spliced into several cases below. 0.5 and -1.25 are exact in
// binary, so the parsed floats can be compared with ==, and the null size must read as an absent
// one.
const char* kMonitor = R"({"width": 1920, "height": 1080, "pos": [0.5, -1.25], "size": null, "key": 4})";

TEST(SavedSpaceFile, ReadsOrRefusesTheWholeFile) {
  // A text without "screen" is expected to give the list of three(), not an empty one; only an
  // explicit [] empties it, as the guided case shows.
  SavedSpace only_space;
  only_space.screen = three();
  SavedSpace one;
  one.monitors = {SavedMonitor{Pair{0.5f, -1.25f}, std::nullopt, 1920, 1080, 4}};
  one.screen = three();
  // Copied from one, so it keeps the three() screen list. Its text writes key 0, and the parser
  // must hand that 0 back as it stands; giving out real keys is left to the manager.
  SavedSpace keyless = one;
  keyless.monitors[0] = file_mon(0, 10, 20);
  SavedSpace guided = one;
  guided.screen = {};
  guided.guide_done = true;
  const std::string m = kMonitor;
  // A want of nullopt means the whole text is refused: one bad field, repeated name or trailing
  // character is enough, and the entries read before it are not returned.
  struct Case {
    std::string text;
    std::optional<SavedSpace> want;
  } cases[] = {
      {R"({"monitors": []})", only_space},
      {R"( {"monitors": []} )", only_space},
      {R"({"screen": [], "guideDone": true})", std::nullopt},
      {"{\"monitors\": [" + m + "]}", one},
      {R"({"other": {"x": [1]}, "monitors": [{"key": 0, "height": 20, "width": 10}]})", keyless},
      {R"({"guideDone": true, "screen": [], "monitors": [)" + m + "]}", guided},
      // The positional forms, in key order.
      {"[[" + m + "], [], true]", guided},
      {R"({"monitors": [[1920, 1080, [0.5, -1.25], null, 4]]})", one},
      {R"({"monitors": [[1920, 1080, [0.5, -1.25], null, 4, 9]]})", std::nullopt},
      {R"({"monitors": [{"width": 1, "height": 1, "pos": [1.5]}]})", std::nullopt},
      {R"({"monitors": [{"width": 1, "height": 1, "pos": [1.5, 2, 3]}]})", std::nullopt},
      {R"({"monitors": [{"width": 1, "height": 1, "size": ["1", 2]}]})", std::nullopt},
      {R"({"monitors": [], "monitors": []})", std::nullopt},
      {R"({"monitors": [{"width": 1, "width": 1, "height": 1}]})", std::nullopt},
      {R"({"monitors": []} x)", std::nullopt},
      {R"({"monitors": []}{})", std::nullopt},
      {R"({"monitors": [{"width": 4294967296, "height": 1}]})", std::nullopt},
      {R"({"monitors": [{"width": -1, "height": 1}]})", std::nullopt},
      {R"({"monitors": [{"width": 1.5, "height": 1}]})", std::nullopt},
      {R"({"monitors": [{"height": 1}]})", std::nullopt},
      {R"({"monitors": [{"width": 1, "height": 1, "key": null}]})", std::nullopt},
      {R"({"monitors": [], "guideDone": 1})", std::nullopt},
      {R"({"monitors": {}})", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_saved_space(c.text), c.want) << c.text;
  // The width limit itself is read.
  const auto top = parse_saved_space(R"({"monitors": [{"width": 4294967295, "height": 1}]})");
  ASSERT_TRUE(top);
  // 4294967295 is 2^32 - 1, the largest 32-bit value. The table refuses 4294967296, so a width
  // that is too large must fail and not wrap round to 0.
  EXPECT_EQ(top->monitors[0].width, 4294967295u);
}

TEST(SavedSpaceFile, FreeKeyIsTheLowestUnused) {
  // Keys count from 1 and gaps are filled first: {1, 2, 4} gives 3, {2, 3} gives 1. A 0 in the
  // list takes up no number, so {0, 1} gives 2.
  struct Case {
    std::vector<std::uint32_t> keys;
    std::uint32_t free;
  } cases[] = {{{1, 2, 4}, 3}, {{2, 3}, 1}, {{}, 1}, {{0, 1}, 2}};
  for (const Case& c : cases) {
    SavedSpace s;
    // Only the screen list is filled. free_key(false) looks there, while free_key(true) looks at
    // the empty monitors list and so answers 1 in each case, which shows that the two lists number
    // their keys apart.
    for (auto k : c.keys) s.screen.push_back(file_mon(k));
    EXPECT_EQ(s.free_key(false), c.free);
    EXPECT_EQ(s.free_key(true), 1u);
  }
  EXPECT_EQ(file_mon(7, 1920, 1080).spec(), (quon_render::port::VirtualDisplaySpec{"Quonix 7", 1920, 1080, true}));
}

TEST(SavedSpaceFile, FloatsAreWrittenInTheirShortestExactForm) {
  // The rows sit on both sides of the switch to exponents: 1e-5 is plain but 9.99e-6 is not, 1e15
  // is plain but 1e16 is not. Whole numbers keep a ".0", negative zero keeps its sign, and a
  // positive exponent has a plus.
  struct Case {
    float x;
    const char* text;
  } cases[] = {{0.5f, "0.5"},
               {-1.25f, "-1.25"},
               {3.0f, "3.0"},
               {0.0f, "0.0"},
               {-0.0f, "-0.0"},
               {1.5e-7f, "1.5e-7"},
               {1e20f, "1e+20"},
               {0.1f, "0.1"},
               {1e-5f, "0.00001"},
               {9.99e-6f, "9.99e-6"},
               {1e16f, "1e+16"},
               {123456.0f, "123456.0"},
               {1e15f, "1000000000000000.0"},
               {16777216.0f, "16777216.0"},
               {-2.5e-30f, "-2.5e-30"}};
  for (const Case& c : cases) EXPECT_EQ(float_text(c.x), c.text) << c.x;
}

TEST(SavedSpaceFile, TheDefaultIsWrittenByteForByte) {
  SavedSpace s = SavedSpace::defaults();
  // One monitor and an empty screen list are enough to show each piece of the layout once: nested
  // object, number array, null and empty list. The key stays 0, since the writer does not number
  // monitors either.
  s.monitors.resize(1);
  s.monitors[0].pos = Pair{0.5f, 1e20f};
  s.screen.clear();
  EXPECT_EQ(saved_space_text(s),
            "{\n"
            "  \"monitors\": [\n"
            "    {\n"
            "      \"width\": 1280,\n"
            "      \"height\": 720,\n"
            "      \"pos\": [\n"
            "        0.5,\n"
            "        1e+20\n"
            "      ],\n"
            "      \"size\": null,\n"
            "      \"key\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"screen\": [],\n"
            "  \"guideDone\": false\n"
            "}");
  const std::string def = saved_space_text(SavedSpace::defaults());
  std::size_t pos_null = 0;
  std::size_t size_null = 0;
  // The condition moves i to the next match and ++i steps past its first character, so each match
  // is counted once and npos ends the loop.
  for (std::size_t i = 0; (i = def.find("\"pos\": null", i)) != std::string::npos; ++i) ++pos_null;
  for (std::size_t i = 0; (i = def.find("\"size\": null", i)) != std::string::npos; ++i) ++size_null;
  // Three default monitors in each of the two lists, none with a position or size: 3 + 3 = 6.
  EXPECT_EQ(pos_null, 6u);
  EXPECT_EQ(size_null, 6u);
  EXPECT_EQ(parse_saved_space(def), SavedSpace::defaults());
}

// Gives each test its own directory, named after the process and the test, so that tests running
// at the same time do not see each other's files.
class SavedSpaceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quon-space-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left; an old .bad file would change
    // the names the set-aside test expects. The directory is not created here, so the writer has
    // to make it.
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SavedSpaceFiles, RoundTripKeepsEveryFloat) {
  // The fixed seed gives the same floats on every run, so a failure can be repeated.
  std::mt19937 rng(27);
  SavedSpace s;
  s.guide_done = true;
  for (std::uint32_t k = 1; k <= 6; ++k) {
    SavedMonitor m = file_mon(k, 1000 + k, 700 + k);
    // Takes 32 random bits as a float, which reaches tiny, huge and negative values alike, but
    // also NaN and infinity.
    auto f = [&] { return std::bit_cast<float>(static_cast<std::uint32_t>(rng())); };
    // Draws again until the value is finite: the writer drops a non-finite pair, and NaN is not
    // equal even to itself, so the comparison below would fail.
    auto finite = [&] {
      float x;
      do x = f();
      while (!std::isfinite(x));
      return x;
    };
    m.pos = Pair{finite(), finite()};
    // Only even keys get a size, so both a pair and a null make the round trip.
    if (k % 2 == 0) m.size = Pair{finite(), finite()};
    s.monitors.push_back(m);
  }
  // The extremes by hand: 1e-45f is the smallest positive float, a subnormal, and -3.4028235e38f
  // the lowest finite one.
  s.screen = {SavedMonitor{Pair{1e-45f, -3.4028235e38f}, Pair{0.1f, 1e-5f}, 1, 2, 3}};
  const auto path = dir_ / "sub" / "espacio.json";
  ASSERT_TRUE(write_saved_space(path, s));  // the directory is made
  EXPECT_EQ(read_saved_space(path).value, s);
  // Nothing left beside the file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "sub"), {}), 1);
}

TEST_F(SavedSpaceFiles, ANonFinitePositionLosesOnlyThatPosition) {
  SavedSpace s;
  s.monitors = {SavedMonitor{Pair{NAN, 0.5f}, Pair{1.0f, 2.0f}, 1920, 1080, 1},
                SavedMonitor{Pair{0.25f, 0.5f}, std::nullopt, 1280, 720, 2}};
  s.screen = {SavedMonitor{Pair{1.0f, 1.0f}, Pair{INFINITY, 1.0f}, 1280, 720, 5}};
  const auto path = dir_ / "espacio.json";
  ASSERT_TRUE(write_saved_space(path, s));
  // One bad component costs the whole pair: the 0.5 beside the NaN goes too. The size of that
  // monitor, the position of the screen entry and the other monitor must come back unchanged.
  SavedSpace want = s;
  want.monitors[0].pos.reset();
  want.screen[0].size.reset();
  EXPECT_EQ(read_saved_space(path).value, want);
}

TEST_F(SavedSpaceFiles, AMissingFileGivesNothingARefusedOneIsSetAside) {
  const auto path = dir_ / "espacio.json";
  auto missing = read_saved_space(path);
  EXPECT_FALSE(missing.value);
  EXPECT_TRUE(missing.may_save);
  // Refused because the height is missing.
  const std::string text = R"({"monitors": [{"width": 1}]})";
  ASSERT_TRUE(base::write_file_atomic(path, text));
  auto bad = read_saved_space(path);
  EXPECT_FALSE(bad.value);
  // Saving may go on because the refused text has been moved to espacio.json.bad, so the next
  // write cannot destroy it.
  EXPECT_TRUE(bad.may_save);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(base::read_file(dir_ / "espacio.json.bad").value_or(""), text);
  // What follows a NUL byte is part of the file too: the text and the file are refused alike.
  const std::string with_nul = saved_space_text(SavedSpace::defaults()) + std::string("\0{{{", 4);
  // The part before the NUL is a complete, valid file, so a reader that stopped at the NUL would
  // wrongly accept it.
  EXPECT_FALSE(parse_saved_space(with_nul));
  ASSERT_TRUE(base::write_file_atomic(path, with_nul));
  EXPECT_FALSE(read_saved_space(path).value);
  // The name .bad is taken by the first refused file, so this one gets .bad.1 and the earlier text
  // is kept.
  EXPECT_EQ(base::read_file(dir_ / "espacio.json.bad.1").value_or(""), with_nul);
  // A directory where the file should be cannot be written over: the failure is answered, the directory stays.
  std::filesystem::create_directories(path);
  EXPECT_FALSE(write_saved_space(path, SavedSpace::defaults()));
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

}  // namespace
