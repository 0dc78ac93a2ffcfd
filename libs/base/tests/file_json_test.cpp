/*
 * Checks atomic file writing, limited reading, the loading of files that must not be lost, and
 * strict JSON parsing, on real files and literal texts. The file tests work in a directory of
 * their own, which is removed before and after each test. The kept-file tests separate two
 * outcomes: bad content is moved aside and saving is allowed, while a failed read leaves
 * everything in place and forbids saving. The JSON tests pin down limits, duplicate names, number
 * conversion, member order and what counts as one whole document.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace fs = std::filesystem;

namespace {

// Shared fixture for both file suites. The process id and test name in the path keep parallel runs
// apart. The directory is only named here, not created: tests make it themselves or rely on
// write_file_atomic creating missing parents.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quon-base-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that crashed may have left a directory under the same process id, and its files would
    // upset the tests that count entries.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using AtomicFile = TempDir;

TEST_F(AtomicFile, CreatesParentsWritesAndLeavesNoTemporary) {
  auto path = dir_ / "a" / "b" / "workspace.json";
  ASSERT_TRUE(base::write_file_atomic(path, "uno"));
  ASSERT_TRUE(base::write_file_atomic(path, "dos"));
  EXPECT_EQ(base::read_file(path).value(), "dos");
  // Exactly one entry means that neither write left its temporary file beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(AtomicFile, PrivateModeFromCreation) {
  auto path = dir_ / "identity.key";
  ASSERT_TRUE(base::write_file_atomic(path, "secret", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicFile, ConcurrentWritersNeverPublishAMix) {
  auto path = dir_ / "sesgo.txt";
  std::vector<std::string> contents;
  // Four texts of equal length, each made of a single letter from a to d, so a mix of two writers
  // shows as a second letter and a partial write as a wrong size.
  for (char c = 'a'; c < 'e'; ++c) contents.emplace_back(200000, c);
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (const auto& text : contents)
    writers.emplace_back([&, text] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(base::write_file_atomic(path, text));
    });
  std::thread reader([&] {
    while (!done) {
      auto got = base::read_file(path);
      // Until the first writer publishes, there is no file to read, so a failed read is skipped.
      if (!got) continue;
      ASSERT_EQ(got->size(), 200000u);
      ASSERT_EQ(got->find_first_not_of(got->front()), std::string::npos);
    }
  });
  // The writers finish before the flag is set, so the reader keeps checking for as long as files
  // are being replaced. It is joined before the directory is counted.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(AtomicFile, PrivateDirectoryNewIs0700ExistingKeepsItsMode) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  const fs::path fresh = dir_ / "a" / "remote";
  // The mask belongs to the whole process, so it is put back straight after the call and before
  // the assertion, which could leave the test early.
  const mode_t old_mask = ::umask(0);  // the mode asked for, not what a mask leaves of it
  auto made = base::create_private_dir(fresh);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(mode(fresh), 0700u);

  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(0755));
  // A directory that already exists is accepted with the permissions it has; tightening it could
  // lock out others who share it.
  EXPECT_TRUE(base::create_private_dir(shared));
  EXPECT_EQ(mode(shared), 0755u);

  ASSERT_TRUE(base::write_file_atomic(dir_ / "file", "x"));
  // A regular file in the way is an error, whereas an empty path counts as nothing to create.
  EXPECT_FALSE(base::create_private_dir(dir_ / "file"));
  EXPECT_TRUE(base::create_private_dir(fs::path()));
}

TEST_F(AtomicFile, ReadErrors) {
  EXPECT_EQ(base::read_file(dir_ / "missing").error().kind, base::ErrorKind::NotFound);
  ASSERT_TRUE(base::write_file_atomic(dir_ / "big", std::string(100, 'x')));
  // The limit is inclusive: 100 bytes fail against 99 and pass against 100.
  EXPECT_EQ(base::read_file(dir_ / "big", 99).error().kind, base::ErrorKind::Limit);
  EXPECT_EQ(base::read_file(dir_ / "big", 100).value().size(), 100u);
  // A target whose directory cannot be made fails and reports it.
  ASSERT_TRUE(base::write_file_atomic(dir_ / "file", "x"));
  // The parent is a regular file, so no directory can be made there.
  EXPECT_EQ(base::write_file_atomic(dir_ / "file" / "below", "y").error().kind, base::ErrorKind::Io);
}

using KeptFile = TempDir;

// A damaged file goes aside before anything can save over it, and never over an earlier copy.
TEST_F(KeptFile, FaultsAreSetAsideUnderTheFirstFreeName) {
  std::vector<std::string> warnings;
  base::logger::set_sink([&](const base::logger::Record& r) {
    if (r.level == base::logger::Level::Warn) warnings.emplace_back(r.text);
  });
  const fs::path path = dir_ / "datos.json";
  auto parse = [](std::string_view t) -> std::optional<int> {
    if (t != "bien") return std::nullopt;
    return 7;
  };
  // The limit of 10 bytes lets "bien" through with 4 and stops "bienbienbien" with 12 before its
  // content matters.
  auto load = [&] { return base::load_kept_file<int>(path, 10, parse, "no dice bien"); };

  auto missing = load();
  // A missing file is the normal first start: no value, no warning, and saving is allowed because
  // there is nothing to lose.
  EXPECT_FALSE(missing.value);
  EXPECT_TRUE(missing.may_save);
  EXPECT_TRUE(warnings.empty());
  ASSERT_TRUE(base::write_file_atomic(path, "bien"));
  EXPECT_EQ(load().value, 7);
  EXPECT_TRUE(warnings.empty());

  // The cases run in this order in one directory and build on each other: each finds the names of
  // the earlier ones taken and gets the next, from .bad to .bad.1 to .bad.2.
  const struct {
    const char* what;
    std::string text;
    const char* aside;
  } cases[] = {
      {"does not parse", "mal", "datos.json.bad"},
      {"too large", "bienbienbien", "datos.json.bad.1"},
      {"not UTF-8", "bi\xff", "datos.json.bad.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    warnings.clear();
    ASSERT_TRUE(base::write_file_atomic(path, c.text));
    auto got = load();
    EXPECT_FALSE(got.value);
    EXPECT_TRUE(got.may_save);
    // The damaged file has been moved, not copied, so a later save starts from a free path.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(base::read_file(dir_ / c.aside).value_or("<missing>"), c.text);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(path.string()), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find((dir_ / c.aside).string()), std::string::npos) << warnings[0];
  }
  EXPECT_EQ(base::read_file(dir_ / "datos.json.bad").value_or(""), "mal");  // the first copy kept

  // Every name taken: the file stays, and the caller must not save over it.
  for (int n = 3; n < 100; ++n)
    ASSERT_TRUE(base::write_file_atomic(dir_ / ("datos.json.bad." + std::to_string(n)), "x"));
  ASSERT_TRUE(base::write_file_atomic(path, "mal"));
  warnings.clear();
  // The three copies above and the files numbered 3 to 99 take up every name the loader tries.
  auto stuck = load();
  EXPECT_FALSE(stuck.value);
  EXPECT_FALSE(stuck.may_save);
  EXPECT_EQ(base::read_file(path).value_or(""), "mal");
  EXPECT_EQ(warnings.size(), 1u);
  // The sink refers to the local vector, so it is taken out while that still exists.
  base::logger::set_sink({});
}

// A read that fails says nothing about the file: it stays where it is, and the caller may not save over it until
// a later read succeeds.
TEST_F(KeptFile, AReadThatFailsLeavesTheFileInPlaceAndForbidsSaving) {
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  base::logger::set_sink([&](const base::logger::Record& r) {
    if (r.level == base::logger::Level::Warn) warnings.emplace_back(r.text);
    if (r.level == base::logger::Level::Error) errors.emplace_back(r.text);
  });
  const fs::path path = dir_ / "datos.json";
  // The parser accepts any text and the limit is 1 MiB, so a missing value here comes from the
  // read itself.
  auto load = [&] {
    return base::load_kept_file<std::string>(
        path, 1 << 20, [](std::string_view t) { return std::optional<std::string>(t); }, "no se entiende");
  };
  const struct {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      // Opens, then every read fails with EIO, as a file on a network home that stopped answering.
      {"an I/O error", [&] { fs::create_symlink("/proc/self/mem", path); }},
      {"a directory in its place", [&] { fs::create_directories(path / "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty directory. It has to exist again before arrange runs, since
    // creating a symlink doesn't create its parent.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    warnings.clear();
    errors.clear();
    c.arrange();
    auto got = load();
    EXPECT_FALSE(got.value);
    EXPECT_FALSE(got.may_save);
    // symlink_status looks at the entry itself. Following the link would tell of its target and
    // not whether the link is still there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "datos.json.bad")));
    EXPECT_TRUE(warnings.empty());
    // A failed read is logged as an error, while a file set aside is logged as a warning.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(path.string()), std::string::npos) << errors[0];
  }
  // No descriptor left: the same, and once one is free again the file reads as it is.
  fs::remove_all(path);
  ASSERT_TRUE(base::write_file_atomic(path, "bien"));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // dup returns the lowest free number, and the temporary Fd closes it again at the end of the
  // statement, so the number is free once more.
  const int lowest_free = base::Fd(::dup(0)).get();  // the number the next open would take
  ASSERT_GE(lowest_free, 0);
  rlimit tight = old;
  // The limit is one above the highest number allowed. With lowest_free = 5, only 0 to 4 may be
  // used and all are taken, so the next open fails.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto starved = load();
  // Restored before anything is checked, because the later load and file checks need descriptors
  // of their own.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_FALSE(starved.value);
  EXPECT_FALSE(starved.may_save);
  EXPECT_EQ(load().value, "bien");
  EXPECT_FALSE(fs::exists(dir_ / "datos.json.bad"));
  base::logger::set_sink({});
}

// Builds balanced arrays: nested(2) is "[[]]", two levels deep.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Json, DepthLimitFailsTheWholeDocument) {
  base::JsonLimits limits{.max_depth = 127};
  EXPECT_TRUE(base::parse_json(nested(127), limits));
  auto deep = base::parse_json(nested(128), limits);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().fault, base::JsonFault::TooDeep);
  // Far deeper than the limit: refused at once, no recursion.
  EXPECT_EQ(base::parse_json(nested(1'000'000), limits).error().fault, base::JsonFault::TooDeep);
  // Objects and arrays both count: three objects and two arrays lie inside each other here, so 5
  // is enough and 4 is not.
  EXPECT_TRUE(base::parse_json(R"({"a":{"b":[1,{"c":[]}]}})", {.max_depth = 5}));
  EXPECT_FALSE(base::parse_json(R"({"a":{"b":[1,{"c":[]}]}})", {.max_depth = 4}));
}

TEST(Json, SyntaxSizeAndDuplicates) {
  EXPECT_EQ(base::parse_json("{\"a\":1,}").error().fault, base::JsonFault::Syntax);
  EXPECT_EQ(base::parse_json("{} x").error().fault, base::JsonFault::Syntax);
  EXPECT_EQ(base::parse_json("\"\xFF\"").error().fault, base::JsonFault::Syntax);
  // The text is 5 bytes long, one over the limit.
  EXPECT_EQ(base::parse_json("[1,2]", {.max_bytes = 4}).error().fault, base::JsonFault::TooLarge);
  auto dup = R"({"fp":"a","fp":"b"})";
  EXPECT_EQ(base::parse_json(dup, {.refuse_duplicates = true}).error().fault, base::JsonFault::Duplicate);
  EXPECT_EQ(base::parse_json(dup).value()["fp"], "b");
  // The same name in sibling objects is not a duplicate.
  EXPECT_TRUE(base::parse_json(R"([{"a":1},{"a":2}])", {.refuse_duplicates = true}));
}

TEST(Json, RepeatsFailWhereTheReaderSays) {
  // Two names repeat: "d" in an object inside an array, and "a" at the top. The inner one is
  // completed first, so it is asked about first.
  const auto text = R"({"a": 1, "b": {"c": [true, null, {"d": 1, "d": 2}]}, "a": -2})";
  std::vector<std::vector<std::string>> asked;
  // Makes limits whose rule records each repeat it is asked about, as the path of enclosing
  // members plus the name, and refuses only the given name. The rule refers to asked, which must
  // outlive the parse.
  const auto refuse = [&](std::string_view refused_name) {
    return base::JsonLimits{
        .refuse_repeat = [&, refused_name](std::span<const std::string> path, std::string_view name) {
          asked.emplace_back(path.begin(), path.end());
          asked.back().emplace_back(name);
          return name == refused_name;
        }};
  };
  const auto a_twice = base::parse_json(text, refuse("a"));
  ASSERT_FALSE(a_twice);
  EXPECT_EQ(a_twice.error().fault, base::JsonFault::Duplicate);
  EXPECT_EQ(a_twice.error().detail, "miembro repetido: a");
  // The array level adds nothing to the path of the object inside it.
  const std::vector<std::vector<std::string>> expected = {{"b", "c", "d"}, {"a"}};
  // Answering no for "d" let the parse go on to "a", where it stopped.
  EXPECT_EQ(asked, expected);
  asked.clear();
  // Allowed: the last value wins, in the first one's place.
  const auto allowed = base::parse_json(text, refuse("x"));
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->begin().key(), "a");
  // The value is the later -2, although the key still stands first.
  EXPECT_EQ((*allowed)["a"], -2);
  EXPECT_EQ((*allowed)["b"]["c"][2]["d"], 2);
  EXPECT_EQ(asked, expected);
  // Without the rule, refuse_duplicates decides.
  EXPECT_TRUE(base::parse_json(text));
}

TEST(Json, IntegersRefuseAPointOrAnExponent) {
  const struct {
    const char* text;
    std::optional<uint64_t> as_u8;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"255", 255},
      {"256", std::nullopt},
      {"-1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"\"1\"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every text is valid JSON, so the refusals come from json_uint. "1.0" and "1e2" are refused
    // for how they are written, although 1 and 100 would fit.
    const auto v = base::parse_json(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(base::json_uint(*v, 255), c.as_u8) << c.text;
  }
}

TEST(Json, NumbersBecomeTheNearestFloat) {
  const auto f32 = [](const char* text) { return base::json_f32(base::parse_json(text).value()); };
  EXPECT_EQ(f32("0.1"), 0.1f);
  EXPECT_EQ(f32("-3"), -3.0f);
  // Beyond the range of float the result is an infinity with the sign kept, not an error.
  EXPECT_EQ(f32("1e300"), INFINITY);
  EXPECT_EQ(f32("-1e39"), -INFINITY);
  EXPECT_EQ(f32("3.4028235e38"), 3.4028235e38f);
  // 2^64 - 1 has no exact float; the nearest is 2^64.
  EXPECT_EQ(f32("18446744073709551615"), 18446744073709551615.0f);
}

TEST(Json, RefusesWhatIsNotOneWholeDocument) {
  const char* refused[] = {"", "{} {}", "{}x", "[1,]", "{\"a\" 1}", "\"\xff\"", "nul", "[1] // c"};
  for (const char* text : refused) EXPECT_FALSE(base::parse_json(text)) << text;
  // A NUL byte is no end of the text: what follows it is read too, and JSON has no place for one, not even in a
  // string.
  using namespace std::string_view_literals;
  // The sv suffix carries the full length. A plain char pointer would end at the first NUL and
  // hide what follows.
  const std::string_view with_nul[] = {"[[]]\0"sv,     "[[]]\0{{{"sv, "{\"a\":1}\0{{{"sv, "\0[]"sv,
                                       "[\"a\0b\"]"sv, "[1\0]"sv,     "[] \0 "sv};
  for (const auto text : with_nul) {
    auto doc = base::parse_json(text);
    ASSERT_FALSE(doc) << doc->dump();
    EXPECT_EQ(doc.error().fault, base::JsonFault::Syntax);
  }
  EXPECT_TRUE(base::parse_json(" \t\r\n[]\n "));
  base::JsonLimits limits{.max_depth = 3};
  // Only the brackets count as levels; the number inside them adds none.
  EXPECT_TRUE(base::parse_json("[[[1]]]", limits));
  EXPECT_FALSE(base::parse_json("[[[[1]]]]", limits));
  limits.max_bytes = 4;
  EXPECT_FALSE(base::parse_json("[1, 2]", limits));
}

TEST(Json, KeepsMemberOrderAndWritesTwoSpaceIndent) {
  auto doc = base::parse_json(R"({"version":1,"peers":[{"fp":"ab","name":"x"}],"a":null})").value();
  // Members come out in the order they were read, with "a" last; sorting by name would put it
  // first.
  EXPECT_EQ(base::dump_pretty(doc),
            "{\n  \"version\": 1,\n  \"peers\": [\n    {\n      \"fp\": \"ab\",\n      \"name\": \"x\"\n    }\n"
            "  ],\n  \"a\": null\n}");
  EXPECT_EQ(doc["peers"][0]["name"], "x");
  // Above 2^53 a double can't hold every integer, so this value survives only if it is kept as an
  // integer.
  EXPECT_EQ(base::parse_json("18446744073709551615").value().get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(base::parse_json("-1.5e3").value().get<double>(), -1500.0);
}

}  // namespace
